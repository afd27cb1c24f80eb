#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "quillon/http_client.h"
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
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    exchange->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                            std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  Result<HttpResponse> get(const HttpRequest& request) override {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return Error{"could not start an HTTP request"};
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
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return result;
  }
};

}  // namespace

HttpClient& curl_http_client() {
  static auto* client = new CurlHttpClient();
  return *client;
}

HttpClient& default_http_client() { return curl_http_client(); }

}  // namespace quillon
