#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "quillon/json_text.h"
#include "quillon/result.h"
#include "shell/host.h"

namespace quillon {

// A command's argument object, read by key with the shell's decoding rules: a missing
// optional argument or a JSON null takes its default; a value of the wrong kind, or a missing
// required argument, is an Error whose message is the rejection text.
class CommandArgs {
 public:
  // `where` names the command (and, for nested objects, the path) in rejection texts. Reads
  // `object` in place: it must outlive these arguments and everything object() returns.
  CommandArgs(std::string where, const Json& object);

  Result<bool> flag(const char* key, bool fallback) const;
  // A non-negative integer.
  Result<std::uint64_t> count(const char* key, std::uint64_t fallback) const;
  Result<std::string> text(const char* key) const;
  Result<std::string> optional_text(const char* key, std::string fallback) const;
  // Any JSON value, null included; only a missing key is rejected.
  Result<Json> value(const char* key) const;
  // Any JSON value; missing or null gives `fallback`.
  Result<Json> optional_value(const char* key, Json fallback) const;
  // A JSON object, required, read with the same rules; it refers into these arguments.
  Result<CommandArgs> object(const char* key) const;

  const Json& json() const { return *object_; }
  // The rejection of argument `key` for not being `kind` ("a string"), naming what it is.
  Error wrong_kind(const char* key, const char* kind) const;

 private:
  const Json* find(const char* key) const;
  Error missing(const char* key) const;

  std::string where_;
  const Json* object_;
};

// What a handler does with its arguments: a JSON answer, or an Error that rejects the call
// (argument errors only; failures the page should see belong inside the answer).
using CommandHandler = std::function<CommandAnswer(const CommandArgs& args)>;
// The answer a worker gives when its work fails (throws, or is cancelled); receives a text
// describing the failure.
using WorkerFailure = std::function<Json(const std::string& text)>;

// The one command dispatcher. Routes (name, argument object) to the handler registered under
// that name. "Dispatch" handlers run on the host's UI thread, one at a time; "worker"
// handlers run on the host's pool and may overlap. Every call is answered exactly once, and
// no exception thrown by a handler leaves the dispatcher.
//
// At most kMaxPendingWorkers worker calls are queued or running at once; one beyond that is
// answered at once with its failure object ("… is busy …"). A host that holds a thread per
// waiting call (the page server) thus keeps threads for the page's files and quick commands
// however slow the workers are.
class Dispatcher final : public CommandRouter {
 public:
  static constexpr std::size_t kMaxPendingWorkers = 12;

  explicit Dispatcher(Host& host) : host_(host) {}

  // Registration happens before the host delivers calls. A name registered again replaces
  // its earlier handler.
  void add_dispatch(std::string name, CommandHandler handler);
  void add_worker(std::string name, CommandHandler handler, WorkerFailure failure);
  bool has(std::string_view name) const;

  // Unknown names and argument values that are not objects are rejected at once, on the
  // calling thread. A null argument value counts as an empty object.
  void call(std::string_view name, Json args, CommandReply reply) const override;

 private:
  struct Entry {
    bool worker = false;
    CommandHandler handler;
    WorkerFailure failure;
  };

  Host& host_;
  std::map<std::string, Entry, std::less<>> entries_;
  // Keeps dispatch handlers one at a time even on hosts that run UI work inline.
  mutable std::mutex dispatch_mutex_;
  mutable std::atomic<std::size_t> pending_workers_{0};
};

}  // namespace quillon
