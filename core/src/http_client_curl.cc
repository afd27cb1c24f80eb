#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "quillon/http_client.h"
#include "quillon/process.h"
#include "quillon/text.h"
#include "quillon/version.h"

namespace quillon {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

using Clock = std::chrono::steady_clock;

struct Exchange {
  const HttpRequest* request = nullptr;
  HttpResponse response;
  // Why a callback ended the transfer; curl's own words say only that it was aborted.
  std::string abort_reason;
  curl_off_t received = 0;
  Clock::time_point last_byte = Clock::now();

  bool cancelled() {
    if (request->cancel == nullptr || !request->cancel->load()) return false;
    abort_reason = "cancelled";
    return true;
  }
};

std::string duration_text(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
  return std::to_string(ms.count()) + " ms";
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t bytes = size * count;
  if (exchange->cancelled()) return 0;
  const std::uint64_t limit = exchange->request->max_body_bytes;
  if (limit > 0 && exchange->response.body.size() + bytes > limit) {
    exchange->abort_reason =
        "the answer is longer than its limit of " + std::to_string(limit) + " bytes";
    return 0;  // curl ends the transfer with a write error
  }
  exchange->response.body.append(data, bytes);
  return bytes;
}

// Called several times a second while bytes arrive and about once a second while none do:
// the place for the cancel flag and the stall limit.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* exchange = static_cast<Exchange*>(user);
  if (exchange->cancelled()) return 1;
  const Clock::time_point now = Clock::now();
  if (received != exchange->received) {
    exchange->received = received;
    exchange->last_byte = now;
    return 0;
  }
  const std::chrono::milliseconds stall = exchange->request->stall_timeout;
  if (stall.count() > 0 && now - exchange->last_byte >= stall) {
    exchange->abort_reason = "no data arrived for " + duration_text(stall);
    return 1;
  }
  return 0;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  // Every response of a redirect chain starts with its status line; keep only the last.
  if (line.substr(0, 5) == "HTTP/") {
    exchange->response.headers.clear();
    exchange->response.status_line = std::string(trim(line));
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    exchange->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                            std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

// How a handle is set up beyond the request's own wishes.
struct HandleUse {
  bool keep_alive = false;  // HTTP/1.1 and gzip, for a client that keeps its connections
  // Certificates to trust instead of the system's (verification stays on); empty: the
  // system's.
  std::string ca_file;
  std::string ca_dir;
};

// One GET on `curl`, whose options are set afresh; what the handle remembers of earlier
// transfers (open connections, TLS sessions) stays.
Result<HttpResponse> perform(CURL* curl, const HttpRequest& request, HandleUse use) {
  Exchange exchange;
  exchange.request = &request;
  char error_text[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  bool has_agent = false;
  for (const auto& [name, value] : request.headers) {
    has_agent = has_agent || same_name(name, "User-Agent");
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (!has_agent) curl_easy_setopt(curl, CURLOPT_USERAGENT, "quillon/" QUILLON_VERSION);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.overall_timeout.count()));
  // Signals cannot interrupt a lookup on a worker thread; this keeps time-outs safe there.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &exchange);
  if (use.keep_alive) {
    // One request at a time per handle, each on a connection the handle keeps.
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  }
  if (!use.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, use.ca_file.c_str());
  if (!use.ca_dir.empty()) curl_easy_setopt(curl, CURLOPT_CAPATH, use.ca_dir.c_str());

  const CURLcode code = curl_easy_perform(curl);
  Result<HttpResponse> result = Error{};
  if (code != CURLE_OK) {
    std::string message = !exchange.abort_reason.empty() ? exchange.abort_reason
                          : error_text[0] != '\0'        ? error_text
                                                         : curl_easy_strerror(code);
    result = Error{"GET " + request.url + " failed: " + message};
  } else {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &exchange.response.status);
    char* final_url = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &final_url);
    exchange.response.url = final_url != nullptr ? final_url : request.url;
    result = std::move(exchange.response);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  return result;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient() { global_init(); }

  Result<HttpResponse> get(const HttpRequest& request) override {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return Error{"could not start an HTTP request"};
    Result<HttpResponse> result = perform(curl, request, HandleUse{});
    curl_easy_cleanup(curl);
    return result;
  }
};

// Handles lent out one request at a time and kept afterwards, each with the connections it
// opened; the handles share looked-up addresses and TLS sessions (libcurl does not support
// sharing the connections themselves between threads).
class KeepAliveCurlClient final : public HttpClient {
 public:
  KeepAliveCurlClient() {
    global_init();
    share_ = curl_share_init();
    if (share_ != nullptr) {
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock);
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }
  ~KeepAliveCurlClient() override {
    for (CURL* curl : idle_) curl_easy_cleanup(curl);
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  KeepAliveCurlClient(const KeepAliveCurlClient&) = delete;
  KeepAliveCurlClient& operator=(const KeepAliveCurlClient&) = delete;

  Result<HttpResponse> get(const HttpRequest& request) override {
    CURL* curl = borrow();
    if (curl == nullptr) return Error{"could not start an HTTP request"};
    // The certificates gh trusts: Go reads these two variables in place of the system's
    // certificate places, and this client speaks for gh.
    HandleUse use;
    use.keep_alive = true;
    use.ca_file = environment_variable("SSL_CERT_FILE").value_or("");
    use.ca_dir = environment_variable("SSL_CERT_DIR").value_or("");
    Result<HttpResponse> result = perform(curl, request, use);
    give_back(curl);
    return result;
  }

 private:
  CURL* borrow() {
    {
      std::lock_guard guard(mutex_);
      if (!idle_.empty()) {
        CURL* curl = idle_.back();
        idle_.pop_back();
        curl_easy_reset(curl);  // keeps the handle's connections and sessions
        if (share_ != nullptr) curl_easy_setopt(curl, CURLOPT_SHARE, share_);
        return curl;
      }
    }
    CURL* curl = curl_easy_init();
    if (curl != nullptr && share_ != nullptr) curl_easy_setopt(curl, CURLOPT_SHARE, share_);
    return curl;
  }
  void give_back(CURL* curl) {
    std::lock_guard guard(mutex_);
    idle_.push_back(curl);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<KeepAliveCurlClient*>(user)->locks_[slot(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<KeepAliveCurlClient*>(user)->locks_[slot(data)].unlock();
  }
  static std::size_t slot(curl_lock_data data) {
    return static_cast<std::size_t>(data) % kLockSlots;
  }

  static constexpr std::size_t kLockSlots = 8;
  std::mutex locks_[kLockSlots];
  std::mutex mutex_;
  std::vector<CURL*> idle_;
  CURLSH* share_ = nullptr;
};

}  // namespace

HttpClient& curl_http_client() {
  static auto* client = new CurlHttpClient();
  return *client;
}

std::unique_ptr<HttpClient> make_keep_alive_http_client() {
  return std::make_unique<KeepAliveCurlClient>();
}

HttpClient& default_http_client() { return curl_http_client(); }

}  // namespace quillon
