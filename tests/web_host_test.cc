#include "shell/web/web_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "quillon/version.h"
#include "shell/dispatcher.h"
#include "shell/web/page_server.h"
#include "support/test_support.h"

extern char** environ;

namespace quillon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_text;

constexpr const char* kPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
  <meta http-equiv="Content-Security-Policy" content="script-src 'self'">
  <link rel="stylesheet" href="styles.css">
</head>
<body>
  <script src="app.js"></script>
</body>
</html>)";

// A browser host running on its own thread, with a few commands of its own.
class RunningHost {
 public:
  explicit RunningHost(PageFiles page = PageFiles(), std::size_t pool_threads = 4) {
    WebHostOptions options;
    options.page = std::move(page);
    options.pool_threads = pool_threads;
    std::promise<std::string> listening;
    std::future<std::string> url = listening.get_future();
    options.on_listening = [&listening](const std::string& u) { listening.set_value(u); };
    host_ = std::make_unique<WebHost>(std::move(options));
    dispatcher_ = std::make_unique<Dispatcher>(*host_);
    dispatcher_->add_dispatch("echo",
                              [](const CommandArgs& a) -> CommandAnswer { return a.json(); });
    dispatcher_->add_dispatch("shout", [this](const CommandArgs& a) -> CommandAnswer {
      auto text = a.text("text");
      if (!text) return text.error();
      host_->emit("test:shout", Json{{"text", *text}});
      return Json{{"ok", true}};
    });
    // Answers with text it wrote itself, the way the dashboard does.
    dispatcher_->add_dispatch("written", [](const CommandArgs&) -> CommandAnswer {
      return json_text_value(R"({"z":1,"a":[true,"\u00e9"]})");
    });
    dispatcher_->add_worker(
        "slow", [](const CommandArgs&) -> CommandAnswer { return Json("done"); },
        [](const std::string& t) {
          return Json{{"error", t}};
        });
    // Waits until the test lets it go (at most 30 s), as a long fetch's command would.
    dispatcher_->add_worker(
        "held",
        [this](const CommandArgs&) -> CommandAnswer {
          ++held_entered_;
          std::unique_lock lock(held_mutex_);
          held_released_.wait_for(lock, 30s, [this] { return held_free_; });
          return Json("done");
        },
        [](const std::string& t) {
          return Json{{"error", t}};
        });
    thread_ = std::thread([this] { ran_ = host_->run(*dispatcher_, nullptr); });
    if (url.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the host did not start listening";
      return;
    }
    url_ = url.get();
    std::smatch m;
    const std::regex shape(R"(http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64}))");
    if (!std::regex_match(url_, m, shape)) {
      ADD_FAILURE() << "unexpected address " << url_;
      return;
    }
    port_ = std::stoi(m[1]);
    token_ = m[2];
  }

  ~RunningHost() {
    release_held();
    host_->request_exit(0);
    thread_.join();
    EXPECT_TRUE(ran_.has_value() && ran_->has_value() && ran_->value() == 0);
  }

  void release_held() {
    std::lock_guard lock(held_mutex_);
    held_free_ = true;
    held_released_.notify_all();
  }

  // How many "held" calls have reached their handler.
  std::size_t held_entered() const { return held_entered_.load(); }

  WebHost& host() { return *host_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(5, 0);
    c.set_connection_timeout(5, 0);
    return c;
  }

 private:
  std::unique_ptr<WebHost> host_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::mutex held_mutex_;
  std::condition_variable held_released_;
  bool held_free_ = false;
  std::atomic<std::size_t> held_entered_{0};
  std::thread thread_;
  std::optional<Result<int>> ran_;
  std::string url_;
  int port_ = 0;
  std::string token_;
};

// Answers every command with {"ok":true}: the page server's own behaviour is under test.
class AnswersOk final : public CommandRouter {
 public:
  void call(std::string_view, Json, CommandReply reply) const override {
    reply(Json{{"ok", true}});
  }
};

// A raw connection to the server, for clients that misbehave; closed on destruction.
class RawClient {
 public:
  explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) close();
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  void send_text(std::string_view text) {
    if (fd_ >= 0) (void)::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
  }
  // Reads until `text` has arrived; false when the connection ends or `ms` pass first.
  bool read_until(std::string_view text, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (received_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (fd_ < 0 || left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::string received_;
};

std::string events_request(const PageServer& server) {
  return "GET /__shell/events?token=" + server.token() +
         " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n\r\n";
}

TEST(WebHostTest, CommandsAreAnsweredOverHttp) {
  RunningHost h;
  auto c = h.client();
  const httplib::Headers auth{{"X-Quillon-Token", h.token()}};

  auto echo =
      c.Post("/__shell/invoke/echo", auth, R"({"b": [1, "…"], "a": null})", "application/json");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->status, 200);
  EXPECT_EQ(echo->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(echo->body, R"({"a":null,"b":[1,"…"]})");

  // Large answers go out as they are, even to a client that accepts compression: this
  // library's Brotli takes seconds over a dashboard of a few megabytes.
  httplib::Headers compressing = auth;
  compressing.emplace("Accept-Encoding", "gzip, deflate, br");
  const std::string big(300000, 'x');
  auto large = c.Post("/__shell/invoke/echo", compressing, to_compact(Json{{"big", big}}),
                      "application/json");
  ASSERT_TRUE(large);
  EXPECT_EQ(large->status, 200);
  EXPECT_FALSE(large->has_header("Content-Encoding"))
      << large->get_header_value("Content-Encoding");
  EXPECT_EQ(large->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(large->body, to_compact(Json{{"big", big}}));

  // Text a command wrote itself goes out byte for byte, not re-ordered or re-escaped.
  auto written = c.Post("/__shell/invoke/written", auth, "{}", "application/json");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->status, 200);
  EXPECT_EQ(written->body, R"({"z":1,"a":[true,"\u00e9"]})");

  // An empty body is an empty argument object.
  auto empty = c.Post("/__shell/invoke/slow", auth, "", "application/json");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->body, R"("done")");

  const struct {
    const char* path;
    const char* body;
    const char* text;
  } rejections[] = {
      {"/__shell/invoke/nope", "{}", "unknown command \"nope\""},
      {"/__shell/invoke/shout", R"({"text": 1})",
       "shout: argument \"text\" must be a string, not an integer"},
      {"/__shell/invoke/echo", "[1]", "echo: the arguments must be a JSON object, not an array"},
  };
  for (const auto& r : rejections) {
    SCOPED_TRACE(r.path);
    auto res = c.Post(r.path, auth, r.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, r.text);
  }
  auto broken = c.Post("/__shell/invoke/echo", auth, "{\"a\":", "application/json");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 400);
  EXPECT_EQ(broken->body.rfind("echo: the arguments are not valid JSON", 0), 0u) << broken->body;

  // Deep nesting is refused by the parser, before any handler copies or walks it.
  const std::string deep =
      R"({"rangeDays":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  auto nested = c.Post("/__shell/invoke/echo", auth, deep, "application/json");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->status, 400);
  EXPECT_NE(nested->body.find("nesting deeper than 128 levels"), std::string::npos)
      << nested->body.substr(0, 200);
}

// The body limit holds for bodies whose size is not given up front: chunked or compressed
// bodies are refused before they are read, and the command does not run.
TEST(WebHostTest, RefusesChunkedAndCompressedCommandBodies) {
  RunningHost h;
  const httplib::Headers auth{{"X-Quillon-Token", h.token()}};
  const std::string big = to_compact(Json{{"pad", std::string(2 << 20, ' ')}});

  // Refused on the headers, while the client is still sending.
  RawClient chunked(h.port());
  chunked.send_text("POST /__shell/invoke/echo HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(h.port()) + "\r\nX-Quillon-Token: " + h.token() +
                    "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                    "10000\r\n" + big.substr(0, 0x10000) + "\r\n");
  EXPECT_TRUE(chunked.read_until("HTTP/1.1 411", 5000));

  auto zipped_client = h.client();
  zipped_client.set_compress(true);  // gzip: 2 MiB of spaces travel as a few kilobytes
  auto zipped = zipped_client.Post("/__shell/invoke/echo", auth, big, "application/json");
  ASSERT_TRUE(zipped);
  EXPECT_EQ(zipped->status, 415) << zipped->body.substr(0, 100);

  // A plain body within the limit still goes through.
  auto plain = h.client().Post("/__shell/invoke/echo", auth, R"({"a":1})", "application/json");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
}

TEST(WebHostTest, EventsArriveAsServerSentEvents) {
  RunningHost h;
  std::mutex mutex;
  std::condition_variable changed;
  std::string received;
  std::atomic<bool> stop{false};

  std::thread listener([&] {
    auto c = h.client();
    c.set_read_timeout(10, 0);
    // Compression must not hold events back.
    const httplib::Headers headers{{"Accept-Encoding", "gzip, deflate, br"}};
    c.Get("/__shell/events?token=" + h.token(), headers, [&](const char* data, std::size_t n) {
      std::lock_guard lock(mutex);
      received.append(data, n);
      changed.notify_all();
      return !stop.load();
    });
  });
  auto wait_for = [&](const std::string& text) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return received.find(text) != std::string::npos; });
  };
  ASSERT_TRUE(wait_for(": open"));

  auto c = h.client();
  auto res = c.Post("/__shell/invoke/shout", {{"X-Quillon-Token", h.token()}},
                    R"({"text": "line one\nline two \u2028 …"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  h.host().emit("fetch:progress", Json{{"phase", "auth"}, {"startedAt", 1}});

  const bool got = wait_for("\"phase\"");
  stop = true;
  h.host().emit("wake", nullptr);  // lets the stream's reader notice that it should stop
  listener.join();
  ASSERT_TRUE(got) << received;

  std::vector<Json> events;
  std::size_t at = 0;
  while ((at = received.find("data: ", at)) != std::string::npos) {
    const std::size_t end = received.find("\n\n", at);
    ASSERT_NE(end, std::string::npos);
    auto parsed = parse_generic_json(received.substr(at + 6, end - at - 6));
    ASSERT_TRUE(parsed) << parsed.message();
    events.push_back(*parsed);
    at = end;
  }
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], (Json{{"event", "test:shout"},
                             {"payload", {{"text", "line one\nline two \u2028 …"}}}}));
  EXPECT_EQ(events[1], (Json{{"event", "fetch:progress"},
                             {"payload", {{"phase", "auth"}, {"startedAt", 1}}}}));
}

TEST(WebHostTest, RefusesRequestsWithoutTheTokenOrFromElsewhere) {
  RunningHost h;
  auto c = h.client();
  const std::string port = std::to_string(h.port());
  const std::string good_origin = "http://127.0.0.1:" + port;
  const struct {
    const char* what;
    std::string path;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"no token", "/__shell/invoke/echo", {}, 403},
      {"wrong token", "/__shell/invoke/echo", {{"X-Quillon-Token", std::string(64, 'a')}}, 403},
      {"short token", "/__shell/invoke/echo?token=" + h.token().substr(0, 10), {}, 403},
      // Only the event stream, which a browser opens without headers, takes it in the query.
      {"token in a command's query", "/__shell/invoke/echo?token=" + h.token(), {}, 403},
      {"foreign origin",
       "/__shell/invoke/echo",
       {{"X-Quillon-Token", h.token()}, {"Origin", "http://evil.example"}},
       403},
      {"null origin",
       "/__shell/invoke/echo",
       {{"X-Quillon-Token", h.token()}, {"Origin", "null"}},
       403},
      {"foreign host",
       "/__shell/invoke/echo",
       {{"X-Quillon-Token", h.token()}, {"Host", "evil.example:" + port}},
       403},
      {"events without token", "/__shell/events", {}, 403},
      {"own origin",
       "/__shell/invoke/echo",
       {{"X-Quillon-Token", h.token()}, {"Origin", good_origin}},
       200},
      {"localhost",
       "/__shell/invoke/echo",
       {{"X-Quillon-Token", h.token()},
        {"Host", "localhost:" + port},
        {"Origin", "http://localhost:" + port}},
       200},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto res = k.path.rfind("/__shell/events", 0) == 0
                   ? c.Get(k.path, k.headers)
                   : c.Post(k.path, k.headers, "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status) << res->body;
  }
}

TEST(WebHostTest, ServesThePageWithItsScriptInterfaceBeforeThePagesScripts) {
  TempDir page;
  write_text(page / "index.html", kPage);
  write_text(page / "styles.css", "body { color: red; }");
  write_text(page / ".secret", "hidden");
  write_text(page.path().parent_path() / (page.path().filename().string() + "-outside.txt"), "x");
  RunningHost h(PageFiles::from_folder(page.path()));
  auto c = h.client();

  for (const char* path : {"/", "/index.html"}) {
    SCOPED_TRACE(path);
    auto res = c.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    const std::size_t host_script = res->body.find(R"(<script src="/__shell/host.js"></script>)");
    ASSERT_NE(host_script, std::string::npos) << res->body;
    EXPECT_LT(host_script, res->body.find("</head>"));
    EXPECT_LT(host_script, res->body.find("app.js"));
    EXPECT_GT(host_script, res->body.find("Content-Security-Policy"));
  }

  auto script = c.Get("/__shell/host.js");  // no token needed: it holds no secret
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_NE(script->body.find("__SHELL__"), std::string::npos);

  auto css = c.Get("/styles.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->status, 200);
  EXPECT_EQ(css->body, "body { color: red; }");
  EXPECT_EQ(css->get_header_value("Content-Type"), "text/css; charset=utf-8");

  const std::string outside = "/../" + page.path().filename().string() + "-outside.txt";
  for (const std::string& path :
       {std::string("/.secret"), outside, std::string("/%2e%2e/x"), std::string("/missing.js")}) {
    SCOPED_TRACE(path);
    auto res = c.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << res->body;
  }
  fs::remove(page.path().parent_path() / (page.path().filename().string() + "-outside.txt"));
}

TEST(PageServerTest, ASecondServerOnTheSamePortFails) {
  AnswersOk router;
  PageServer first(0, PageFiles());
  ASSERT_TRUE(first.start(router));
  PageServer second(first.port(), PageFiles());
  const auto started = second.start(router);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.message(), "port " + std::to_string(first.port()) + " is in use");

  httplib::Client c("127.0.0.1", first.port());
  c.set_read_timeout(5, 0);
  auto res =
      c.Post("/__shell/invoke/x", {{"X-Quillon-Token", first.token()}}, "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(PageServerTest, StreamsOfPagesThatWentAwayMakeRoomForNewOnes) {
  AnswersOk router;
  PageServer server(0, PageFiles());
  ASSERT_TRUE(server.start(router));
  std::vector<std::unique_ptr<RawClient>> gone;
  for (int i = 0; i < 8; ++i) {
    gone.push_back(std::make_unique<RawClient>(server.port()));
    gone.back()->send_text(events_request(server));
    ASSERT_TRUE(gone.back()->read_until(": open", 5000)) << i;
  }
  EXPECT_EQ(server.open_streams(), 8u);
  gone.clear();

  // A new page gets its stream at once, whether or not the gone ones were noticed yet...
  RawClient fresh(server.port());
  fresh.send_text(events_request(server));
  ASSERT_TRUE(fresh.read_until(": open", 5000));
  // ...and the gone ones are noticed without waiting for an event to write (bounded wait).
  for (int i = 0; i < 200 && server.open_streams() > 1; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(server.open_streams(), 1u);
  server.emit("test:still-here", nullptr);
  EXPECT_TRUE(fresh.read_until("test:still-here", 5000));
}

// Connections that send their headers a line at a time hold none of the threads that the
// page's commands need, and do not end streams whose headers came long ago.
TEST(PageServerTest, SlowHeadersDoNotStallCommands) {
  AnswersOk router;
  PageServer server(0, PageFiles());
  ASSERT_TRUE(server.start(router));
  RawClient stream(server.port());
  stream.send_text(events_request(server));
  ASSERT_TRUE(stream.read_until(": open", 5000));

  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 30; ++i) {
    slow.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(slow.back()->connected());
    slow.back()->send_text("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                           "\r\n");
  }
  std::atomic<bool> answered{false};
  std::thread trickle([&] {
    // One header line per connection every 250 ms, for at most 15 s.
    for (int round = 0; round < 60 && !answered.load(); ++round) {
      for (auto& s : slow) s->send_text("X-Slow: 1\r\n");
      std::this_thread::sleep_for(250ms);
    }
  });
  httplib::Client c("127.0.0.1", server.port());
  c.set_connection_timeout(10, 0);
  c.set_read_timeout(10, 0);
  auto res =
      c.Post("/__shell/invoke/x", {{"X-Quillon-Token", server.token()}}, "{}", "application/json");
  answered = true;
  trickle.join();
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  server.emit("test:after", nullptr);
  EXPECT_TRUE(stream.read_until("test:after", 5000));
}

// Commands whose answers take long (a worker waiting on a slow server) are answered "busy"
// beyond a bound instead of taking every thread: the page's files and its quick commands are
// still answered meanwhile. The calls go one at a time, so that none is lost to the server's
// bound on connections waiting for their headers.
TEST(WebHostTest, SlowWorkersLeaveThreadsForThePage) {
  constexpr std::size_t kHeld = Dispatcher::kMaxPendingWorkers;
  // A pool as large as the bound, so that every accepted call is inside its handler.
  RunningHost running(PageFiles(), kHeld);
  const httplib::Headers token{{"X-Quillon-Token", running.token()}};
  std::mutex answers_mutex;
  std::vector<std::string> answers;
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < kHeld; ++i) {
    callers.emplace_back([&] {
      auto c = running.client();
      c.set_read_timeout(40, 0);
      auto res = c.Post("/__shell/invoke/held", token, "{}", "application/json");
      std::lock_guard lock(answers_mutex);
      answers.push_back(res ? std::to_string(res->status) + " " + res->body
                            : "error " + httplib::to_string(res.error()));
    });
    for (int wait = 0; wait < 400 && running.held_entered() <= i; ++wait) {
      std::this_thread::sleep_for(25ms);
    }
  }
  ASSERT_EQ(running.held_entered(), kHeld);

  auto c = running.client();
  for (int i = 0; i < 3; ++i) {
    auto busy = c.Post("/__shell/invoke/held", token, "{}", "application/json");
    ASSERT_TRUE(busy) << httplib::to_string(busy.error());
    EXPECT_EQ(busy->status, 200);
    EXPECT_NE(busy->body.find("held is busy: too many commands are running"), std::string::npos)
        << busy->body;
  }
  auto echo = c.Post("/__shell/invoke/echo", token, R"({"still":"here"})", "application/json");
  ASSERT_TRUE(echo) << httplib::to_string(echo.error());
  EXPECT_EQ(echo->status, 200);
  EXPECT_EQ(echo->body, R"({"still":"here"})");
  auto script = c.Get("/__shell/host.js");
  ASSERT_TRUE(script) << httplib::to_string(script.error());
  EXPECT_EQ(script->status, 200);

  running.release_held();
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(answers, std::vector<std::string>(kHeld, "200 \"done\""));
  // The places are given back: a new call runs.
  auto again = c.Post("/__shell/invoke/held", token, "{}", "application/json");
  ASSERT_TRUE(again) << httplib::to_string(again.error());
  EXPECT_EQ(again->body, "\"done\"");
}

// The program itself: `quillon --serve` prints the address as soon as it listens, and answers
// the shell's settings commands with the settings file it created.
TEST(WebHostTest, ServeVerbPrintsTheAddressAndAnswersTheSettingsCommands) {
  TempDir data;
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string dir = data.path().string();
  std::vector<std::string> args{QUILLON_BINARY, "--serve", "--port", "0", "--data-dir", dir};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, QUILLON_BINARY, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  // Read until the address line arrives (log lines may come first), without waiting for the
  // process to end; bounded by a poll time-out.
  const std::regex address(R"((^|\n)http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64})\n)");
  std::string line;
  std::smatch m;
  bool shaped = false;
  for (int i = 0; i < 200 && !shaped; ++i) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
    shaped = std::regex_search(line, m, address);
  }
  ::close(out[0]);

  if (shaped) {
    httplib::Client c("127.0.0.1", std::stoi(m[2]));
    c.set_read_timeout(5, 0);
    auto res = c.Post("/__shell/invoke/app_get_state", {{"X-Quillon-Token", m[3].str()}}, "{}",
                      "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    auto state = parse_generic_json(res->body);
    ASSERT_TRUE(state) << res->body;
    EXPECT_EQ((*state)["version"], kVersion);
    EXPECT_EQ((*state)["settings"]["autoFetchHours"], 24);
    EXPECT_TRUE(fs::exists(data / "quillon-settings.json"));
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(shaped) << "output: " << line;
}

}  // namespace
}  // namespace quillon
