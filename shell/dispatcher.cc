/*
 * Routes a named command with JSON arguments to its handler and sends back the answer. Dispatch
 * handlers go to the host's UI thread under a mutex; workers go to its pool after taking one of a
 * limited number of places. In both cases a shared PendingReply travels with the task, so a task
 * that is dropped still gets an answer when its last owner goes. CommandArgs reads the arguments
 * in place and turns bad ones into rejection texts.
 */
#include "shell/dispatcher.h"

#include <exception>
#include <iostream>
#include <memory>
#include <utility>

namespace quillon {

namespace {

// The wording carries its article because it is set into sentences such as "must be a string, not
// an integer".
const char* kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::number_float:
      return "a fractional number";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "an integer";
    default:
      return "an unsupported value";
  }
}

// Holds the reply of one call until it is answered. A pending call whose task is destroyed
// without running (the host shutting down) is answered with `dropped` instead, so no caller
// waits forever.
class PendingReply {
 public:
  PendingReply(CommandReply reply, std::function<CommandAnswer()> dropped)
      : reply_(std::move(reply)), dropped_(std::move(dropped)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    // After answer() the reply is empty, so this does nothing. That is also why callers that
    // answer at once may pass nullptr for `dropped`.
    if (reply_) deliver([&] { return dropped_(); });
  }

  template <class F>
  void answer(F&& make_answer) {
    if (reply_) deliver(std::forward<F>(make_answer));
  }

 private:
  template <class F>
  void deliver(F&& make_answer) {
    // The reply is taken out before anything can throw, so a failure below cannot make the
    // destructor answer a second time. Catching everything also matters there, since an exception
    // leaving a destructor ends the program.
    CommandReply reply = std::move(reply_);
    reply_ = nullptr;
    try {
      reply(make_answer());
    } catch (...) {
      // The reply channel itself failed (a closed connection, say); there is no one left
      // to tell, so say it where a developer will see it.
      std::cerr << "quillon: a command reply failed: " << current_exception_text() << "\n";
    }
  }

  CommandReply reply_;
  std::function<CommandAnswer()> dropped_;
};

}  // namespace

CommandArgs::CommandArgs(std::string where, const Json& object)
    : where_(std::move(where)), object_(&object) {}

// The result points into the caller's JSON. nullptr means the key is absent; a JSON null comes
// back as a real value, which lets value() accept it while the other readers treat it as not
// given.
const Json* CommandArgs::find(const char* key) const {
  if (!object_->is_object()) return nullptr;
  const auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

Error CommandArgs::wrong_kind(const char* key, const char* kind) const {
  const Json* v = find(key);
  return Error{where_ + ": argument \"" + key + "\" must be " + kind + ", not " +
               (v ? kind_of(*v) : "missing")};
}

Error CommandArgs::missing(const char* key) const {
  return Error{where_ + ": argument \"" + key + "\" is missing"};
}

Result<bool> CommandArgs::flag(const char* key, bool fallback) const {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return fallback;
  if (!v->is_boolean()) return wrong_kind(key, "true or false");
  return v->get<bool>();
}

Result<std::uint64_t> CommandArgs::count(const char* key, std::uint64_t fallback) const {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return fallback;
  const auto n = as_count(*v);
  if (!n) return wrong_kind(key, "a non-negative integer");
  return *n;
}

Result<std::string> CommandArgs::text(const char* key) const {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return missing(key);
  if (!v->is_string()) return wrong_kind(key, "a string");
  return v->get<std::string>();
}

Result<std::string> CommandArgs::optional_text(const char* key, std::string fallback) const {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return fallback;
  if (!v->is_string()) return wrong_kind(key, "a string");
  return v->get<std::string>();
}

Result<Json> CommandArgs::value(const char* key) const {
  const Json* v = find(key);
  if (v == nullptr) return missing(key);
  return *v;
}

Result<Json> CommandArgs::optional_value(const char* key, Json fallback) const {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return fallback;
  return *v;
}

Result<CommandArgs> CommandArgs::object(const char* key) const {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return missing(key);
  if (!v->is_object()) return wrong_kind(key, "an object");
  // The nested reader extends the path, so a bad "title" inside "window" of command "open" is
  // reported under "open.window". It points at the nested value without copying it.
  return CommandArgs(where_ + "." + key, *v);
}

void Dispatcher::add_dispatch(std::string name, CommandHandler handler) {
  entries_[std::move(name)] = Entry{false, std::move(handler), nullptr};
}

void Dispatcher::add_worker(std::string name, CommandHandler handler, WorkerFailure failure) {
  entries_[std::move(name)] = Entry{true, std::move(handler), std::move(failure)};
}

bool Dispatcher::has(std::string_view name) const { return entries_.find(name) != entries_.end(); }

void Dispatcher::call(std::string_view name, Json args, CommandReply reply) const {
  const auto it = entries_.find(name);
  // Owned copy, because the tasks below may run after the caller's string_view has ended.
  std::string command(name);
  if (it == entries_.end()) {
    PendingReply(std::move(reply), nullptr).answer([&]() -> CommandAnswer {
      return Error{"unknown command \"" + command + "\""};
    });
    return;
  }
  if (args.is_null()) args = Json::object();
  if (!args.is_object()) {
    PendingReply(std::move(reply), nullptr).answer([&]() -> CommandAnswer {
      return Error{command + ": the arguments must be a JSON object, not " +
                   std::string(kind_of(args))};
    });
    return;
  }
  // The tasks keep this raw pointer. std::map leaves its elements in place when others are added,
  // but the dispatcher itself must outlive the tasks the host holds.
  const Entry* entry = &it->second;  // entries_ no longer changes once calls arrive

  if (!entry->worker) {
    // This frame and the task share the reply. If the host discards the task, or run_on_ui throws,
    // the last owner's destructor sends the "was not run" error.
    auto pending = std::make_shared<PendingReply>(std::move(reply), [command]() -> CommandAnswer {
      return Error{command + " was not run: the shell is shutting down"};
    });
    try {
      host_.run_on_ui([this, entry, command, args = std::move(args), pending]() mutable {
        // Held through both the handler and its reply. The mutex is not recursive, so on a host
        // that runs UI work inline, neither may call another dispatch command on the same thread.
        std::lock_guard lock(dispatch_mutex_);
        pending->answer([&]() -> CommandAnswer {
          try {
            // CommandArgs refers to the task's own `args`, so a handler must copy whatever it
            // needs after it returns.
            return entry->handler(CommandArgs(command, args));
          } catch (...) {
            return Error{command + " failed: " + current_exception_text()};
          }
        });
      });
    } catch (...) {
      // The task never reached the host; `pending` answers when its last owner lets go.
    }
    return;
  }

  // A worker that throws, or whose task never runs, still answers: with its failure object.
  auto failure_answer = [entry, command](const std::string& text) -> CommandAnswer {
    try {
      return entry->failure ? entry->failure(text) : Json(nullptr);
    } catch (...) {
      return Error{command + " failed: " + text};
    }
  };
  std::size_t now = pending_workers_.load();
  // Check and increment must be one atomic step, or two threads that both read 11 could both enter
  // and make 13. A failed exchange reloads `now`, so the limit is tested again before each retry.
  do {
    if (now >= kMaxPendingWorkers) {
      PendingReply(std::move(reply), nullptr).answer([&]() -> CommandAnswer {
        return failure_answer(command +
                              " is busy: too many commands are running; try again in "
                              "a moment");
      });
      return;
    }
  } while (!pending_workers_.compare_exchange_weak(now, now + 1));
  // Gives the place back once the call is answered, run or dropped.
  std::shared_ptr<void> place(nullptr, [this](void*) { pending_workers_.fetch_sub(1); });
  auto pending = std::make_shared<PendingReply>(std::move(reply), [failure_answer, command] {
    return failure_answer(command + " was cancelled before it ran");
  });
  try {
    // No mutex is taken here, so worker handlers must cope with running beside each other and
    // beside dispatch handlers.
    host_.run_blocking([entry, command, failure_answer, args = std::move(args), pending,
                        place = std::move(place)]() mutable {
      pending->answer([&]() -> CommandAnswer {
        try {
          return entry->handler(CommandArgs(command, args));
        } catch (...) {
          // Only exceptions become the failure object; an Error the handler returns, such as a bad
          // argument, passes through as a rejection.
          return failure_answer(command + " failed: " + current_exception_text());
        }
      });
    });
  } catch (...) {
    // As above: the dropped task answers with the failure object.
  }
}

}  // namespace quillon
