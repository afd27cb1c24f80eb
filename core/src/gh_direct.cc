#include "quillon/gh_direct.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

#include "gh_jq.h"
#include "quillon/listing.h"
#include "quillon/process.h"
#include "quillon/text.h"

namespace quillon {

namespace {

using SteadyClock = std::chrono::steady_clock;

// An answer's body past this size is not read here (gh would print it; none of collection's
// requests comes near it).
constexpr std::uint64_t kMaxBodyBytes = 64ull << 20;
constexpr auto kConnectLimit = std::chrono::seconds(15);

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// A path that can go after the API address as it stands: no host, no way up, no fragment,
// nothing that needs quoting.
bool is_plain_api_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find("..") != std::string_view::npos ||
      path.find("//") != std::string_view::npos) {
    return false;
  }
  const std::size_t query = path.find('?');
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-._~/%").find(c) != std::string_view::npos;
    const bool in_query = query != std::string_view::npos && i > query &&
                          std::string_view("=&+,:").find(c) != std::string_view::npos;
    if (!plain && !in_query && i != query) return false;
  }
  return true;
}

// gh's --paginate asks for a hundred items a page unless the path names a page size.
std::string with_page_size(const std::string& path) {
  const std::size_t query = path.find('?');
  if (query != std::string::npos) {
    std::string_view rest = std::string_view(path).substr(query + 1);
    while (!rest.empty()) {
      const std::size_t amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      if (pair.starts_with("per_page=") && pair.size() > 9) return path;
      rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    }
  }
  return path + (query == std::string::npos ? "?" : "&") + "per_page=100";
}

// Go's canonical form of a header name: each hyphen-separated word capitalised; a name with
// a character outside HTTP's token characters stays as it came.
std::string canonical_header_name(std::string_view name) {
  std::string out(name);
  for (const char c : name) {
    const bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

bool answered_gzip(const HttpResponse& response) {
  const auto encoding = response.header("Content-Encoding");
  return encoding && *encoding == "gzip";
}

// The status line and headers as `gh api --include` prints them: Go's protocol and status
// text, then the headers under their canonical names in name order, a name's values joined
// with ", ", without those Go's client takes away (the transfer coding, and the encoding and
// length of an answer it unpacked).
std::string included_head(const HttpResponse& response) {
  std::string proto = "HTTP/1.1";
  std::string status = std::to_string(response.status);
  if (const std::string_view line = trim(response.status_line); !line.empty()) {
    const std::size_t space = line.find(' ');
    proto = std::string(line.substr(0, space));
    if (space != std::string_view::npos) {
      std::string_view rest = line.substr(space + 1);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      status = std::string(rest);
    }
  }
  const bool unpacked = answered_gzip(response);
  std::map<std::string, std::vector<std::string>> headers;
  for (const auto& [name, value] : response.headers) {
    std::string key = canonical_header_name(name);
    if (key == "Transfer-Encoding") continue;
    if (unpacked && (key == "Content-Encoding" || key == "Content-Length")) continue;
    headers[std::move(key)].push_back(value);
  }
  std::string out = proto + " " + status + "\n";
  for (const auto& [name, values] : headers) {
    out += name + ": ";
    for (std::size_t i = 0; i < values.size(); ++i) out += (i > 0 ? ", " : "") + values[i];
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// gh reads an answer as JSON when its type says so.
bool is_json_type(std::string_view type) {
  for (std::size_t at = type.find("json"); at != std::string_view::npos;
       at = type.find("json", at + 1)) {
    const bool after = at > 0 && (type[at - 1] == '/' || type[at - 1] == '+');
    const bool before_end = at + 4 == type.size() || type[at + 4] == ';';
    if (after && before_end) return true;
  }
  return false;
}

// gh rewrites the control characters of a JSON answer before anything else reads it (as
// "^A", "\\200", and not always where a JSON reader would): an answer that holds one, raw
// or as a \u escape, is left to gh.
bool has_control_characters(std::string_view body) {
  for (std::size_t i = 0; i < body.size(); ++i) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return true;
    if (c == 0xC2 && i + 1 < body.size() && static_cast<unsigned char>(body[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(body[i + 1]) <= 0x9F) {
      return true;
    }
    if (c == '\\' && i + 5 < body.size() && (body[i + 1] == 'u' || body[i + 1] == 'U') &&
        body[i + 2] == '0' && body[i + 3] == '0') {
      const char high = body[i + 4];
      if (high == '0' || high == '1' || high == '8' || high == '9') return true;
    }
  }
  return false;
}

// The member of `object` that Go would fill a field called `name` from (names compared
// without regard to case); nullopt when two could be meant, which is left to gh.
std::optional<const Json*> go_field(const Json& object, std::string_view name) {
  const Json* found = nullptr;
  for (const auto& [key, value] : object.items()) {
    if (!same_text_ignoring_case(key, name)) continue;
    if (found != nullptr) return std::nullopt;
    found = &value;
  }
  return found;
}

// The text of a Go string field: "" for absent or null; nullopt when Go would refuse it.
std::optional<std::string> go_text_field(const Json& object, std::string_view name) {
  const auto field = go_field(object, name);
  if (!field) return std::nullopt;
  if (*field == nullptr || (*field)->is_null()) return std::string();
  if (!(*field)->is_string()) return std::nullopt;
  return (*field)->get<std::string>();
}

// What gh says of a refused request whose body is JSON: GitHub's message with the status,
// else the messages of its error list one a line, else "" (gh then names only the status).
// nullopt when Go could not read the body into gh's error form: gh then fails with Go's
// words, left to gh.
std::optional<std::string> github_error(std::string_view body, long status) {
  const std::optional<Json> doc = read_go_json(body);
  if (!doc) return std::nullopt;
  if (doc->is_null()) return std::string();
  if (!doc->is_object()) return std::nullopt;
  const std::optional<std::string> message = go_text_field(*doc, "message");
  if (!message) return std::nullopt;
  const auto errors = go_field(*doc, "errors");
  if (!errors) return std::nullopt;
  std::vector<std::string> listed;
  if (*errors != nullptr && !(*errors)->is_null()) {
    if (!(*errors)->is_array()) return std::nullopt;
    for (const Json& e : **errors) {
      if (e.is_object()) {
        auto text = go_text_field(e, "message");
        if (!text) return std::nullopt;
        listed.push_back(std::move(*text));
      } else if (e.is_string()) {
        listed.push_back(e.get<std::string>());
      }
    }
  }
  if (!message->empty()) return *message + " (HTTP " + std::to_string(status) + ")";
  std::string joined;
  for (std::size_t i = 0; i < listed.size(); ++i) joined += (i > 0 ? "\n" : "") + listed[i];
  return joined;
}

// Whether gh might add its hint about a missing token scope: a 4xx other than 422 whose
// accepted scopes are not all, word for word, among the token's. gh widens the token's
// scopes by rules of its own, so such an answer is left to gh.
bool may_hint_at_scopes(const HttpResponse& response) {
  if (response.status < 400 || response.status > 499 || response.status == 422) return false;
  const std::string has = response.header("X-Oauth-Scopes").value_or("");
  const std::string needs = response.header("X-Accepted-Oauth-Scopes").value_or("");
  if (has.empty() || needs.empty()) return false;
  std::vector<std::string_view> granted;
  for (std::string_view rest = has; !rest.empty();) {
    const std::size_t comma = rest.find(',');
    granted.push_back(trim(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  for (std::string_view rest = needs; !rest.empty();) {
    const std::size_t comma = rest.find(',');
    const std::string_view scope = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (!scope.empty() && std::find(granted.begin(), granted.end(), scope) == granted.end()) {
      return true;
    }
  }
  return false;
}

// The target of the first rel="next" entry of the Link header, as gh finds it.
std::optional<std::string> next_page(const HttpResponse& response) {
  const std::optional<std::string> link = response.header("Link");
  if (!link) return std::nullopt;
  std::string_view rest = *link;
  for (;;) {
    const std::size_t open = rest.find('<');
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t close = rest.find('>', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view url = rest.substr(open + 1, close - open - 1);
    rest.remove_prefix(close + 1);
    if (url.empty() || url.find('<') != std::string_view::npos) continue;
    if (rest.empty() || rest.front() != ';') continue;
    std::string_view params = rest.substr(1);
    while (!params.empty() &&
           std::string_view(" \t\r\n\f\v").find(params.front()) != std::string_view::npos) {
      params.remove_prefix(1);
    }
    if (!params.starts_with("rel=\"")) continue;
    params.remove_prefix(5);
    const std::size_t quote = params.find('"');
    if (quote == std::string_view::npos || quote == 0) continue;
    if (params.substr(0, quote) == "next") return std::string(url);
  }
}

}  // namespace

std::string gh_api_base(std::string_view host) {
  if (same_text_ignoring_case(host, kDefaultGhHost)) return "https://api.github.com/";
  return "https://" + ascii_lower(host) + "/api/v3/";
}

std::string gh_child_host() {
  const std::string set = gh_host();
  if (set != kDefaultGhHost) return set;
  if (auto env = environment_variable("GH_HOST"); env && !env->empty()) return *env;
  return kDefaultGhHost;
}

// One `gh api` call of the form answered here.
struct DirectGhRunner::Call {
  std::string path;
  HttpHeaders headers;
  bool include = false;
  bool paginate = false;
  std::optional<JqProgram> jq;

  static std::optional<Call> parse(const std::vector<std::string>& args) {
    if (args.size() < 2 || args[0] != "api") return std::nullopt;
    Call call;
    bool has_path = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
      const std::string& a = args[i];
      const bool has_value = i + 1 < args.size();
      if ((a == "-H" || a == "--header") && has_value) {
        const std::string& header = args[++i];
        const std::size_t colon = header.find(':');
        if (colon == std::string::npos) return std::nullopt;
        std::string name(trim(std::string_view(header).substr(0, colon)));
        std::string value(trim(std::string_view(header).substr(colon + 1)));
        const auto unsafe = [](const std::string& s) {
          return s.find_first_of("\r\n") != std::string::npos;
        };
        // gh's own headers, and any that would change what the request is, stay with gh.
        if (name.empty() || unsafe(name) || unsafe(value) ||
            same_text_ignoring_case(name, "Authorization") ||
            same_text_ignoring_case(name, "Host") ||
            same_text_ignoring_case(name, "Content-Length") ||
            same_text_ignoring_case(name, "Accept-Encoding")) {
          return std::nullopt;
        }
        call.headers.emplace_back(std::move(name), std::move(value));
      } else if (a == "-i" || a == "--include") {
        call.include = true;
      } else if (a == "--paginate") {
        call.paginate = true;
      } else if ((a == "-q" || a == "--jq") && has_value && !call.jq) {
        call.jq = JqProgram::parse(args[++i]);
        if (!call.jq) return std::nullopt;
      } else if (!a.empty() && a.front() != '-' && !has_path) {
        call.path = a;
        has_path = true;
      } else {
        return std::nullopt;
      }
    }
    // GraphQL is a POST; "user" is the sign-in check, which stays gh's.
    if (!has_path || call.path == "graphql" || call.path == "user" ||
        !is_plain_api_path(call.path) || (call.paginate && call.include)) {
      return std::nullopt;
    }
    if (call.paginate) call.path = with_page_size(call.path);
    return call;
  }
};

namespace {

// How a direct attempt ended.
struct Attempt {
  enum class End { kAnswered, kLeaveToGh, kNoAnswer, kTimedOut, kStopped } end = End::kAnswered;
  Result<std::string> answer = std::string();
  std::string why;  // kNoAnswer: the client's message (it names the address, never the token)
};

// One page as gh prints it; nullopt when that is left to gh.
struct Page {
  std::string printed;
  std::string failure;  // gh's message after "gh: ", when the status is a refusal
};

std::optional<Page> print_page(const HttpResponse& response, bool include,
                               const std::optional<JqProgram>& jq) {
  Page page;
  if (include) page.printed = included_head(response);
  if (response.status == 204) return page;
  const bool json = is_json_type(response.header("Content-Type").value_or(""));
  if (json && has_control_characters(response.body)) return std::nullopt;
  if (json && response.status >= 400) {
    auto message = github_error(response.body, response.status);
    if (!message) return std::nullopt;
    page.failure = std::move(*message);
  }
  if (jq && page.failure.empty()) {
    const std::optional<Json> doc = read_go_json(response.body);
    if (!doc) return std::nullopt;
    auto results = jq->run(*doc);
    if (!results) return std::nullopt;
    page.printed += *results;
  } else {
    page.printed += response.body;
  }
  if (page.failure.empty() && response.status > 299) {
    page.failure = "HTTP " + std::to_string(response.status);
  }
  if (!page.failure.empty() && (may_hint_at_scopes(response) || response.header("X-Github-Sso"))) {
    return std::nullopt;
  }
  return page;
}

const StopSignal& never_stopped() {
  static const StopSignal signal;
  return signal;
}

}  // namespace

DirectGhRunner::DirectGhRunner(GhRunner& gh, HttpClient& http, GhDirectOptions options)
    : gh_(gh), http_(http), options_(std::move(options)) {
  if (!options_.host) options_.host = gh_child_host;
}

DirectGhRunner::~DirectGhRunner() {
  // Overwritten, not only released, so that no copy of it stays in freed memory.
  std::fill(token_.begin(), token_.end(), '\0');
  token_.clear();
}

GhDirectStats DirectGhRunner::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

void DirectGhRunner::give_up(const std::string& why) {
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::kOff) return;
    state_ = State::kOff;
    stats_.off = true;
    std::fill(token_.begin(), token_.end(), '\0');
    token_.clear();
  }
  if (options_.note) options_.note("GitHub requests go through gh, one process each: " + why);
}

DirectGhRunner::State DirectGhRunner::ready(const StopSignal& stop) {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::kUnknown) return state_;
  }
  std::lock_guard setup(setup_);
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::kUnknown) return state_;
  }
  const std::string host = options_.host();
  if (!is_github_host(host)) {
    give_up("the host \"" + host + "\" is not a plain host name");
    return State::kOff;
  }
  Result<std::string> answer = gh_.run_or_stop({"auth", "token", "--hostname", host}, 20, stop);
  if (stop.stop_requested()) return State::kUnknown;
  if (!answer) {
    give_up("gh has no token for " + host + " (" + answer.message() + ")");
    return State::kOff;
  }
  const std::string_view token = trim(*answer);
  const bool printable =
      !token.empty() && token.size() <= 1024 &&
      std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7F; });
  if (!printable) {
    std::fill(answer->begin(), answer->end(), '\0');
    give_up("gh's token for " + host + " is not of a usable form");
    return State::kOff;
  }
  {
    std::lock_guard lock(mutex_);
    token_ = std::string(token);
    base_ = gh_api_base(host);
    state_ = State::kOn;
  }
  std::fill(answer->begin(), answer->end(), '\0');
  if (options_.note) options_.note("GitHub requests go straight to " + base_ + " with gh's token");
  return State::kOn;
}

Result<std::string> DirectGhRunner::hand_to_gh(const std::vector<std::string>& args,
                                               unsigned timeout_secs, const StopSignal& stop) {
  {
    std::lock_guard lock(mutex_);
    ++stats_.handed;
  }
  return gh_.run_or_stop(args, timeout_secs, stop);
}

Result<std::string> DirectGhRunner::run(const std::vector<std::string>& args,
                                        unsigned timeout_secs) {
  return run_or_stop(args, timeout_secs, never_stopped());
}

Result<std::string> DirectGhRunner::run_or_stop(const std::vector<std::string>& args,
                                                unsigned timeout_secs, const StopSignal& stop) {
  if (stop.stop_requested()) return Error{kStoppedMessage};
  std::optional<Call> call = Call::parse(args);
  if (!call || ready(stop) != State::kOn) return hand_to_gh(args, timeout_secs, stop);
  std::string authorization;
  std::string base;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::kOn) return hand_to_gh(args, timeout_secs, stop);
    authorization = "token " + token_;
    base = base_;
  }
  HttpHeaders headers = call->headers;
  headers.emplace_back("Authorization", std::move(authorization));

  const auto deadline = SteadyClock::now() + std::chrono::seconds(timeout_secs);
  Attempt attempt;
  std::string printed;
  std::string path = call->path;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) {
      attempt.end = Attempt::End::kTimedOut;
      break;
    }
    HttpRequest request;
    request.url = base + path;
    request.headers = headers;
    request.connect_timeout = std::min<std::chrono::milliseconds>(left, kConnectLimit);
    request.overall_timeout = left;
    request.max_redirects = 0;  // a redirect is gh's to follow
    request.max_body_bytes = kMaxBodyBytes;
    request.cancel = &stop.requested_flag();
    Result<HttpResponse> response = http_.get(request);
    if (!response) {
      attempt.end = stop.stop_requested()            ? Attempt::End::kStopped
                    : SteadyClock::now() >= deadline ? Attempt::End::kTimedOut
                                                     : Attempt::End::kNoAnswer;
      attempt.why = response.message();
      break;
    }
    if (response->status >= 300 && response->status < 400) {
      attempt.end = Attempt::End::kLeaveToGh;
      break;
    }
    std::optional<Page> page = print_page(*response, call->include, call->jq);
    if (!page) {
      attempt.end = Attempt::End::kLeaveToGh;
      break;
    }
    printed += page->printed;
    if (!page->failure.empty()) {
      attempt.answer = Error{std::string(trim(utf8_lossy("gh: " + page->failure)))};
      break;
    }
    const std::optional<std::string> next = call->paginate ? next_page(*response) : std::nullopt;
    if (!next) {
      attempt.answer = utf8_lossy(printed);
      break;
    }
    // Later pages only from the same API address, so that the token goes nowhere else.
    if (!next->starts_with(base) || !is_plain_api_path(next->substr(base.size()))) {
      attempt.end = Attempt::End::kLeaveToGh;
      break;
    }
    path = next->substr(base.size());
  }
  std::fill(headers.back().second.begin(), headers.back().second.end(), '\0');

  switch (attempt.end) {
    case Attempt::End::kAnswered: {
      std::lock_guard lock(mutex_);
      ++stats_.direct;
      return std::move(attempt.answer);
    }
    case Attempt::End::kStopped:
      return Error{kStoppedMessage};
    case Attempt::End::kTimedOut: {
      // The words gh's own runner uses for a call that ran out of time.
      std::string shown;
      for (std::size_t i = 0; i < args.size() && i < 3; ++i) shown += (i > 0 ? " " : "") + args[i];
      return Error{"gh timed out after " + std::to_string(std::uint64_t{timeout_secs} * 1000) +
                   "ms: " + shown};
    }
    case Attempt::End::kNoAnswer:
      give_up("no answer from " + base + " (" + attempt.why + ")");
      break;
    case Attempt::End::kLeaveToGh:
      break;
  }
  return hand_to_gh(args, timeout_secs, stop);
}

}  // namespace quillon
