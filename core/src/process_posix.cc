// Child processes on POSIX systems: posix_spawn, pipes drained with poll, waitpid.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <thread>

#include "quillon/files.h"
#include "quillon/process.h"

extern char** environ;

namespace quillon {

namespace {

class Fd {
 public:
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Both ends close on exec, so that no other child started meanwhile holds a write end
// open and keeps our reader from seeing the end of the stream.
bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

// The parent's environment with `additions` laid over it, as NAME=value strings.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& additions) {
  std::set<std::string> replaced;
  for (const auto& [name, value] : additions) replaced.insert(name);
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::size_t eq = entry.find('=');
    if (replaced.count(entry.substr(0, eq)) != 0) continue;
    env.push_back(entry);
  }
  for (const auto& [name, value] : additions) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

StartFailure start_failure(int code) {
  return StartFailure{code, os_error_text(code), code == ENOENT || code == ENOTDIR};
}

// Starts the child; returns the system error number, 0 on success.
int spawn(const ProcessRequest& request, const posix_spawn_file_actions_t* actions,
          const posix_spawnattr_t* attributes, pid_t* pid) {
  std::vector<std::string> argv_texts;
  argv_texts.push_back(request.program.string());
  argv_texts.insert(argv_texts.end(), request.args.begin(), request.args.end());
  std::vector<std::string> env_texts = child_environment(request.env);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);
  const std::string& program = argv_texts.front();
  // A bare name is looked up on PATH, as a shell would; anything with a slash is a path.
  if (program.find('/') == std::string::npos) {
    return ::posix_spawnp(pid, program.c_str(), actions, attributes, argv.data(), envp.data());
  }
  return ::posix_spawn(pid, program.c_str(), actions, attributes, argv.data(), envp.data());
}

// Children start with default signal handling and nothing blocked, whatever this process
// has set up for itself (an ignored SIGPIPE would otherwise be inherited).
struct SpawnAttributes {
  posix_spawnattr_t attr;
  explicit SpawnAttributes(bool own_group) {
    ::posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      ::posix_spawnattr_setpgroup(&attr, 0);
    }
    ::posix_spawnattr_setflags(&attr, flags);
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr); }
};

ExitStatus wait_for(pid_t pid) {
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return ExitStatus{static_cast<std::uint32_t>(-1), 0};
  }
  if (WIFSIGNALED(raw)) return ExitStatus{0, WTERMSIG(raw)};
  return ExitStatus{static_cast<std::uint32_t>(WEXITSTATUS(raw)), 0};
}

using SteadyTime = std::chrono::steady_clock::time_point;

// When a limited run has to look again: its deadline, and every 50 ms while a stop may come.
struct Limit {
  std::optional<SteadyTime> deadline;
  const StopSignal* stop = nullptr;

  bool over() const {
    return (stop != nullptr && stop->stop_requested()) ||
           (deadline && std::chrono::steady_clock::now() >= *deadline);
  }
  int poll_ms() const {
    if (!deadline && stop == nullptr) return -1;
    std::int64_t ms = stop != nullptr ? 50 : std::numeric_limits<int>::max();
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            *deadline - std::chrono::steady_clock::now())
                            .count();
      ms = std::min<std::int64_t>(ms, std::max<std::int64_t>(0, left + 1));
    }
    return static_cast<int>(ms);
  }
};

// Reads both pipes until each reports its end; false when the limit came first.
bool drain(Fd& out_fd, std::string& out, Fd& err_fd, std::string& err, const Limit& limit) {
  char buffer[64 * 1024];
  while (out_fd.get() >= 0 || err_fd.get() >= 0) {
    if (limit.over()) return false;
    pollfd fds[2] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, limit.poll_ms());
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    Fd* ends[2] = {&out_fd, &err_fd};
    std::string* sinks[2] = {&out, &err};
    for (int i = 0; i < 2; ++i) {
      if (ends[i]->get() < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(ends[i]->get(), buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ends[i]->reset();
      }
    }
  }
  return true;
}

// Waits for the child to end; nullopt when the limit came first (the child is not reaped).
std::optional<ExitStatus> wait_within(pid_t pid, const Limit& limit) {
  if (!limit.deadline && limit.stop == nullptr) return wait_for(pid);
  while (true) {
    int raw = 0;
    const pid_t r = ::waitpid(pid, &raw, WNOHANG);
    if (r == pid) {
      if (WIFSIGNALED(raw)) return ExitStatus{0, WTERMSIG(raw)};
      return ExitStatus{static_cast<std::uint32_t>(WEXITSTATUS(raw)), 0};
    }
    if (r < 0 && errno != EINTR) return ExitStatus{static_cast<std::uint32_t>(-1), 0};
    if (limit.over()) return std::nullopt;
    ::poll(nullptr, 0, std::min(limit.poll_ms() < 0 ? 10 : limit.poll_ms(), 10));
  }
}

class PosixProcessRunner final : public ProcessRunner {
 public:
  ProcessResult run(const ProcessRequest& request) override {
    return *execute(request, Limit{}, false);
  }

  std::optional<ProcessResult> run_limited(const ProcessRequest& request,
                                           std::chrono::milliseconds limit,
                                           const StopSignal* stop) override {
    if (stop != nullptr && stop->stop_requested()) return std::nullopt;
    return execute(request, Limit{std::chrono::steady_clock::now() + limit, stop}, true);
  }

  std::optional<StartFailure> launch(const ProcessRequest& request) override {
    // A process group of its own keeps a terminal's Ctrl-C meant for us away from it.
    SpawnAttributes attributes(true);
    pid_t pid = 0;
    const int rc = spawn(request, nullptr, &attributes.attr, &pid);
    if (rc != 0) return start_failure(rc);
    // Someone has to collect the child's exit status, or it stays behind as a zombie.
    try {
      std::thread([pid] { wait_for(pid); }).detach();
    } catch (const std::system_error&) {
      // Without a thread the child still runs; it is reaped when this process ends.
    }
    return std::nullopt;
  }

 private:
  // With `own_group` the child leads a process group of its own, so that ending it at the
  // limit ends whatever it started as well.
  static std::optional<ProcessResult> execute(const ProcessRequest& request, const Limit& limit,
                                              bool own_group) {
    ProcessResult result;
    Fd out_read, out_write, err_read, err_write;
    if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write)) {
      result.start_failure = start_failure(errno);
      return result;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    ::posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
    SpawnAttributes attributes(own_group);
    pid_t pid = 0;
    const int rc = spawn(request, &actions, &attributes.attr, &pid);
    ::posix_spawn_file_actions_destroy(&actions);
    // Only the child may hold the write ends now, so the reads end when it does.
    out_write.reset();
    err_write.reset();
    if (rc != 0) {
      result.start_failure = start_failure(rc);
      return result;
    }
    if (drain(out_read, result.out, err_read, result.err, limit)) {
      if (std::optional<ExitStatus> status = wait_within(pid, limit)) {
        result.status = *status;
        return result;
      }
    }
    // Past the limit: the whole group goes, and the child is reaped here, so that nothing
    // is left waiting on it. SIGKILL cannot be ignored, so the wait is short.
    ::kill(own_group ? -pid : pid, SIGKILL);
    (void)wait_for(pid);
    return std::nullopt;
  }
};

bool is_executable_file(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

ProcessRunner& real_process_runner() {
  static auto* runner = new PosixProcessRunner();
  return *runner;
}

std::optional<std::filesystem::path> find_program_on_path(std::string_view name,
                                                          std::string_view path_value,
                                                          std::string_view /*pathext*/) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  while (true) {
    const std::size_t colon = path_value.find(':');
    const std::filesystem::path folder(std::string(path_value.substr(0, colon)));
    if (folder.is_absolute()) {
      std::filesystem::path candidate = folder / name;
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path_value.remove_prefix(colon + 1);
  }
}

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace quillon
