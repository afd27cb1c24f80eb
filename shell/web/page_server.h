#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "quillon/json_text.h"
#include "quillon/result.h"
#include "shell/assets.h"
#include "shell/host.h"

namespace quillon {

// Serves the page on 127.0.0.1 to a browser: the page's files (index.html with the host's
// script interface put before the page's own scripts), the page's command calls over HTTP and
// events as Server-Sent Events. The browser host and the Windows host (which shows the page
// in a browser's app window) both run one.
//
// Every command and event request must carry the per-process token (header
// "X-Quillon-Token"; the event stream, which a browser opens without headers, may give it as
// the query parameter "token"); every request must name this server in "Host", and a request
// that sends "Origin" must come from this server's own origin. Command bodies come with a
// Content-Length of at most 1 MiB, neither chunked nor compressed.
class PageServer {
 public:
  // `port` 0: a free port chosen by the system.
  PageServer(int port, PageFiles page);
  // Stops the server when it still runs.
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Starts listening and answering; `commands` must outlive the server. Returns the address
  // to open, which carries the token ("http://127.0.0.1:PORT/#token=…"). Fails with
  // "port N is in use" when another socket (another server, say) listens on the port.
  Result<std::string> start(const CommandRouter& commands);
  // Sends an event to every open page. Any thread. At most 8 streams are open; a new one
  // beyond that ends the oldest, and a stream whose page has gone ends within a second.
  void emit(std::string_view event, const Json& payload);
  // Ends the open event streams and refuses new ones.
  void close_streams();
  // Closes the streams, stops answering and waits for the server's threads.
  void stop();

  // The access token of this server (64 hexadecimal digits).
  const std::string& token() const;
  // The port listened on; 0 before start.
  int port() const;
  // How many pages hold an event stream open now.
  std::size_t open_streams() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillon
