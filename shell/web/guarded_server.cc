#include "shell/web/guarded_server.h"

#include <algorithm>
#include <string>

#include "shell/web/socket_io.h"

namespace quillon {

namespace {

using Clock = std::chrono::steady_clock;

// The library's read and write time limit for one wait on the socket.
constexpr int kIoWaitMs = 5000;
// How long an open connection may wait for its next request.
constexpr int kKeepAliveMs = 2000;

int ms_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

}  // namespace

struct GuardedServer::Connection {
  socket_t sock = INVALID_SOCKET;
  // Set while the connection waits for a request's headers.
  bool awaiting = false;
  std::list<Connection*>::iterator place;
  Clock::time_point headers_due;
  // Set once it has been told to end; the owning thread still closes the socket.
  bool ended = false;
};

namespace {

thread_local socket_t current_socket = INVALID_SOCKET;
thread_local bool closing_after_answer = false;

// The library's stream over one connection; reads wait no longer than the headers' deadline
// while the headers are due.
class GuardedStream final : public httplib::Stream {
 public:
  GuardedStream(socket_t sock, const Clock::time_point* headers_due)
      : sock_(sock), headers_due_(headers_due) {}

  bool is_readable() const override { return wait() == SocketWait::kReady; }
  bool is_writable() const override {
    return wait_writable(sock_, kIoWaitMs) == SocketWait::kReady && !peer_has_gone(sock_);
  }
  ssize_t read(char* ptr, std::size_t size) override {
    if (wait() != SocketWait::kReady) return -1;
    return receive_some(sock_, ptr, size);
  }
  ssize_t write(const char* ptr, std::size_t size) override {
    if (wait_writable(sock_, kIoWaitMs) != SocketWait::kReady) return -1;
    return send_some(sock_, ptr, size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    socket_address(sock_, false, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    socket_address(sock_, true, ip, port);
  }
  socket_t socket() const override { return sock_; }

  // Null once the headers are in: then reads wait the usual time.
  void set_headers_due(const Clock::time_point* due) { headers_due_ = due; }

 private:
  SocketWait wait() const {
    int limit = kIoWaitMs;
    if (headers_due_ != nullptr) {
      limit = std::min(limit, ms_until(*headers_due_));
      if (limit == 0) return SocketWait::kTimeout;
    }
    return wait_readable(sock_, limit);
  }

  socket_t sock_;
  const Clock::time_point* headers_due_;
};

}  // namespace

GuardedServer::GuardedServer(Limits limits) : limits_(limits) {
  // What the library announces in its Keep-Alive header; the loop below keeps to it.
  set_keep_alive_timeout(kKeepAliveMs / 1000);
  set_keep_alive_max_count(limits.requests_per_connection);
}

void GuardedServer::close_after_answer() { closing_after_answer = true; }

bool GuardedServer::current_peer_gone() {
  return current_socket != INVALID_SOCKET && peer_has_gone(current_socket);
}

void GuardedServer::await_headers(Connection& c) {
  std::lock_guard lock(mutex_);
  c.headers_due = Clock::now() + limits_.headers_within;
  if (c.ended) return;
  c.awaiting = true;
  c.place = awaiting_.insert(awaiting_.end(), &c);
  while (awaiting_.size() > limits_.awaiting_headers) {
    Connection* oldest = awaiting_.front();
    awaiting_.pop_front();
    oldest->awaiting = false;
    oldest->ended = true;
    // The socket is still open: its thread closes it only after leaving the list.
    shut_down(oldest->sock);
  }
}

void GuardedServer::headers_arrived(Connection& c) {
  std::lock_guard lock(mutex_);
  if (c.awaiting) awaiting_.erase(c.place);
  c.awaiting = false;
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  Connection c;
  c.sock = sock;
  GuardedStream stream(sock, &c.headers_due);
  current_socket = sock;
  bool ok = false;
  for (std::size_t left = limits_.requests_per_connection; left > 0 && is_running(); --left) {
    // The first request is due at once; later ones may keep the connection idle a while.
    if (left != limits_.requests_per_connection &&
        wait_readable(sock, kKeepAliveMs) != SocketWait::kReady) {
      break;
    }
    await_headers(c);
    stream.set_headers_due(&c.headers_due);
    bool closed = false;
    closing_after_answer = false;
    ok = process_request(stream, left == 1, closed, [&](httplib::Request&) {
      headers_arrived(c);
      stream.set_headers_due(nullptr);
    });
    headers_arrived(c);
    if (!ok || closed || closing_after_answer) break;
    {
      std::lock_guard lock(mutex_);
      if (c.ended) break;
    }
  }
  current_socket = INVALID_SOCKET;
  {
    std::lock_guard lock(mutex_);
    if (c.awaiting) awaiting_.erase(c.place);
    c.awaiting = false;
  }
  shut_down(sock);
  close_connection(sock);
  return ok;
}

}  // namespace quillon
