#include "shell/web/socket_io.h"

namespace quillon {

namespace {

SocketWait wait_for(socket_t sock, short events, int timeout_ms) {
  WSAPOLLFD p{};
  p.fd = sock;
  p.events = events;
  const int n = ::WSAPoll(&p, 1, timeout_ms);
  if (n == 0) return SocketWait::kTimeout;
  if (n < 0 || (p.revents & POLLNVAL) != 0) return SocketWait::kError;
  return SocketWait::kReady;
}

}  // namespace

SocketWait wait_readable(socket_t sock, int timeout_ms) {
  return wait_for(sock, POLLRDNORM, timeout_ms);
}

SocketWait wait_writable(socket_t sock, int timeout_ms) {
  return wait_for(sock, POLLWRNORM, timeout_ms);
}

long receive_some(socket_t sock, char* data, std::size_t size) {
  return ::recv(sock, data, static_cast<int>(size), 0);
}

long send_some(socket_t sock, const char* data, std::size_t size) {
  return ::send(sock, data, static_cast<int>(size), 0);
}

bool peer_has_gone(socket_t sock) {
  WSAPOLLFD p{};
  p.fd = sock;
  p.events = POLLRDNORM;
  if (::WSAPoll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return true;
  char byte = 0;
  return ::recv(sock, &byte, 1, MSG_PEEK) <= 0;
}

void shut_down(socket_t sock) { ::shutdown(sock, SD_BOTH); }

void close_connection(socket_t sock) { ::closesocket(sock); }

void socket_address(socket_t sock, bool local, std::string& ip, int& port) {
  sockaddr_storage address{};
  int length = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  if ((local ? ::getsockname(sock, raw, &length) : ::getpeername(sock, raw, &length)) != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  ip = text;
}

// Windows lets SO_REUSEADDR take over a port that another socket listens on; the exclusive
// option refuses that.
void claim_port_alone(socket_t sock) {
  BOOL yes = TRUE;
  ::setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof yes);
}

bool last_bind_failed_for_port_in_use() {
  const int error = ::WSAGetLastError();
  return error == WSAEADDRINUSE || error == WSAEACCES;
}

}  // namespace quillon
