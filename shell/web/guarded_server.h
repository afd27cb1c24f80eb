#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>

namespace quillon {

// The HTTP server of the page, hardened at the connection level against clients that hold
// its threads: a request's line and headers must arrive within a time limit, and only so many
// connections may be waiting for theirs at once (every client is on this machine, so the bound
// is over all of them); a newcomer beyond it ends the connection that has waited longest.
// Answers, bodies and event streams are not limited here.
class GuardedServer : public httplib::Server {
 public:
  struct Limits {
    std::chrono::milliseconds headers_within{10000};
    std::size_t awaiting_headers = 8;
    std::size_t requests_per_connection = 100;
  };
  explicit GuardedServer(Limits limits);

  // Whether the peer of the connection that the calling thread serves has gone away. For a
  // long answer (an event stream) to notice a closed page before its next write. Only from a
  // handler or content provider, on the thread that runs it.
  static bool current_peer_gone();
  // Ends the connection of the calling thread's request once its answer is written: for a
  // request refused before its body was read. Same threads as above.
  static void close_after_answer();

 private:
  struct Connection;
  bool process_and_close_socket(socket_t sock) override;

  // Under `mutex_`: a connection joins or leaves the waiting list.
  void await_headers(Connection& c);
  void headers_arrived(Connection& c);

  const Limits limits_;
  std::mutex mutex_;
  // The connections waiting for a request's headers, the longest waiting first.
  std::list<Connection*> awaiting_;
};

}  // namespace quillon
