#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillon/result.h"

namespace quillon {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string url;      // http:// or https:// only
  HttpHeaders headers;  // sent as given; a "User-Agent" here replaces the client's own
  std::chrono::milliseconds connect_timeout{30'000};
  // The whole exchange, redirects included; zero means no limit beyond the connection
  // time-out (then a server that accepts and stalls can hold the caller forever).
  std::chrono::milliseconds overall_timeout{0};
  int max_redirects = 5;  // 0: a redirect is returned as it is
  // The body's limit in bytes: a longer body fails the request as soon as it goes past the
  // limit, so an endless answer costs no more memory than that. Zero: no limit.
  std::uint64_t max_body_bytes = 0;
  // Fails the request when no byte of the answer has arrived for this long (waiting for the
  // headers included). Zero: no limit.
  std::chrono::milliseconds stall_timeout{0};
  // When another thread sets it, the request is abandoned and fails with "cancelled": within
  // about a second on libcurl; on WinHTTP before the next read, so within the stall limit.
  // Must outlive the call.
  const std::atomic<bool>* cancel = nullptr;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;      // of the final response, in arrival order
  std::string body;         // raw bytes
  std::string url;          // where the final response came from, after redirects
  std::string status_line;  // "HTTP/1.1 200 OK" as the final response began, line end dropped

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// Makes HTTP GET requests. Implementations must accept calls from several threads.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Fails only when no final response arrived (name resolution, connection, TLS, time-out,
  // too many redirects); an error status is a response like any other.
  virtual Result<HttpResponse> get(const HttpRequest& request) = 0;
};

// The libcurl client (not on Windows): a fresh connection per request, the program's own
// User-Agent ("quillon/{version}") unless the request names one. Lives for the whole process.
HttpClient& curl_http_client();

// A client of its own for many requests to one host in a row: it keeps its connections
// open between requests (HTTP/1.1) and closes them when it is destroyed. With libcurl it
// also asks for gzip answers, which it unpacks (the headers stay as they came), and resumes
// TLS sessions; with WinHTTP the process's session keeps connections open in any case.
std::unique_ptr<HttpClient> make_keep_alive_http_client();

// The WinHTTP client (Windows only), with the same promises as the libcurl one; a redirect
// from https to plain http is not followed.
HttpClient& winhttp_http_client();

// The platform's client: libcurl, or WinHTTP on Windows.
HttpClient& default_http_client();

}  // namespace quillon
