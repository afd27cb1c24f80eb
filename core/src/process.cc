#include "quillon/process.h"

#include <cstdio>

namespace quillon {

std::optional<ProcessResult> ProcessRunner::run_limited(const ProcessRequest& request,
                                                        std::chrono::milliseconds /*limit*/,
                                                        const StopSignal* stop) {
  if (stop != nullptr && stop->stop_requested()) return std::nullopt;
  return run(request);
}

std::optional<ProcessResult> run_with_time_limit(ProcessRunner& runner, ProcessRequest request,
                                                 std::chrono::milliseconds limit,
                                                 const StopSignal* stop) {
  return runner.run_limited(request, limit, stop);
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
