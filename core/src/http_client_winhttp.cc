// HTTP on Windows through WinHTTP: one session for the process, one connection per request.

// <windows.h> must come before the other Windows headers.
// clang-format off
#include <windows.h>
#include <winhttp.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>

#include "quillon/http_client.h"
#include "quillon/text.h"
#include "quillon/version.h"
#include "quillon/win_text.h"

namespace quillon {

namespace {

// The system's words for a WinHTTP error (they live in winhttp.dll's message table).
std::string error_text(DWORD code) {
  return system_message(code, GetModuleHandleW(L"winhttp.dll"));
}

// Lets unique_ptr close WinHTTP handles on every return path. It skips the deleter for null, so a
// failed open closes nothing.
struct HandleCloser {
  void operator()(void* h) const { WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// WinHTTP's time-outs are per step; an overall limit becomes the bound of each step, and the
// body loop below stops at the deadline as well.
int step_timeout(std::chrono::milliseconds limit) {
  if (limit.count() <= 0) return 0;  // WinHTTP: 0 means infinite
  // Capped at 2147483647 ms, about 24.8 days, so that the cast to int can't turn a long limit
  // negative.
  return static_cast<int>(std::min<long long>(limit.count(), 0x7fffffff));
}

// Receives the address of every redirect of one request (the request's context value).
void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (status != WINHTTP_CALLBACK_STATUS_REDIRECT || context == 0 || info == nullptr) return;
  auto* url = reinterpret_cast<std::wstring*>(context);
  url->assign(static_cast<const wchar_t*>(info), length);
  while (!url->empty() && url->back() == L'\0') url->pop_back();
}

// Each get opens its own connection and request handles under the shared session. A failure comes
// back as an Error starting with "GET", the address and "failed:". An HTTP status such as 404 is
// not a failure here: it is returned as a normal response.
class WinHttpClient final : public HttpClient {
 public:
  WinHttpClient() {
    const std::wstring agent = widen("quillon/" QUILLON_VERSION);
    // The last argument, 0, makes the session synchronous, so the calls in get block until they
    // finish. A constructor can't return an error, so a null session is reported by get.
    session_.reset(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  }

  Result<HttpResponse> get(const HttpRequest& request) override {
    const std::string failed = "GET " + request.url + " failed: ";
    if (!session_) return Error{failed + error_text(GetLastError())};
    const std::wstring url = widen(request.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // A length of -1 with a null pointer asks for a pointer into url and a length, not a copy. So
    // url must outlive parts, and the pieces must be read by length, as they don't end in a null
    // character.
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength =
        parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts) ||
        (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)) {
      return Error{failed + "not an http or https address"};
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    // The fragment belongs to the client; WinHTTP would send it as part of the path.
    path.erase(std::min(path.find(L'#'), path.size()));
    // An address with nothing after the host gives an empty path, but the request line needs at
    // least a slash.
    if (path.empty()) path = L"/";

    // Taken before anything is sent, so that connecting and redirects count towards the overall
    // limit checked in the body loop.
    const auto started = std::chrono::steady_clock::now();
    // Declared before req and so destroyed after it: the request closes before its connection.
    Handle connection(WinHttpConnect(session_.get(), host.c_str(), parts.nPort, 0));
    if (!connection) return Error{failed + error_text(GetLastError())};
    const DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    Handle req(WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr,
                                  WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    if (!req) return Error{failed + error_text(GetLastError())};
    // Where the final response came from: the last redirect's address.
    std::wstring redirected;
    WinHttpSetStatusCallback(req.get(), &on_status, WINHTTP_CALLBACK_FLAG_REDIRECT, 0);

    const int connect = step_timeout(request.connect_timeout);
    const int overall = step_timeout(request.overall_timeout);
    // A blocking read ends at the stall limit at the latest, so a silent server is noticed.
    const int stall = step_timeout(request.stall_timeout);
    // The smaller of the two limits, where 0 means no limit: a stall of 30 s and an overall 120 s
    // give 30 s, a stall of 30 s alone gives 30 s, and an overall 120 s alone gives 120 s.
    const int receive = stall > 0 && (overall == 0 || stall < overall) ? stall : overall;
    // The order is resolve, connect, send, receive; the connect limit serves the first two.
    WinHttpSetTimeouts(req.get(), connect, connect, overall, receive);
    const auto read_failure = [&](DWORD code) {
      // The stall wording applies only if the stall limit is the one in force. With a stall of 30
      // s and an overall 20 s, receive is 20 s and the system's words are used.
      if (code == ERROR_WINHTTP_TIMEOUT && receive == stall && stall > 0) {
        return Error{failed + "no data arrived for " +
                     std::to_string(request.stall_timeout.count() / 1000) + " s"};
      }
      return Error{failed + error_text(code)};
    };
    // A flag set while a WinHTTP call blocks is noticed only after that call returns.
    const auto cancelled = [&] { return request.cancel != nullptr && request.cancel->load(); };
    if (cancelled()) return Error{failed + "cancelled"};
    if (request.max_redirects <= 0) {
      // With redirects off, a 3xx answer is returned to the caller as it is.
      DWORD off = WINHTTP_DISABLE_REDIRECTS;
      WinHttpSetOption(req.get(), WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
    } else {
      DWORD most = static_cast<DWORD>(request.max_redirects);
      WinHttpSetOption(req.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &most, sizeof most);
    }

    // A User-Agent given here replaces the session's own.
    std::wstring headers;
    for (const auto& [name, value] : request.headers) {
      headers += widen(name) + L": " + widen(value) + L"\r\n";
    }
    // ADD puts in a header that isn't there yet and REPLACE overwrites one that is. The length of
    // -1 lets WinHTTP find the end of the text itself.
    if (!headers.empty() &&
        !WinHttpAddRequestHeaders(req.get(), headers.c_str(), static_cast<DWORD>(-1),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      return Error{failed + error_text(GetLastError())};
    }
    // The answer is awaited only if sending worked, so the error code read below belongs to
    // whichever call failed.
    if (!WinHttpSendRequest(req.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                            0, 0) ||
        !WinHttpReceiveResponse(req.get(), nullptr)) {
      const DWORD code = GetLastError();
      if (code == ERROR_WINHTTP_REDIRECT_FAILED) return Error{failed + "too many redirects"};
      return read_failure(code);
    }

    HttpResponse response;
    DWORD status = 0, size = sizeof status;
    // The number flag makes WinHTTP write a DWORD instead of text.
    WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    response.status = static_cast<long>(status);
    read_headers(req.get(), response);
    if (!redirected.empty()) {
      response.url = narrow(redirected);
    } else {
      response.url = final_url(req.get()).value_or(request.url);
    }

    for (;;) {
      // A server that trickles a few bytes at a time stays within each step's limit; this check
      // ends such a transfer. It runs between reads, so the end can come up to a blocking step
      // late.
      if (overall > 0 && std::chrono::steady_clock::now() - started > request.overall_timeout) {
        return Error{failed + "the operation timed out"};
      }
      if (cancelled()) return Error{failed + "cancelled"};
      DWORD available = 0;
      if (!WinHttpQueryDataAvailable(req.get(), &available)) {
        return read_failure(GetLastError());
      }
      if (available == 0) break;
      const std::size_t at = response.body.size();
      // Checked before the body grows: with a limit of 100 and 90 bytes held, 20 more are refused,
      // while 10 more just fit.
      if (request.max_body_bytes > 0 && at + available > request.max_body_bytes) {
        return Error{failed + "the answer is longer than its limit of " +
                     std::to_string(request.max_body_bytes) + " bytes"};
      }
      response.body.resize(at + available);
      DWORD read = 0;
      if (!WinHttpReadData(req.get(), response.body.data() + at, available, &read)) {
        return read_failure(GetLastError());
      }
      // A read may deliver less than was announced. With 1000 bytes held, 500 announced and 300
      // read, the body goes to 1500 and back to 1300, which drops the unfilled tail.
      response.body.resize(at + read);
      if (read == 0) break;
    }
    return response;
  }

 private:
  // The final response's header lines, in arrival order; the status line is left out.
  static void read_headers(HINTERNET req, HttpResponse& response) {
    // The first query has no buffer and serves only to learn the size in bytes. If that stays 0,
    // the response keeps an empty status line and no headers.
    DWORD size = 0;
    WinHttpQueryHeaders(req, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    if (size == 0) return;
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(req, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                             raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
      return;
    }
    // After success, size no longer counts the closing null, so this cuts the spare characters.
    raw.resize(size / sizeof(wchar_t));
    const std::string text = narrow(raw);
    std::size_t start = 0;
    bool first = true;
    while (start < text.size()) {
      std::size_t end = text.find("\r\n", start);
      // A last line without a line break runs to the end of the text; start then passes the size
      // and the loop ends.
      if (end == std::string::npos) end = text.size();
      const std::string_view line(text.data() + start, end - start);
      start = end + 2;
      if (first) {  // the status line
        first = false;
        response.status_line = std::string(trim(line));
        continue;
      }
      // Splits at the first colon only, so a value such as "a:b" stays whole. The blank line that
      // closes the headers has no colon and is skipped.
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                    std::string(trim(line.substr(colon + 1))));
    }
  }

  // Asks for the size in bytes first and then for the text, as read_headers does. The length may
  // include closing nulls, which are stripped before the conversion.
  static std::optional<std::string> final_url(HINTERNET req) {
    DWORD size = 0;
    WinHttpQueryOption(req, WINHTTP_OPTION_URL, nullptr, &size);
    if (size == 0) return std::nullopt;
    std::wstring url(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryOption(req, WINHTTP_OPTION_URL, url.data(), &size)) return std::nullopt;
    url.resize(size / sizeof(wchar_t));
    while (!url.empty() && url.back() == L'\0') url.pop_back();
    return narrow(url);
  }

  // Set once in the constructor and then only read.
  Handle session_;
};

}  // namespace

HttpClient& winhttp_http_client() {
  // Made on first use and not deleted, so the session stays open until the process ends.
  static auto* client = new WinHttpClient();
  return *client;
}

namespace {

// WinHTTP keeps the connections of a session open between requests: the process's one
// session serves every keep-alive client.
class SessionClient final : public HttpClient {
 public:
  Result<HttpResponse> get(const HttpRequest& request) override {
    return winhttp_http_client().get(request);
  }
};

}  // namespace

// The returned object has no state of its own: destroying it closes no connection, and separate
// clients share the same session.
std::unique_ptr<HttpClient> make_keep_alive_http_client() {
  return std::make_unique<SessionClient>();
}

HttpClient& default_http_client() { return winhttp_http_client(); }

}  // namespace quillon
