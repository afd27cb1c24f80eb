#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "shell/web/socket_io.h"

namespace quillon {

namespace {

SocketWait wait_for(socket_t sock, short events, int timeout_ms) {
  pollfd p{sock, events, 0};
  int n = 0;
  do {
    n = ::poll(&p, 1, timeout_ms);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return SocketWait::kTimeout;
  if (n < 0 || (p.revents & POLLNVAL) != 0) return SocketWait::kError;
  // A hang-up still lets the reader see the end of the stream (recv gives 0).
  return SocketWait::kReady;
}

}  // namespace

SocketWait wait_readable(socket_t sock, int timeout_ms) {
  return wait_for(sock, POLLIN, timeout_ms);
}

SocketWait wait_writable(socket_t sock, int timeout_ms) {
  return wait_for(sock, POLLOUT, timeout_ms);
}

long receive_some(socket_t sock, char* data, std::size_t size) {
  ssize_t n = 0;
  do {
    n = ::recv(sock, data, size, 0);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

long send_some(socket_t sock, const char* data, std::size_t size) {
  ssize_t n = 0;
  do {
    n = ::send(sock, data, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

bool peer_has_gone(socket_t sock) {
  pollfd p{sock, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLERR | POLLNVAL)) != 0) return true;
  char byte = 0;
  const ssize_t n = ::recv(sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void shut_down(socket_t sock) { ::shutdown(sock, SHUT_RDWR); }

void close_connection(socket_t sock) { ::close(sock); }

void socket_address(socket_t sock, bool local, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  if ((local ? ::getsockname(sock, raw, &length) : ::getpeername(sock, raw, &length)) != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  ip = text;
}

// SO_REUSEADDR lets a restart bind while old connections linger, but never beside a socket
// that still listens (SO_REUSEPORT, which would, is left off).
void claim_port_alone(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

bool last_bind_failed_for_port_in_use() { return errno == EADDRINUSE; }

}  // namespace quillon
