// The Windows platform layer under wine: folders, the Run value, single instance, WinHTTP.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "quillon/http_client.h"
#include "quillon/process.h"
#include "quillon/store.h"
#include "quillon/version.h"
#include "runtime.h"
#include "shell/win/win_host.h"
#include "shell/win/win_support.h"
#include "support/test_support.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

TEST(WinFoldersTest, AppDataComesFromTheKnownFolderAndTheEnvironment) {
  const auto roaming = user_app_data_dir();
  ASSERT_TRUE(roaming);
  EXPECT_TRUE(roaming->is_absolute());
  EXPECT_EQ(roaming->filename(), "dev.quillon.Quillon");

  {
    ScopedEnv appdata("APPDATA", "C:\\Users\\Zo\xc3\xab\\AppData\\Roaming");
    EXPECT_EQ(path_text(core_data_dir()), "C:\\Users\\Zo\xc3\xab\\AppData\\Roaming\\quillon");
  }
  ScopedEnv unset("APPDATA", std::nullopt);
  EXPECT_EQ(core_data_dir(), fs::path(".quillon-data"));
}

TEST(WinRunValueTest, LaunchAtLoginWritesAndRemovesTheRunValue) {
  const std::wstring key = L"Software\\QuillonTests\\Run";
  const fs::path program = L"C:\\Program Files\\Quillon\\quillon.exe";
  ASSERT_TRUE(set_run_value(key, L"Quillon", program, true));
  EXPECT_EQ(read_run_value(key, L"Quillon"), L"\"C:\\Program Files\\Quillon\\quillon.exe\"");
  ASSERT_TRUE(set_run_value(key, L"Quillon", program, false));
  EXPECT_FALSE(read_run_value(key, L"Quillon"));
  EXPECT_TRUE(set_run_value(key, L"Quillon", program, false));  // already gone

  // The host registers this very program under the user's Run key.
  WinHostOptions options;
  options.app_id = L"dev.quillon.Tests";
  options.run_value_name = L"QuillonTests";
  WinHost host(std::move(options));
  ASSERT_TRUE(host.set_launch_at_login(true));
  EXPECT_EQ(read_run_value(kRunKey, L"QuillonTests"), run_command(current_executable()));
  ASSERT_TRUE(host.set_launch_at_login(false));
  EXPECT_FALSE(read_run_value(kRunKey, L"QuillonTests"));
}

TEST(WinSingleInstanceTest, SecondHolderIsNotFirstAndArgumentsSurviveThePacking) {
  bool first = false;
  const auto one = SingleInstance::acquire(L"dev.quillon.Tests", &first);
  EXPECT_TRUE(first);
  bool second_first = true;
  const auto two = SingleInstance::acquire(L"dev.quillon.Tests", &second_first);
  EXPECT_FALSE(second_first);

  const std::vector<std::string> args = {"--start-minimised", "", "Zo\xc3\xab dir"};
  EXPECT_EQ(unpack_arguments(pack_arguments(args)), args);
  EXPECT_TRUE(unpack_arguments(pack_arguments({})).empty());
}

HttpRequest request(std::string url, HttpHeaders headers = {}) {
  HttpRequest r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

// A loopback server for the WinHTTP client.
class LoopbackServer {
 public:
  LoopbackServer() {
    server_.Get("/ok", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Agent", req.get_header_value("User-Agent"));
      res.set_header("X-Accept", req.get_header_value("Accept"));
      res.set_header("X-Query", req.get_param_value("q"));
      res.set_content("hello \xc3\xa9", "text/plain");
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("{\"error\":\"nope\"}", "application/json");
    });
    server_.Get("/moved",
                [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok"); });
    server_.Get("/loop",
                [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~LoopbackServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(WinHttpTest, GetsStatusHeadersBodyAndFollowsRedirects) {
  LoopbackServer server;
  HttpClient& http = default_http_client();

  auto ok = http.get(request(server.url("/ok"), {{"Accept", "application/json"}}));
  ASSERT_TRUE(ok) << ok.message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "hello \xc3\xa9");
  EXPECT_EQ(ok->header("x-agent"), std::string("quillon/") + kVersion);
  EXPECT_EQ(ok->header("X-ACCEPT"), "application/json");
  EXPECT_EQ(ok->url, server.url("/ok"));

  // The query goes to the server; the fragment does not (it would make the path "/ok#top").
  auto fragment = http.get(request(server.url("/ok?q=1#top")));
  ASSERT_TRUE(fragment) << fragment.message();
  EXPECT_EQ(fragment->status, 200);
  EXPECT_EQ(fragment->header("X-Query"), "1");

  auto agent = http.get(request(server.url("/ok"), {{"User-Agent", "other/2"}}));
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->header("X-Agent"), "other/2");

  auto missing = http.get(request(server.url("/missing")));
  ASSERT_TRUE(missing) << "an error status is still a response";
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "{\"error\":\"nope\"}");

  auto moved = http.get(request(server.url("/moved")));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 200);
  EXPECT_EQ(moved->body, "hello \xc3\xa9");

  HttpRequest stay = request(server.url("/moved"));
  stay.max_redirects = 0;
  auto kept = http.get(stay);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 302);

  EXPECT_FALSE(http.get(request(server.url("/loop"))));
}

TEST(WinHttpTest, FailuresComeBackAsMessages) {
  HttpClient& http = default_http_client();
  int closed_port = 0;
  {
    LoopbackServer gone;
    closed_port = std::stoi(gone.url("").substr(std::string("http://127.0.0.1:").size()));
  }
  HttpRequest refused = request("http://127.0.0.1:" + std::to_string(closed_port) + "/");
  refused.connect_timeout = std::chrono::milliseconds(5000);
  auto r = http.get(refused);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message().rfind("GET " + refused.url + " failed: ", 0), 0u) << r.message();

  auto bad = http.get(request("ftp://127.0.0.1/file"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.message().find("not an http or https address"), std::string::npos);
}

}  // namespace
}  // namespace quillon
