#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillon/clock.h"

namespace quillon {

// One child process to start. The program is a path, or a bare name that the system
// looks up on PATH; the arguments reach the child one each, exactly as given (no shell).
struct ProcessRequest {
  std::filesystem::path program;
  std::vector<std::string> args;
  // Set in the child's environment on top of the parent's whole environment, in this
  // order; a name the parent already has is overridden.
  std::vector<std::pair<std::string, std::string>> env;
};

// How a child ended.
struct ExitStatus {
  std::uint32_t code = 0;  // the exit code; Windows codes use all 32 bits
  int signal = 0;          // POSIX: the signal that ended the child, 0 when it exited
  bool success() const { return signal == 0 && code == 0; }
};

// Why a child could not be started.
struct StartFailure {
  int code = 0;            // the system's error number
  std::string message;     // the system's own words for it
  bool not_found = false;  // the program, or a folder on the way to it, does not exist
};

struct ProcessResult {
  std::optional<StartFailure> start_failure;  // set when the child never ran
  ExitStatus status;
  std::string out;  // everything the child wrote to standard output, as raw bytes
  std::string err;  // the same for standard error
};

// Starts child processes. The real one talks to the operating system; tests may hand in
// one that records. Implementations must accept calls from several threads at once.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs the child without a window of its own, standard input from the null device and
  // both output streams captured; returns when it has ended and both streams are read to
  // their end (neither can fill up and stall the child).
  virtual ProcessResult run(const ProcessRequest& request) = 0;
  // Runs the child like run(), but ends it, with every process it started, once `limit` has
  // passed or `stop` (may be null) is requested, and then returns nullopt when the child is
  // gone. The waiting happens on the calling thread. A runner that cannot end its children
  // (this default) skips the child once the stop has come and otherwise waits for it.
  virtual std::optional<ProcessResult> run_limited(const ProcessRequest& request,
                                                   std::chrono::milliseconds limit,
                                                   const StopSignal* stop);
  // Starts the child with the standard streams inherited (on Windows in a new console)
  // and returns as soon as it has started; nobody waits for it to end.
  virtual std::optional<StartFailure> launch(const ProcessRequest& request) = 0;
};

// The operating system's runner. It is never destroyed, so threads still waiting for a
// child may use it until the process ends.
ProcessRunner& real_process_runner();

// Runs `request` through `runner` for at most `limit` (runner.run_limited): nullopt when the
// limit passed or `stop` came first, and then the child and its own children have been ended.
std::optional<ProcessResult> run_with_time_limit(ProcessRunner& runner, ProcessRequest request,
                                                 std::chrono::milliseconds limit,
                                                 const StopSignal* stop = nullptr);

// "exit code: 1"; "exit code: 0xc0000005" when the code's highest bit is set; "signal: 9"
// for a POSIX child ended by a signal.
std::string describe_exit_status(const ExitStatus& status);

// "{the system's message} (os error {code})".
std::string describe_start_failure(const StartFailure& failure);

// The first executable file called `name` in the folders of `path_value` (a PATH text),
// trying the extensions of `pathext` as Windows' own search does (ignored elsewhere).
// Folders that are not absolute are passed over. nullopt when there is none.
std::optional<std::filesystem::path> find_program_on_path(std::string_view name,
                                                          std::string_view path_value,
                                                          std::string_view pathext = {});

// A path as UTF-8 text, for messages and JSON.
std::string path_text(const std::filesystem::path& path);

// The value of an environment variable of this process as UTF-8; nullopt when it is not set
// (on Windows also when it is not valid Unicode).
std::optional<std::string> environment_variable(const char* name);
// An environment variable as an absolute path; nullopt when unset, empty or relative.
std::optional<std::filesystem::path> absolute_env_path(const char* name);

}  // namespace quillon
