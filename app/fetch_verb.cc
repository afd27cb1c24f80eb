#include "fetch_verb.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>

#include "logger.h"
#include "quillon/gh_pacing.h"
#include "runtime.h"

namespace quillon {

namespace {

constexpr int kBarWidth = 24;

std::string seconds_text(std::chrono::steady_clock::duration elapsed) {
  const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + "s";
}

// Shows the run's progress and remembers how it ended.
class ProgressPrinter final : public EventSink {
 public:
  ProgressPrinter(std::ostream& out, bool terminal) : out_(out), terminal_(terminal) {}

  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    if (event == "fetch:done") {
      done_ = payload;
      return;
    }
    if (event != "fetch:progress" || !payload.is_object()) return;
    const std::string phase = payload.value("phase", "");
    const std::string message = payload.value("message", "");
    if (phase == "error") {
      error_ = message;
      return;
    }
    if (payload.contains("current") && payload.contains("total") &&
        payload["current"].is_number_unsigned() && payload["total"].is_number_unsigned()) {
      fraction_ = payload["total"].get<std::uint64_t>() == 0
                      ? 1.0
                      : static_cast<double>(payload["current"].get<std::uint64_t>()) /
                            static_cast<double>(payload["total"].get<std::uint64_t>());
    }
    if (terminal_) {
      draw(message);
    } else if (message != last_message_) {
      out_ << message << "\n" << std::flush;
    }
    last_message_ = message;
  }

  // Ends the bar's line; call after the run.
  void finish() {
    std::lock_guard lock(mutex_);
    if (terminal_ && drawn_) out_ << "\n" << std::flush;
  }

  std::optional<Json> done() const { return done_; }
  std::optional<std::string> error() const { return error_; }
  std::chrono::steady_clock::duration elapsed() const {
    return std::chrono::steady_clock::now() - start_;
  }

 private:
  void draw(const std::string& message) {
    const int filled = static_cast<int>(fraction_ * kBarWidth + 0.5);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(kBarWidth - filled), '-');
    // Back to the line's start and clear it, so the bar redraws in place.
    out_ << "\r\x1b[K[" << bar << "] " << seconds_text(elapsed()) << "  " << message << std::flush;
    drawn_ = true;
  }

  std::ostream& out_;
  const bool terminal_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::mutex mutex_;
  double fraction_ = 0.0;
  bool drawn_ = false;
  std::string last_message_;
  std::optional<Json> done_;
  std::optional<std::string> error_;
};

// The budget that "fetch:done" carries, when it carries one.
std::optional<RateBudget> budget_of(const Json& done) {
  const auto it = done.find("apiBudget");
  if (it == done.end() || !it->is_object()) return std::nullopt;
  const auto limit = as_count(it->value("limit", Json()));
  const auto remaining = as_count(it->value("remaining", Json()));
  const Json reset = it->value("resetAt", Json());
  if (!limit || !remaining || !reset.is_number_integer()) return std::nullopt;
  return RateBudget{*limit, *remaining, reset.get<std::int64_t>()};
}

}  // namespace

int fetch_verb(const std::filesystem::path& dir, const std::vector<std::string>& args,
               std::ostream& out, std::ostream& err, bool terminal, AppServices services) {
  bool star_history = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--star-history") {
      star_history = true;
    } else {
      err << "quillon: unexpected argument to fetch: " << args[i] << "\n";
      return 2;
    }
  }

  // The log's console copy would break the progress display; its file keeps every line.
  std::ostream quiet(nullptr);
  auto logger = std::make_shared<Logger>(services.clock, quiet, quiet);
  logger->set_file(dir / kLogsDir / kLogFile);
  AppRuntime runtime(logger);
  FetchClaimAttempt attempt = claim_fetch(runtime, dir);
  if (attempt.refusal) {
    err << "quillon: " << attempt.refusal->message << "\n";
    // EX_TEMPFAIL: a scheduler may simply try again later.
    return attempt.refusal->reason == FetchRefusal::Reason::kOtherProcess ? kFetchBusyStatus : 1;
  }
  ProgressPrinter printer(out, terminal);
  const FetchEnv env{runtime, printer, nullptr, [&dir] { return dir; }, services};
  run_fetch(env, star_history, std::move(attempt.claim));
  printer.finish();

  if (const auto done = printer.done()) {
    const Json& totals = (*done)["snapshot"]["totals"];
    out << "Fetched " << (*done)["repos"] << " repositories in " << seconds_text(printer.elapsed())
        << ": " << totals["stars"] << " stars, " << totals["downloads"] << " downloads\n";
    if (const auto budget = budget_of(*done)) out << budget_line(*budget) << "\n";
    return 0;
  }
  const std::string message = printer.error().value_or("");
  err << "quillon: " << (message.empty() ? "the fetch did not complete" : message) << "\n";
  return 1;
}

}  // namespace quillon
