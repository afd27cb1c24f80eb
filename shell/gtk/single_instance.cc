#include "shell/gtk/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <utility>

#include "quillon/files.h"
#include "shell/host.h"

namespace quillon {

namespace {

constexpr std::size_t kMaxMessage = 64 * 1024;

// The socket's address: a name in the abstract namespace made of the user id and a hash of
// the key (FNV-1a), so that its length never depends on the key.
sockaddr_un address_for(std::string_view key, socklen_t* length) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const unsigned char c : key) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char name[80];
  const int n =
      std::snprintf(name, sizeof name, "quillon-%u-%016llx", static_cast<unsigned>(getuid()),
                    static_cast<unsigned long long>(hash));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  addr.sun_path[0] = '\0';
  std::memcpy(addr.sun_path + 1, name, static_cast<std::size_t>(n));
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return addr;
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return false;
  return cred.uid == getuid();
}

void set_timeouts(int fd, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer stops sending; nullopt on an error, a time-out or too much data.
std::optional<std::string> read_all(int fd) {
  std::string data;
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return data;
    data.append(buffer, static_cast<std::size_t>(n));
    if (data.size() > kMaxMessage) return std::nullopt;
  }
}

// Hands `args` to the running instance: each argument followed by a NUL byte.
Status forward(int fd, const std::vector<std::string>& args) {
  if (!same_user(fd)) return Error{"the running instance belongs to another user"};
  set_timeouts(fd, 5);
  std::string message;
  for (const auto& a : args) {
    message += a;
    message += '\0';
  }
  if (!write_all(fd, message)) return Error{"could not reach the running instance"};
  shutdown(fd, SHUT_WR);
  auto answer = read_all(fd);
  if (!answer || *answer != "ok") return Error{"the running instance did not answer"};
  return {};
}

}  // namespace

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(
    std::string_view key, const std::vector<std::string>& args, Callback on_launch, Role* role) {
  socklen_t length = 0;
  const sockaddr_un addr = address_for(key, &length);
  // A primary that is between bind and listen refuses connections for a moment.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error{"could not make a socket: " + os_error_text(errno)};
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) == 0) {
      if (listen(fd, 8) != 0) {
        const int e = errno;
        close(fd);
        return Error{"could not listen: " + os_error_text(e)};
      }
      *role = Role::kPrimary;
      return std::unique_ptr<SingleInstance>(new SingleInstance(fd, std::move(on_launch)));
    }
    if (errno != EADDRINUSE) {
      const int e = errno;
      close(fd);
      return Error{"could not bind the instance socket: " + os_error_text(e)};
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), length) == 0) {
      Status sent = forward(fd, args);
      close(fd);
      if (!sent) return sent.error();
      *role = Role::kForwarded;
      return std::unique_ptr<SingleInstance>();
    }
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Error{"another instance holds the instance socket but does not answer"};
}

SingleInstance::SingleInstance(int fd, Callback on_launch)
    : fd_(fd), on_launch_(std::move(on_launch)) {
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_ = wake[0];
    wake_write_ = wake[1];
  }
  thread_ = std::thread([this] { listen_loop(); });
}

SingleInstance::~SingleInstance() {
  stop_ = true;
  if (wake_write_ >= 0) (void)!write(wake_write_, "x", 1);
  if (thread_.joinable()) thread_.join();
  close(fd_);
  if (wake_read_ >= 0) close(wake_read_);
  if (wake_write_ >= 0) close(wake_write_);
}

void SingleInstance::listen_loop() {
  // Without a wake pipe the loop looks at the stop flag five times a second instead.
  const int timeout_ms = wake_read_ >= 0 ? -1 : 200;
  while (!stop_) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    const int ready = poll(p, wake_read_ >= 0 ? 2 : 1, timeout_ms);
    if (ready <= 0 || (p[0].revents & POLLIN) == 0) continue;
    const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (!same_user(client)) {
      close(client);
      continue;
    }
    set_timeouts(client, 2);
    auto message = read_all(client);
    if (message) write_all(client, "ok");
    close(client);
    if (!message) continue;
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t i = 0; i < message->size(); ++i) {
      if ((*message)[i] == '\0') {
        args.emplace_back(message->substr(start, i - start));
        start = i + 1;
      }
    }
    try {
      if (on_launch_) on_launch_(std::move(args));
    } catch (...) {
      std::cerr << "quillon: handling a second launch failed: " << current_exception_text() << "\n";
    }
  }
}

}  // namespace quillon
