#pragma once

#include <httplib.h>

#include <cstddef>
#include <string>

// The few socket calls the page server makes itself, one file per platform.
namespace quillon {

enum class SocketWait { kReady, kTimeout, kError };

// Waits up to `timeout_ms` for `sock` to be readable (or writable).
SocketWait wait_readable(socket_t sock, int timeout_ms);
SocketWait wait_writable(socket_t sock, int timeout_ms);
// One recv or send; -1 on failure. Sending to a closed peer never raises a signal.
long receive_some(socket_t sock, char* data, std::size_t size);
long send_some(socket_t sock, const char* data, std::size_t size);
// Whether the peer has closed its side or the connection broke; never waits.
bool peer_has_gone(socket_t sock);
// Ends both directions, so that a thread blocked on the socket wakes up; the handle stays
// open until close_connection.
void shut_down(socket_t sock);
void close_connection(socket_t sock);
// The address of either end, as the library's streams give it.
void socket_address(socket_t sock, bool local, std::string& ip, int& port);

// Options for the listening socket: its port belongs to this socket alone, so that a second
// server on the same port fails to bind instead of sharing the connections.
void claim_port_alone(socket_t sock);
// Whether the last failed bind failed because another socket holds the port.
bool last_bind_failed_for_port_in_use();

}  // namespace quillon
