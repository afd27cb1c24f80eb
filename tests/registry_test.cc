#include "quillon/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "support/stand_in_server.h"

namespace quillon {
namespace {

using testing::StandInServer;

// The three registries on one loopback server.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.routes().Get("/downloads/point/last-month/(.+)", [this](const auto& req, auto& res) {
      npm_.answer(req.matches[1].str(), res);
    });
    server_.routes().Get("/api/packages/([^/]+)/recent", [this](const auto& req, auto& res) {
      pypi_.answer(req.matches[1].str(), res);
    });
    server_.routes().Get("/api/v1/crates/(.+)", [this](const auto& req, auto& res) {
      crates_.answer(req.matches[1].str(), res);
    });
    server_.routes().Get("/stall", [this](const auto&, auto& res) {
      // Accepts and then says nothing until the test is over (bounded all the same).
      for (int i = 0; i < 200 && !released_; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      res.set_content("{}", "application/json");
    });
    server_.routes().Get("/hop/(\\d+)", [](const auto& req, auto& res) {
      const int n = std::stoi(req.matches[1].str());
      if (n == 0) {
        res.set_content(R"({"downloads": 9})", "application/json");
      } else {
        res.set_redirect("/hop/" + std::to_string(n - 1));
      }
    });
    server_.start();
    settings_.npm_base = settings_.pypi_base = settings_.crates_base = server_.base_url();
    settings_.overall_timeout = std::chrono::seconds(10);
  }
  void TearDown() override { released_ = true; }

  // One registry's answers by package name, set by the test and read on the server's threads.
  class Answers {
   public:
    void set(const std::string& name, int status, std::string body) {
      std::lock_guard lock(mutex_);
      bodies_[name] = {status, std::move(body)};
    }
    // Answers the body given for `name` with its status, or 404.
    void answer(const std::string& name, httplib::Response& res) const {
      std::lock_guard lock(mutex_);
      const auto it = bodies_.find(name);
      if (it == bodies_.end()) {
        res.status = 404;
        res.set_content(R"({"errors":[{"detail":"Not Found"}]})", "application/json");
        return;
      }
      res.status = it->second.first;
      res.set_content(it->second.second, "application/json");
    }

   private:
    mutable std::mutex mutex_;
    std::map<std::string, std::pair<int, std::string>> bodies_;
  };

  RegistryDownloads fetch(const PackageNames& names) {
    return fetch_registry_downloads(curl_http_client(), settings_, names);
  }

  // Declared before the server, so that they outlive its threads.
  Answers npm_, pypi_, crates_;
  std::atomic<bool> released_{false};
  StandInServer server_;
  RegistrySettings settings_;
};

TEST_F(RegistryTest, ReadsEachRegistrysFigure) {
  npm_.set("left-pad", 200, R"({"downloads": 0, "package": "left-pad"})");
  npm_.set("@scope/pkg", 200, R"({"downloads": 1234})");
  pypi_.set("my-pkg", 200, R"({"data": {"last_day": 5, "last_week": 20, "last_month": 80,
                                        "note": "x", "neg": -4, "frac": 1.5}})");
  pypi_.set("quiet", 200, R"({"data": {"last_day": 0, "last_week": 0}})");
  crates_.set("serde", 200, R"({"crate": {"id": "serde", "downloads": 18446744073709551615}})");

  // 0 is a figure for npm; PyPI adds every integer member of "data" and needs more than 0.
  EXPECT_EQ(fetch({"left-pad", "my-pkg", "serde"}),
            (RegistryDownloads{0, 105, 18446744073709551615u}));
  EXPECT_EQ(fetch({"@scope/pkg", "quiet", std::nullopt}),
            (RegistryDownloads{1234, std::nullopt, std::nullopt}));

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].path, "/downloads/point/last-month/left-pad");
  EXPECT_EQ(requests[1].path, "/api/packages/my-pkg/recent");
  EXPECT_EQ(requests[2].path, "/api/v1/crates/serde");
  EXPECT_EQ(requests[3].path, "/downloads/point/last-month/@scope/pkg");  // slash kept
  for (const auto& r : requests) EXPECT_EQ(r.headers.find("Accept")->second, "application/json");
  EXPECT_EQ(requests[2].headers.find("User-Agent")->second, settings_.crates_user_agent);
  EXPECT_EQ(requests[0].headers.find("User-Agent")->second.rfind("quillon/", 0), 0u);
}

TEST_F(RegistryTest, FailuresLeaveOnlyThatCountAbsent) {
  npm_.set("a", 200, R"({"downloads": 3})");
  pypi_.set("b", 200, R"({"data": {"last_month": 7}})");
  // crates.io does not know "c": 404.
  EXPECT_EQ(fetch({"a", "b", "c"}), (RegistryDownloads{3, 7, std::nullopt}));

  npm_.set("broken", 200, "not json");
  npm_.set("error", 500, R"({"downloads": 3})");
  npm_.set("odd", 200, R"({"downloads": -1})");
  pypi_.set("nodata", 200, R"({"data": []})");
  crates_.set("flat", 200, R"({"downloads": 5})");
  for (const char* npm : {"broken", "error", "odd"}) {
    SCOPED_TRACE(npm);
    EXPECT_EQ(fetch({npm, "nodata", "flat"}), RegistryDownloads{});
  }
}

TEST_F(RegistryTest, AsksNothingForAbsentOrInvalidNames) {
  EXPECT_EQ(fetch({}), RegistryDownloads{});
  // Names from a repository's files must not be able to change what is requested.
  EXPECT_EQ(fetch({"../../downloads", "x/../../y", "a?b"}), RegistryDownloads{});
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(RegistryTest, FollowsUpToFiveRedirects) {
  settings_.npm_base = server_.base_url() + "/hop/5#";
  EXPECT_EQ(fetch({"x", std::nullopt, std::nullopt}).npm, 9u);
  settings_.npm_base = server_.base_url() + "/hop/6#";
  EXPECT_EQ(fetch({"x", std::nullopt, std::nullopt}).npm, std::nullopt);
}

TEST_F(RegistryTest, AStalledServerEndsWithinTheOverallLimit) {
  settings_.overall_timeout = std::chrono::milliseconds(500);
  settings_.npm_base = server_.base_url() + "/stall#";
  pypi_.set("b", 200, R"({"data": {"last_month": 7}})");
  crates_.set("c", 200, R"({"crate": {"downloads": 2}})");
  // The stalled npm request gives up; the other registries are still asked.
  EXPECT_EQ(fetch({"a", "b", "c"}), (RegistryDownloads{std::nullopt, 7, 2}));
}

TEST(RegistryNameTest, AcceptsOnlyNamesValidForTheirRegistry) {
  const struct {
    const char* name;
    bool npm, pypi, crate;
  } cases[] = {
      {"left-pad", true, true, true},      {"my_pkg.core", true, true, true},
      {"@scope/pkg", true, false, false},  {"JSONStream", true, true, true},
      {"pkg-", true, false, true},         {"@scope", false, false, false},
      {"@scope/a/b", false, false, false}, {"@/pkg", false, false, false},
      {"a/b", false, false, false},        {"..", false, false, false},
      {".hidden", false, false, false},    {"_private", false, false, false},
      {"a%2fb", false, false, false},      {"a?b", false, false, false},
      {"a#b", false, false, false},        {"a b", false, false, false},
      {"", false, false, false},           {"caf\xC3\xA9", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_npm_name(c.name), c.npm);
    EXPECT_EQ(is_valid_pypi_name(c.name), c.pypi);
    EXPECT_EQ(is_valid_crate_name(c.name), c.crate);
  }
  EXPECT_TRUE(is_valid_npm_name(std::string(214, 'a')));
  EXPECT_FALSE(is_valid_npm_name(std::string(215, 'a')));
}

}  // namespace
}  // namespace quillon
