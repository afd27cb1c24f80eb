#include "shell/web/page_server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "quillon/json_text.h"
#include "quillon/text.h"
#include "shell/web/guarded_server.h"
#include "shell/web/socket_io.h"

namespace quillon {

// The browser host's own script (shell/web/host.js), built into the program.
std::span<const EmbeddedFile> web_host_files();

namespace {

constexpr const char* kHostScriptPath = "/__shell/host.js";
constexpr const char* kShellPrefix = "/__shell/";
constexpr const char* kEventsPath = "/__shell/events";
constexpr const char* kTokenHeader = "X-Quillon-Token";
// Each open event stream holds one server thread, and each command waiting for its worker
// (at most Dispatcher::kMaxPendingWorkers of them); the rest stay for files and quick commands.
constexpr std::size_t kServerThreads = 24;
constexpr std::size_t kMaxStreams = 8;
// A page that stops reading its stream loses it rather than growing memory without end.
constexpr std::size_t kMaxQueuedEvents = 4096;
constexpr auto kHeartbeat = std::chrono::seconds(15);
// How often an idle stream looks whether its page is still there.
constexpr auto kPeerCheck = std::chrono::milliseconds(500);
constexpr std::size_t kMaxBody = 1 << 20;
// The longest command (installing the CLI) gives up after 180 s in the page.
constexpr auto kCommandWaitLimit = std::chrono::minutes(10);
constexpr const char* kText = "text/plain; charset=utf-8";

std::string random_token() {
  std::random_device source;
  std::string token;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    std::uint32_t word = source();
    for (int j = 0; j < 8; ++j) {
      token.push_back(kHex[word & 0xf]);
      word >>= 4;
    }
  }
  return token;
}

// Compares without stopping at the first difference, so that timing tells nothing.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// Puts the host's script element before the page's first script (or at the end of its head),
// so that the script interface exists when the page's own scripts run.
std::string with_host_script(std::string html) {
  const std::string lower = ascii_lower(html);
  const std::size_t script = lower.find("<script");
  const std::size_t head_end = lower.find("</head>");
  std::size_t at = std::min(script, head_end);
  if (at == std::string::npos) at = 0;
  html.insert(at, std::string("<script src=\"") + kHostScriptPath + "\"></script>\n");
  return html;
}

struct EventStream {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::string> frames;
  bool started = false;
  bool closed = false;

  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    wake.notify_all();
  }
};

// Waits for one command's answer, which may come from any thread.
struct AnswerSlot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<CommandAnswer> answer;

  void set(CommandAnswer a) {
    std::lock_guard lock(mutex);
    answer = std::move(a);
    ready.notify_all();
  }
  std::optional<CommandAnswer> wait() {
    std::unique_lock lock(mutex);
    ready.wait_for(lock, kCommandWaitLimit, [&] { return answer.has_value(); });
    return std::move(answer);
  }
};

// The bytes of a command's answer: the JSON text it answered with as it stands, or the value
// written out. Stays where it was made, since `text` may point into it.
struct AnswerBody {
  explicit AnswerBody(Json answered) : value(std::move(answered)) {
    if (const auto carried = json_text_of(value)) {
      text = *carried;
    } else {
      written = to_compact(value);
      text = written;
    }
  }
  AnswerBody(const AnswerBody&) = delete;
  AnswerBody& operator=(const AnswerBody&) = delete;

  Json value;
  std::string written;
  std::string_view text;
};

}  // namespace

struct PageServer::Impl {
  Impl(int wanted_port, PageFiles files)
      : options_port(wanted_port), page(std::move(files)), token(random_token()) {}

  // A new stream beyond the limit replaces the oldest: a page that went away without a word
  // must not keep a page that is here from its events.
  bool add_stream(const std::shared_ptr<EventStream>& stream) {
    std::shared_ptr<EventStream> replaced;
    {
      std::lock_guard lock(streams_mutex);
      if (streams_closed) return false;
      if (streams.size() >= kMaxStreams) {
        replaced = streams.front();
        streams.erase(streams.begin());
      }
      streams.push_back(stream);
    }
    if (replaced) replaced->close();
    return true;
  }

  void remove_stream(const std::shared_ptr<EventStream>& stream) {
    std::lock_guard lock(streams_mutex);
    streams.erase(std::remove(streams.begin(), streams.end(), stream), streams.end());
  }

  void close_streams() {
    std::vector<std::shared_ptr<EventStream>> open;
    {
      std::lock_guard lock(streams_mutex);
      streams_closed = true;
      open.swap(streams);
    }
    for (auto& s : open) s->close();
  }

  bool host_allowed(const httplib::Request& req) const {
    const std::string host = req.get_header_value("Host");
    const std::string p = std::to_string(port);
    return host == "127.0.0.1:" + p || host == "localhost:" + p;
  }

  bool origin_allowed(const httplib::Request& req) const {
    if (!req.has_header("Origin")) return true;
    const std::string origin = req.get_header_value("Origin");
    const std::string p = std::to_string(port);
    return origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
  }

  // The query form is for the event stream alone, where a browser cannot set headers.
  bool token_given(const httplib::Request& req) const {
    if (req.has_header(kTokenHeader)) return same_secret(req.get_header_value(kTokenHeader), token);
    if (req.path == kEventsPath && req.has_param("token")) {
      return same_secret(req.get_param_value("token"), token);
    }
    return false;
  }

  const int options_port;
  PageFiles page;
  const std::string token;
  int port = 0;
  GuardedServer server{GuardedServer::Limits{}};
  std::thread listener;

  mutable std::mutex streams_mutex;
  std::vector<std::shared_ptr<EventStream>> streams;
  bool streams_closed = false;
};

PageServer::PageServer(int port, PageFiles page)
    : impl_(std::make_unique<Impl>(port, std::move(page))) {}

PageServer::~PageServer() { stop(); }

void PageServer::emit(std::string_view event, const Json& payload) {
  Json message = Json::object();
  message["event"] = event;
  message["payload"] = payload;
  const std::string frame = "data: " + to_compact(message) + "\n\n";
  std::lock_guard lock(impl_->streams_mutex);
  for (auto& stream : impl_->streams) {
    std::lock_guard stream_lock(stream->mutex);
    if (stream->frames.size() >= kMaxQueuedEvents) {
      stream->closed = true;
    } else {
      stream->frames.push_back(frame);
    }
    stream->wake.notify_all();
  }
}

void PageServer::close_streams() { impl_->close_streams(); }

void PageServer::stop() {
  impl_->close_streams();
  impl_->server.stop();
  if (impl_->listener.joinable()) impl_->listener.join();
}

const std::string& PageServer::token() const { return impl_->token; }

int PageServer::port() const { return impl_->port; }

std::size_t PageServer::open_streams() const {
  std::lock_guard lock(impl_->streams_mutex);
  return impl_->streams.size();
}

Result<std::string> PageServer::start(const CommandRouter& commands) {
  Impl& m = *impl_;
  httplib::Server& server = m.server;
  server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  server.set_payload_max_length(kMaxBody);
  server.set_socket_options(claim_port_alone);
  server.set_default_headers({{"X-Content-Type-Options", "nosniff"}});

  server.set_pre_routing_handler([&m](const httplib::Request& req, httplib::Response& res) {
    if (!m.host_allowed(req)) {
      res.status = 403;
      res.set_content("This server answers only requests addressed to 127.0.0.1:" +
                          std::to_string(m.port) + ".",
                      kText);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.path.rfind(kShellPrefix, 0) == 0 && req.path != kHostScriptPath) {
      if (!m.origin_allowed(req)) {
        res.status = 403;
        res.set_content("Requests from other sites are refused.", kText);
        return httplib::Server::HandlerResponse::Handled;
      }
      if (!m.token_given(req)) {
        res.status = 403;
        res.set_content("The access token is missing or wrong.", kText);
        return httplib::Server::HandlerResponse::Handled;
      }
      // The body limit counts the bytes as sent; a chunked or compressed body would be
      // read or expanded whole before any limit applied.
      if (req.has_header("Transfer-Encoding")) {
        res.status = 411;
        res.set_content("Send the body with a Content-Length, not in chunks.", kText);
        res.set_header("Connection", "close");
        GuardedServer::close_after_answer();
        return httplib::Server::HandlerResponse::Handled;
      }
      if (req.has_header("Content-Encoding") &&
          ascii_lower(req.get_header_value("Content-Encoding")) != "identity") {
        res.status = 415;
        res.set_content("Send the body uncompressed.", kText);
        res.set_header("Connection", "close");
        GuardedServer::close_after_answer();
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.Post(R"(/__shell/invoke/([A-Za-z0-9_:.\-]+))",
              [router = &commands](const httplib::Request& req, httplib::Response& res) {
                const std::string name = req.matches[1];
                Json args = Json::object();
                if (!req.body.empty()) {
                  auto parsed = parse_generic_json(req.body);
                  if (!parsed) {
                    res.status = 400;
                    res.set_content(
                        name + ": the arguments are not valid JSON: " + parsed.message(), kText);
                    return;
                  }
                  args = std::move(parsed).value();
                }
                auto slot = std::make_shared<AnswerSlot>();
                router->call(name, std::move(args),
                             [slot](CommandAnswer answer) { slot->set(std::move(answer)); });
                std::optional<CommandAnswer> answer = slot->wait();
                res.set_header("Cache-Control", "no-store");
                if (!answer) {
                  res.status = 504;
                  res.set_content(name + " did not answer in time", kText);
                } else if (answer->has_value()) {
                  // Sent as it is (a sized provider is never compressed): the page is on this
                  // machine, and the library's Brotli, at its slowest setting, takes seconds
                  // over a dashboard of a few megabytes. Text that a command answered with goes
                  // out from the answer itself, without a copy.
                  auto body = std::make_shared<const AnswerBody>(std::move(*answer).value());
                  res.set_content_provider(
                      body->text.size(), "application/json",
                      [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                        return sink.write(body->text.data() + offset, length);
                      });
                } else {
                  res.status = 400;
                  res.set_content(answer->message(), kText);
                }
              });

  server.Get(kEventsPath, [&m](const httplib::Request&, httplib::Response& res) {
    auto stream = std::make_shared<EventStream>();
    if (!m.add_stream(stream)) {
      res.status = 503;
      res.set_content("Too many event streams are open.", kText);
      return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [stream](std::size_t, httplib::DataSink& sink) {
          std::string out;
          {
            std::unique_lock lock(stream->mutex);
            if (!stream->started) {
              // Something to send at once, so that the page knows the stream is open.
              stream->started = true;
              out = "retry: 1000\n: open\n\n";
            } else {
              // Wakes now and then to see whether the page has gone, so that its slot
              // frees within a second rather than at the next write.
              const auto until = std::chrono::steady_clock::now() + kHeartbeat;
              while (!stream->closed && stream->frames.empty() &&
                     std::chrono::steady_clock::now() < until) {
                stream->wake.wait_for(lock, kPeerCheck);
                if (GuardedServer::current_peer_gone()) stream->closed = true;
              }
              if (stream->closed) {
                lock.unlock();
                sink.done();
                return true;
              }
              while (!stream->frames.empty()) {
                out += stream->frames.front();
                stream->frames.pop_front();
              }
              // A comment now and then finds out whether the page is still there.
              if (out.empty()) out = ": ping\n\n";
            }
          }
          return sink.write(out.data(), out.size());
        },
        [&m, stream](bool) { m.remove_stream(stream); });
  });

  // Kept by value in the routes: they outlive this call.
  auto serve_file = [&m](const std::string& path, httplib::Response& res) {
    auto file = m.page.read(path);
    if (!file) {
      res.status = 404;
      res.set_content("Not found: " + path, kText);
      return;
    }
    res.set_header("Cache-Control", "no-cache");
    if (path == "index.html") {
      res.set_content(with_host_script(std::move(file->bytes)), file->mime);
    } else {
      res.set_content(std::move(file->bytes), file->mime);
    }
  };
  server.Get(kHostScriptPath, [](const httplib::Request&, httplib::Response& res) {
    for (const EmbeddedFile& f : web_host_files()) {
      if (f.path == "host.js") {
        res.set_header("Cache-Control", "no-cache");
        res.set_content(std::string(f.bytes), "text/javascript; charset=utf-8");
        return;
      }
    }
    res.status = 404;
  });
  server.Get("/", [serve_file](const httplib::Request&, httplib::Response& res) {
    serve_file("index.html", res);
  });
  server.Get(R"(/(.+))", [serve_file](const httplib::Request& req, httplib::Response& res) {
    serve_file(req.matches[1], res);
  });
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content("internal error", kText);
      });

  const std::string address = "127.0.0.1";
  if (m.options_port == 0) {
    m.port = server.bind_to_any_port(address);
  } else {
    m.port = server.bind_to_port(address, m.options_port) ? m.options_port : -1;
  }
  if (m.port <= 0) {
    m.port = 0;
    if (m.options_port != 0 && last_bind_failed_for_port_in_use()) {
      return Error{"port " + std::to_string(m.options_port) + " is in use"};
    }
    return Error{"could not listen on " + address + ":" + std::to_string(m.options_port)};
  }
  m.listener = std::thread([&m] { m.server.listen_after_bind(); });
  // stop() only reaches a server whose accept loop has started; wait for it (bounded).
  for (int i = 0; i < 5000 && !server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return "http://" + address + ":" + std::to_string(m.port) + "/#token=" + m.token;
}

}  // namespace quillon
