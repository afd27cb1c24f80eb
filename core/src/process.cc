#include "quillon/process.h"

#include <cstdio>
#include <future>
#include <memory>
#include <thread>

namespace quillon {

std::optional<ProcessResult> run_with_time_limit(ProcessRunner& runner, ProcessRequest request,
                                                 std::chrono::milliseconds limit) {
  // The promise is shared with the worker so that the caller can leave at the limit: a
  // result set after the future is gone is simply dropped with the shared state.
  auto channel = std::make_shared<std::promise<ProcessResult>>();
  std::future<ProcessResult> answer = channel->get_future();
  try {
    std::thread([&runner, request = std::move(request), channel]() {
      try {
        channel->set_value(runner.run(request));
      } catch (...) {
        // The channel closes without a value; the caller treats that like a time-out.
      }
    }).detach();
  } catch (const std::system_error& e) {
    ProcessResult failed;
    failed.start_failure = StartFailure{e.code().value(), e.what(), false};
    return failed;
  }
  if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
  try {
    return answer.get();
  } catch (...) {
    return std::nullopt;
  }
}

std::string describe_exit_status(const ExitStatus& status) {
  if (status.signal != 0) return "signal: " + std::to_string(status.signal);
  if ((status.code & 0x80000000u) != 0) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(status.code));
    return std::string("exit code: 0x") + hex;
  }
  return "exit code: " + std::to_string(status.code);
}

std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string describe_start_failure(const StartFailure& failure) {
  return failure.message + " (os error " + std::to_string(failure.code) + ")";
}

std::optional<std::filesystem::path> absolute_env_path(const char* name) {
  const std::optional<std::string> value = environment_variable(name);
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path path(
      std::u8string(reinterpret_cast<const char8_t*>(value->data()), value->size()));
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace quillon
