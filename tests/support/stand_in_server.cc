/*
 * Runs a local HTTP or HTTPS server on a background thread and, on top of it, imitates the parts
 * of the GitHub REST and GraphQL interfaces that the tests need. A test places documents, errors,
 * rate limits and star histories, calls start(), and then points gh at the server through
 * environment variables. Handlers run on the server's threads while the test may still add data,
 * so the placed data and the recorded requests are guarded by mutexes. GraphQL answers are worked
 * out from the same documents that REST requests get, so both views of a repository agree.
 */
#include "support/stand_in_server.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>

#include "quillon/process.h"
#include "quillon/text.h"

namespace quillon::testing {

namespace fs = std::filesystem;

namespace {

// point_gh_here hands this to gh, and the user route expects it back in the Authorization header.
constexpr const char* kToken = "stand-in-token";

}  // namespace

// Turns each three bytes into four characters of six bits, filling a short last group with zero
// bits and '='. The single byte "A" (0x41) makes the group 0x410000 and so "QQ==".
std::string base64(std::string_view bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      // Without the cast, a byte of 0x80 or above could be sign-extended and overwrite the bits
      // already gathered.
      group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      // A group of n bytes needs n + 1 characters; the places after them are padding.
      out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
    }
  }
  return out;
}

StandInServer::StandInServer() : server_(std::make_unique<httplib::Server>()) {}

StandInServer::StandInServer(const fs::path& certificate, const fs::path& key)
    : server_(std::make_unique<httplib::SSLServer>(certificate.c_str(), key.c_str())),
      https_(true) {
  // A failed certificate is recorded as a test failure here because gtest's ASSERT macros cannot
  // be used in a constructor.
  if (!server_->is_valid()) ADD_FAILURE() << "the stand-in HTTPS server has no usable certificate";
}

// Destroying a std::thread that is still joinable ends the program, so the thread is joined first.
StandInServer::~StandInServer() { stop(); }

void StandInServer::start() {
  // Idle connections are given up after one second, which keeps stop() from waiting long on a
  // client that holds one open.
  server_->set_keep_alive_timeout(1);
  // This runs before routing, so requests that no route matches are recorded too. The lock ends
  // before the delay, so slow requests neither hold up one another nor block requests().
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(SeenRequest{req.method, req.path, req.params, req.headers});
    }
    if (const std::int64_t latency = latency_ms_.load(); latency > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(latency));
    }
    // Unhandled passes the request on to the routes.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // The system picks a free port. Binding here and not on the thread means that the port is known,
  // and a failure seen, before anything listens.
  port_ = server_->bind_to_any_port("127.0.0.1");
  ASSERT_GT(port_, 0) << "could not bind 127.0.0.1";
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The socket already accepts connections; wait (bounded) until the loop serves them, so
  // that stop() cannot come before it.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The wait above gives up after 500 rounds of 10 ms, about five seconds.
  ASSERT_TRUE(server_->is_running());
}

void StandInServer::stop() {
  // Not joinable means never started or already stopped, so a second call, such as the one from
  // the destructor, does nothing.
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

std::string StandInServer::base_url() const {
  return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<SeenRequest> StandInServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Makes a self-signed certificate valid for one day, with the loopback address as an alternative
// name because clients check the address there. The key is left without a passphrase so that the
// server can load it unattended. The paths are returned even when openssl fails; that failure has
// then already been recorded.
std::pair<fs::path, fs::path> make_loopback_certificate(const fs::path& dir) {
  const fs::path cert = dir / "cert.pem";
  const fs::path key = dir / "key.pem";
  const ProcessResult made = real_process_runner().run(ProcessRequest{
      "openssl",
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", key.string(), "-out", cert.string(), "-days", "1", "-subj", "/CN=127.0.0.1",
       "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"},
      {}});
  if (made.start_failure || !made.status.success()) {
    ADD_FAILURE() << "openssl could not make a certificate: " << made.err;
  }
  return {cert, key};
}

// Sets up the fixed routes but does not listen yet. Handlers are tried in the order of
// registration, so these come before the ones added by a test and the catch-all added in start().
StandInGitHub::StandInGitHub() {
  const auto [cert, key] = make_loopback_certificate(dir_.path());
  server_ = std::make_unique<StandInServer>(cert, key);
  httplib::Server& routes = server_->routes();

  // gh sends its token to an enterprise host on every request; anything else is refused.
  routes.Get("/api/v3/user", [this](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != std::string("token ") + kToken) {
      res.status = 401;
      res.set_content(R"({"message":"Bad credentials"})", "application/json");
      return;
    }
    // The login is read at each request, so a value set after construction is used. No lock covers
    // it, so it has to be set before requests arrive.
    res.set_content(Json{{"login", login}, {"id", 1}}.dump(), "application/json");
  });
  routes.Post("/api/graphql", [this](const httplib::Request& req, httplib::Response& res) {
    // With false as the last argument, bad JSON gives a discarded value instead of an exception.
    // The query is then empty and ends at the 400 below.
    const Json body = Json::parse(req.body, nullptr, false);
    const std::string query = body.is_object() ? body.value("query", "") : "";
    // Queries are told apart by pieces of their text. This one asks which fields the Repository
    // type has.
    if (query.find("__type(name: \"Repository\")") != std::string::npos) {
      Json fields = Json::array();
      for (const char* f :
           {"id", "name", "nameWithOwner", "owner", "stargazerCount", "updatedAt", "isPrivate",
            "visibility", "description", "url", "isFork", "isArchived"}) {
        fields.push_back(Json{{"name", f}});
      }
      res.set_content(Json{{"data", {{"Repository", {{"fields", fields}}}}}}.dump(),
                      "application/json");
      return;
    }
    if (query.find("RepositoryList") != std::string::npos) {
      const Json variables = body.value("variables", Json::object());
      {
        std::lock_guard lock(mutex_);
        // Recorded before the owner is looked up, so a query for an unknown owner is seen as well.
        list_variables_.push_back(variables);
      }
      const std::string privacy = variables.value("privacy", "");
      // An owner's login picks its own list; without one the query is the viewer's.
      const std::string owner_login =
          variables.contains("owner") ? variables.value("owner", "") : login;
      const Json* listed = &repositories;
      if (variables.contains("owner")) {
        const auto it = owner_repositories.find(owner_login);
        if (it == owner_repositories.end()) {
          // An unknown owner gets status 200 with null data and an error entry, the way GraphQL
          // reports a name it cannot resolve.
          res.set_content(
              Json{{"data", {{"repositoryOwner", nullptr}}},
                   {"errors", Json::array({{{"type", "NOT_FOUND"},
                                            {"message",
                                             "Could not resolve to a RepositoryOwner with the "
                                             "login of '" +
                                                 owner_login + "'."}}})}}
                  .dump(),
              "application/json");
          return;
        }
        listed = &it->second;
      }
      Json matching = Json::array();
      for (const Json& repo : *listed) {
        const bool is_private = repo.value("isPrivate", false);
        // Any other privacy value, including none, keeps both kinds. Filtering comes before
        // paging, so totalCount and the cursors count only matching repositories.
        if ((privacy == "PUBLIC" && is_private) || (privacy == "PRIVATE" && !is_private)) continue;
        matching.push_back(repo);
      }
      // Pages as GitHub does: `perPage` nodes (at most 100) after the cursor.
      const std::size_t per_page =
          std::min<std::size_t>(100, variables.value("perPage", std::size_t{100}));
      // A cursor is the index of the next node, written as text. With 250 matches and 100 a page,
      // the first answer ends with cursor "100", the second with "200", and the third holds 50
      // nodes, no next page and a null cursor.
      std::size_t first = 0;
      if (const auto cursor = variables.find("endCursor");
          cursor != variables.end() && cursor->is_string()) {
        first = std::stoul(cursor->get<std::string>());
      }
      Json nodes = Json::array();
      for (std::size_t i = first; i < matching.size() && i < first + per_page; ++i) {
        nodes.push_back(matching[i]);
      }
      const std::size_t after = first + nodes.size();
      const bool more = after < matching.size();
      const Json owner = {{"login", owner_login},
                          {"repositories",
                           {{"nodes", nodes},
                            {"totalCount", matching.size()},
                            {"pageInfo",
                             {{"hasNextPage", more},
                              {"endCursor", more ? Json(std::to_string(after)) : Json()}}}}}};
      res.set_content(Json{{"data", {{"repositoryOwner", owner}}}}.dump(), "application/json");
      return;
    }
    if (query.find(": repository(owner: $") != std::string::npos) {
      const Json variables = body.value("variables", Json::object());
      // Held until the answer is built, because repository_query_answer and all_releases read the
      // documents without locking.
      std::lock_guard lock(mutex_);
      query_variables_.push_back(variables);
      res.set_content(repository_query_answer(query, variables).dump(), "application/json");
      return;
    }
    // A query of no known shape is refused, so that a change in what is sent shows up as a
    // failure.
    res.status = 400;
    res.set_content(R"({"errors":[{"message":"unexpected query"}]})", "application/json");
  });
}

// Stopping first ends the handlers before the members they reach through this are destroyed.
StandInGitHub::~StandInGitHub() { server_->stop(); }

// Joins the placed release pages of a repository into one list. Absent means that nothing was
// placed or that a page is an error or not an array; an empty list means a repository without
// releases. The caller holds the lock.
std::optional<Json> StandInGitHub::all_releases(const std::string& repo) const {
  const auto doc = documents_.find("/repos/" + repo + "/releases");
  if (doc == documents_.end()) return std::nullopt;
  Json all = Json::array();
  // Unpaged, or page 1 and the pages its links lead to (bounded: a loop of links ends).
  int page = doc->second.count(0) ? 0 : 1;
  for (int hops = 0; hops < 100 && doc->second.count(page); ++hops) {
    const Document& d = doc->second.at(page);
    if (d.status != 200 || !d.body.is_array()) return std::nullopt;
    all.insert(all.end(), d.body.begin(), d.body.end());
    // A page without a next link ends the list. The loop also ends, without an error, when a link
    // leads to a page that was not placed.
    if (d.next_page <= 0) break;
    page = d.next_page;
  }
  return all;
}

// Builds the answer to a query that asks for several repositories under aliases, each with its
// releases and some files. Repositories that cannot be resolved get null and an error entry, while
// the others are still answered. The caller holds the lock.
Json StandInGitHub::repository_query_answer(const std::string& query, const Json& variables) const {
  // Only the shapes collection sends: page sizes and file paths are read from the query.
  std::smatch m;
  // These stay zero when the query does not ask for the field; the node lists are then empty while
  // the total counts remain.
  std::size_t releases_first = 0, assets_first = 0;
  if (std::regex_search(query, m, std::regex(R"(releases\(first: (\d+))"))) {
    releases_first = std::stoul(m[1]);
  }
  if (std::regex_search(query, m, std::regex(R"(releaseAssets\(first: (\d+))"))) {
    assets_first = std::stoul(m[1]);
  }
  std::vector<std::pair<std::string, std::string>> files;  // alias, path
  // The raw string needs its own delimiter because the pattern itself contains a parenthesis
  // followed by a quote. The files found here are applied to every repository in the query.
  const std::regex object_field(R"re((\w+): object\(expression: "HEAD:([^"]+)"\))re");
  for (auto it = std::sregex_iterator(query.begin(), query.end(), object_field);
       it != std::sregex_iterator(); ++it) {
    files.emplace_back((*it)[1], (*it)[2]);
  }

  Json data = Json::object();
  Json errors = Json::array();
  // Owner and name are variables in the query. For example, r0: repository(owner: $o0, name: $n0)
  // with the values octo and tool gives octo/tool, answered under r0.
  const std::regex repository_field(R"((\w+): repository\(owner: \$(\w+), name: \$(\w+)\))");
  for (auto it = std::sregex_iterator(query.begin(), query.end(), repository_field);
       it != std::sregex_iterator(); ++it) {
    const std::string alias = (*it)[1];
    const std::string repo =
        variables.value((*it)[2].str(), "") + "/" + variables.value((*it)[3].str(), "");
    bool listed = false;
    for (const Json& r : repositories) listed |= r.value("nameWithOwner", "") == repo;
    const std::optional<Json> releases = all_releases(repo);
    // A repository exists if it is in the viewer's list or has readable releases placed; either
    // one is enough.
    if (!listed && !releases) {
      data[alias] = nullptr;
      errors.push_back(
          Json{{"type", "NOT_FOUND"},
               {"path", Json::array({alias})},
               {"message", "Could not resolve to a Repository with the name '" + repo + "'."}});
      continue;
    }
    Json nodes = Json::array();
    const Json all = releases.value_or(Json::array());
    for (std::size_t i = 0; i < all.size() && i < releases_first; ++i) {
      const Json& r = all[i];
      const Json assets = r.value("assets", Json::array());
      Json asset_nodes = Json::array();
      for (std::size_t a = 0; a < assets.size() && a < assets_first; ++a) {
        asset_nodes.push_back(Json{{"downloadCount", assets[a].value("download_count", Json(0))}});
      }
      // Translates REST field names into the GraphQL ones. The nodes are cut to the requested
      // size, but totalCount keeps the full number, so a caller can tell that something was left
      // out.
      nodes.push_back(Json{
          {"tagName", r.value("tag_name", Json())},
          {"name", r.value("name", Json())},
          {"publishedAt", r.value("published_at", Json())},
          {"isDraft", r.value("draft", false)},
          {"isPrerelease", r.value("prerelease", false)},
          {"url", r.value("html_url", Json())},
          {"releaseAssets", {{"totalCount", assets.size()}, {"nodes", std::move(asset_nodes)}}}});
    }
    Json answer = {{"releases", {{"totalCount", all.size()}, {"nodes", std::move(nodes)}}}};
    for (const auto& [file_alias, path] : files) {
      const auto doc = documents_.find("/repos/" + repo + "/contents/" + path);
      // Only an unpaged document, stored under page 0, counts as a file.
      if (doc == documents_.end() || !doc->second.count(0)) {
        answer[file_alias] = nullptr;
        continue;
      }
      const Json& body = doc->second.at(0).body;
      if (!body.contains("content")) {  // a folder: not a blob
        answer[file_alias] = Json::object();
        continue;
      }
      std::string encoded = body.value("content", "");
      // The content is stored in lines, as add_file writes it, and the line breaks are removed
      // before decoding.
      std::erase(encoded, '\n');
      const std::optional<std::string> bytes = decode_base64(encoded);
      if (!bytes || !is_valid_utf8(*bytes)) {
        answer[file_alias] = Json{{"text", nullptr}, {"isTruncated", false}};  // binary
        continue;
      }
      // Content of exactly the limit is sent whole; one byte more is cut and marked as truncated.
      const bool cut = bytes->size() > blob_text_limit;
      answer[file_alias] =
          Json{{"text", cut ? bytes->substr(0, blob_text_limit) : *bytes}, {"isTruncated", cut}};
    }
    data[alias] = std::move(answer);
  }
  Json document = {{"data", std::move(data)}};
  // The errors key is added only when there is something in it.
  if (!errors.empty()) document["errors"] = std::move(errors);
  return document;
}

// Page 0 stands for an unpaged document, which is served whatever page is asked for. Pages from 1
// up are served by number, and a next_page above 0 becomes a link to that page. Placing the same
// path and page again replaces the earlier document.
void StandInGitHub::add_json(const std::string& path, Json body, int page, int next_page) {
  std::lock_guard lock(mutex_);
  documents_[path][page] = Document{std::move(body), next_page};
}

void StandInGitHub::add_error(const std::string& path, int status, const std::string& message,
                              int page) {
  std::lock_guard lock(mutex_);
  documents_[path][page] = Document{
      Json{{"message", message}, {"documentation_url", "https://docs.github.com/rest"}}, 0, status};
}

void StandInGitHub::add_file(const std::string& repo, const std::string& path,
                             const std::string& content) {
  std::string encoded = base64(content);
  std::string lines;
  // Wraps the text at 60 characters. For instance, 100 bytes encode to 136 characters and make
  // lines of 60, 60 and 16.
  for (std::size_t i = 0; i < encoded.size(); i += 60) lines += encoded.substr(i, 60) + "\n";
  add_json("/repos/" + repo + "/contents/" + path,
           Json{{"name", path}, {"path", path}, {"encoding", "base64"}, {"content", lines}});
}

// The next `times` requests for the path are refused, and later ones reach the documents. Calling
// this again resets the count of refusals too.
void StandInGitHub::add_secondary_limit(const std::string& path, int times, int status) {
  std::lock_guard lock(mutex_);
  limits_[path] = Limit{times, status, 0};
}

int StandInGitHub::secondary_limit_refusals(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto it = limits_.find(path);
  return it == limits_.end() ? 0 : it->second.refused;
}

void StandInGitHub::add_star_history(const std::string& repo, int id, Json weeks) {
  // Both keys share one history, as the page links name the repository by its id. It is const, so
  // a handler can go on reading it after the lock is released.
  auto history = std::make_shared<const StarHistoryWeeks>(StarHistoryWeeks{id, std::move(weeks)});
  std::lock_guard lock(mutex_);
  star_histories_["repos/" + repo] = history;
  star_histories_["repositories/" + std::to_string(id)] = history;
}

// Adds the star history route, then the catch-all, and only then starts the server. The order
// matters: the catch-all pattern also matches history paths and would answer them first.
void StandInGitHub::start() {
  // Repositories without a star history placed fall through to the documents, so that
  // add_error can refuse one.
  server_->routes().Get(
      R"(/api/v3/(repos/[^/]+/[^/]+|repositories/\d+)/stargazers/history)",
      [this](const httplib::Request& req, httplib::Response& res) {
        constexpr std::size_t kWeeksPerPage = 30;
        constexpr std::size_t kMaxPages = 100;
        std::shared_ptr<const StarHistoryWeeks> history;
        std::optional<Document> refusal;
        {
          std::lock_guard lock(mutex_);
          const std::string key = req.matches[1].str();
          if (const auto it = star_histories_.find(key); it != star_histories_.end()) {
            history = it->second;
          } else if (const auto doc = documents_.find("/" + key + "/stargazers/history");
                     doc != documents_.end() && doc->second.count(0)) {
            refusal = doc->second.at(0);
          }
        }
        // A placed history is served only to requests with this API version header; without it the
        // answer is 404. A refusal placed with add_error keeps its own status.
        if (!history || req.get_header_value("X-GitHub-Api-Version") != "2026-03-10") {
          res.status = refusal ? refusal->status : 404;
          res.set_content(
              refusal ? refusal->body.dump() : R"({"message":"Not Found","documentation_url":"x"})",
              "application/json");
          return;
        }
        // Text that is not a number becomes 0 and is raised to 1. Page 0 would otherwise make the
        // unsigned page - 1 below wrap around.
        const std::size_t page =
            std::max(1, req.has_param("page") ? std::atoi(req.get_param_value("page").c_str()) : 1);
        const std::size_t weeks = history->weeks.size();
        // Rounds up, so 65 weeks make (65 + 29) / 30 = 3 pages, the last with five weeks. An empty
        // history still has one page, and nothing past page 100 is served.
        const std::size_t pages = std::min<std::size_t>(
            kMaxPages, std::max<std::size_t>(1, (weeks + kWeeksPerPage - 1) / kWeeksPerPage));
        Json body = Json::array();
        // A page beyond the last one gives an empty array, not an error.
        for (std::size_t i = (page - 1) * kWeeksPerPage;
             page <= pages && i < std::min(weeks, page * kWeeksPerPage); ++i) {
          body.push_back(history->weeks[i]);
        }
        if (page < pages) {
          // The links use the numeric id, so a client that follows them comes back through the
          // second key set by add_star_history.
          const std::string base = server_->base_url() + "/api/v3/repositories/" +
                                   std::to_string(history->id) +
                                   "/stargazers/history?per_page=30&page=";
          res.set_header("Link", "<" + base + std::to_string(page + 1) + ">; rel=\"next\", <" +
                                     base + std::to_string(pages) + ">; rel=\"last\"");
        }
        res.set_content(body.dump(), "application/json");
      });
  // Registered last so that routes added by a test come first.
  server_->routes().Get(
      R"(/api/v3/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string path = "/" + req.matches[1].str();
        // A copy, taken under the lock: the test may add documents while requests arrive.
        std::optional<Document> found;
        {
          std::lock_guard lock(mutex_);
          // Refusals come before the documents. With a count of 2, the first two requests are
          // refused and the third is answered normally.
          if (auto limit = limits_.find(path); limit != limits_.end() && limit->second.left > 0) {
            --limit->second.left;
            ++limit->second.refused;
            res.status = limit->second.status;
            res.set_header("Retry-After", "1");
            res.set_content(
                Json{{"message",
                      "You have exceeded a secondary rate limit. Please wait a few minutes before "
                      "you try again. If you reach out to GitHub Support for help, please include "
                      "the request ID 0000:1111:2222."},
                     {"documentation_url",
                      "https://docs.github.com/rest/overview/"
                      "resources-in-the-rest-api#secondary-rate-limits"}}
                    .dump(),
                "application/json");
            return;
          }
          const auto doc = documents_.find(path);
          int page = 0;
          // An unpaged document ignores the page parameter; otherwise a missing parameter means
          // page 1.
          if (doc != documents_.end() && !doc->second.count(0)) {
            page = req.has_param("page") ? std::atoi(req.get_param_value("page").c_str()) : 1;
          }
          if (doc != documents_.end() && doc->second.count(page)) found = doc->second.at(page);
        }
        if (!found) {
          res.status = 404;
          res.set_content(
              R"({"message":"Not Found","documentation_url":"https://docs.github.com/rest"})",
              "application/json");
          return;
        }
        // The names bind to the members of Document in their declared order: body, next page,
        // status.
        const auto& [body, next, status] = *found;
        res.status = status;
        if (next > 0) {
          res.set_header("Link", "<" + server_->base_url() + "/api/v3" + path +
                                     "?page=" + std::to_string(next) + ">; rel=\"next\"");
        }
        res.set_content(body.dump(), "application/json");
      });
  // All routes are in place before the first request can arrive.
  server_->start();
}

// Call this after start(), since the port is known only then, and before gh is run, since child
// processes inherit the environment as it stands when they start.
void StandInGitHub::point_gh_here() {
  fs::create_directories(dir_ / "config");
  fs::create_directories(dir_ / "tmp");
  // The host and token direct gh to this server, the certificate file lets it accept the
  // self-signed certificate, and the separate configuration and temporary folders keep the user's
  // own gh setup out of the test.
  const std::pair<const char*, std::string> settings[] = {
      {"GH_HOST", "127.0.0.1:" + std::to_string(server_->port())},
      {"GH_ENTERPRISE_TOKEN", kToken},
      {"SSL_CERT_FILE", (dir_ / "cert.pem").string()},
      {"GH_CONFIG_DIR", (dir_ / "config").string()},
      {"TMPDIR", (dir_ / "tmp").string()},
      {"GH_NO_UPDATE_NOTIFIER", "1"},
  };
  // The settings are held in env_, so they last beyond this call.
  for (const auto& [name, value] : settings)
    env_.push_back(std::make_unique<ScopedEnv>(name, value));
}

std::vector<Json> StandInGitHub::repository_list_variables() const {
  std::lock_guard lock(mutex_);
  return list_variables_;
}

std::vector<Json> StandInGitHub::repository_query_variables() const {
  std::lock_guard lock(mutex_);
  return query_variables_;
}

}  // namespace quillon::testing
