#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quillon/json_text.h"
#include "support/test_support.h"

namespace quillon::testing {

// One request as it reached a stand-in server.
struct SeenRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> params;  // query parameters
  httplib::Headers headers;
};

// A loopback HTTP or HTTPS server for tests. Add routes through routes() before start();
// the destructor stops it and waits for its threads, so a handler that waits must be
// released first.
class StandInServer {
 public:
  // Plain HTTP.
  StandInServer();
  // HTTPS with the given PEM certificate and key files.
  StandInServer(const std::filesystem::path& certificate, const std::filesystem::path& key);
  ~StandInServer();
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  httplib::Server& routes() { return *server_; }
  // Binds 127.0.0.1 on a free port and serves from a thread of its own.
  void start();
  void stop();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://…".
  std::string base_url() const;
  // Every request that arrived so far, in arrival order.
  std::vector<SeenRequest> requests() const;
  // Each request is answered this much later (0 at first), as a distant server would; may be
  // changed while the server runs.
  void set_latency(std::chrono::milliseconds latency) { latency_ms_.store(latency.count()); }

 private:
  std::unique_ptr<httplib::Server> server_;
  bool https_ = false;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> requests_;
  std::atomic<std::int64_t> latency_ms_{0};
};

// Standard base64 with "=" padding, in one line.
std::string base64(std::string_view bytes);

// A throwaway self-signed certificate for 127.0.0.1 and localhost made with openssl in `dir`: the
// certificate and key files.
std::pair<std::filesystem::path, std::filesystem::path> make_loopback_certificate(
    const std::filesystem::path& dir);

// The GitHub API as gh sees an enterprise host: REST under /api/v3 and GraphQL at
// /api/graphql, over HTTPS on 127.0.0.1. It answers `api user`, `repo list` (the schema
// probe and the RepositoryList query), any JSON document placed with add_json (paged or
// not), and GraphQL queries of aliased `repository(owner: $o, name: $n)` fields asking for
// releases with their assets and for `object(expression: "HEAD:path")` blobs, answered from
// the same documents as REST (the release pages and add_file's files). More routes can be
// added through server().routes() before start().
class StandInGitHub {
 public:
  StandInGitHub();
  ~StandInGitHub();

  std::string login = "octo";
  // Repository nodes for the RepositoryList query ({"nameWithOwner", "stargazerCount", …}):
  // the viewer's, and those of each other login a query names as its owner (an unknown
  // login is answered GitHub's NOT_FOUND error). Lists are answered in pages of the query's
  // perPage, linked by cursors.
  Json repositories = Json::array();
  std::map<std::string, Json> owner_repositories;

  // GET `path` (under /api/v3, e.g. "/repos/o/r/releases") answers `body`. With `page` > 0
  // it answers only that "page" query parameter (a request without one asks for page 1);
  // with `next_page` > 0 the answer links to that page with a Link header, as GitHub pages.
  void add_json(const std::string& path, Json body, int page = 0, int next_page = 0);
  // GET `path` (the same page rule as add_json) is refused with HTTP `status` and GitHub's
  // error body carrying `message`.
  void add_error(const std::string& path, int status, const std::string& message, int page = 0);
  // GET /api/v3/repos/{repo}/contents/{path} answers the file as GitHub does: base64 in
  // lines of 60 characters.
  void add_file(const std::string& repo, const std::string& path, const std::string& content);

  // The next `times` GETs of `path` (under /api/v3) are refused as GitHub refuses a client
  // that went too fast: HTTP `status` (403 or 429) with a Retry-After header and the
  // secondary rate limit message. Later GETs are answered as before.
  void add_secondary_limit(const std::string& path, int times, int status = 403);
  // How many GETs of `path` the secondary limit refused so far.
  int secondary_limit_refusals(const std::string& path) const;

  // GitHub's star history of `repo` (its repository id `id`): `weeks`, newest first, as
  // GET /repos/{repo}/stargazers/history answers them, 30 a page whatever per_page asks,
  // the Link header of each page pointing to the next in the /repositories/{id}/… form,
  // 100 pages at most. Without the API version header it answers 404, as a host without
  // star history does.
  void add_star_history(const std::string& repo, int id, Json weeks);

  StandInServer& server() { return *server_; }
  void start();
  // Points the gh children of this process here: GH_HOST, GH_ENTERPRISE_TOKEN,
  // SSL_CERT_FILE, and an empty GH_CONFIG_DIR and TMPDIR of this object's own.
  void point_gh_here();
  // The variables of every RepositoryList query so far.
  std::vector<Json> repository_list_variables() const;
  // The variables of every GraphQL repository query so far.
  std::vector<Json> repository_query_variables() const;

  // Blob texts longer than this many bytes are answered cut short, marked isTruncated.
  std::size_t blob_text_limit = 512 * 1024;

 private:
  TempDir dir_;
  std::unique_ptr<StandInServer> server_;
  struct Document {
    Json body;
    int next_page = 0;
    int status = 200;
  };
  std::map<std::string, std::map<int, Document>> documents_;  // under mutex_
  struct Limit {
    int left = 0;
    int status = 403;
    int refused = 0;
  };
  std::map<std::string, Limit> limits_;  // under mutex_

  struct StarHistoryWeeks {
    int id = 0;
    Json weeks;
  };
  // By "repos/{repo}" and by "repositories/{id}"; under mutex_.
  std::map<std::string, std::shared_ptr<const StarHistoryWeeks>> star_histories_;
  mutable std::mutex mutex_;
  std::vector<Json> list_variables_;
  std::vector<Json> query_variables_;
  // The answer to a GraphQL query of repository fields, from the documents (under mutex_).
  Json repository_query_answer(const std::string& query, const Json& variables) const;
  // Every release of `repo` across its REST pages, in listing order (under mutex_).
  std::optional<Json> all_releases(const std::string& repo) const;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace quillon::testing
