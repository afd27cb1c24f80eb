#include "quillon/star_history.h"

#include <map>
#include <set>
#include <string_view>

#include "quillon/dates.h"
#include "quillon/json_text.h"
#include "quillon/records.h"
#include "quillon/store.h"
#include "quillon/text.h"

namespace quillon {

namespace {

constexpr std::string_view kProgressEvent = "fetch:progress";
constexpr std::int64_t kSecondsPerDay = 24 * 60 * 60;

// The stars given per UTC day to one repository, as far as they have been read.
struct Tally {
  std::map<std::string, std::uint64_t, std::less<>> daily;
  std::uint64_t fetched = 0;

  void add(std::string_view day, std::uint64_t stars) {
    if (stars == 0) return;
    if (auto it = daily.find(day); it != daily.end()) {
      it->second += stars;
    } else {
      daily.emplace(std::string(day), stars);
    }
    fetched += stars;
  }
};

// The day a stargazer line counts under: its first ten bytes, unless the cut would split a
// character or leave nothing behind, in which case the whole line.
std::string_view day_of(std::string_view line) {
  if (line.size() > 10 && (static_cast<unsigned char>(line[10]) & 0xC0) != 0x80) {
    return line.substr(0, 10);
  }
  return line;
}

// gh ends the message of a refused request with the HTTP status.
bool refused_with(const std::string& message, int status) {
  return trim(message).ends_with("(HTTP " + std::to_string(status) + ")");
}

// GitHub lets the stargazer list be paged only so deep (400 pages of 100); the page after
// that is refused with HTTP 422 and this text, which gh passes on in its message.
bool is_pagination_limit(const std::string& message) {
  return message.find("pagination is limited for this resource") != std::string::npos &&
         refused_with(message, 422);
}

// Since mid-2026 GitHub shows the stargazer list only to a repository's admins and
// collaborators.
bool is_stargazers_withheld(const std::string& message) {
  return message.find("You do not have permission to view the stargazers") != std::string::npos &&
         refused_with(message, 403);
}

std::vector<std::string> stargazer_request(const std::string& repo, std::uint32_t page) {
  return {"api",  "repos/" + repo + "/stargazers?per_page=100&page=" + std::to_string(page),
          "-H",   "Accept: application/vnd.github.v3.star+json",
          "--jq", ".[] | .starred_at"};
}

// --include puts the status line and headers before the body, so that the Link header can
// be followed one page at a time.
std::vector<std::string> history_request(const std::string& endpoint) {
  return {"api", endpoint, "--include", "-H", kStarHistoryApiVersion};
}

// One answer of `gh api --include`: the target of its Link rel="next" (if any) and its body.
struct IncludedAnswer {
  std::optional<std::string> next;
  std::string_view body;
};

// The URL of the rel="next" entry of a Link header value.
std::optional<std::string> next_link(std::string_view value) {
  while (true) {
    const std::size_t open = value.find('<');
    const std::size_t close = value.find('>', open);
    if (open == std::string_view::npos || close == std::string_view::npos) return std::nullopt;
    const std::string_view url = value.substr(open + 1, close - open - 1);
    value.remove_prefix(close + 1);
    const std::string_view params = value.substr(0, value.find('<'));
    for (std::size_t at = params.find("rel="); at != std::string_view::npos;
         at = params.find("rel=", at + 1)) {
      std::string_view rel = params.substr(at + 4);
      rel = strip_char(trim(rel.substr(0, rel.find_first_of(";,"))), '"');
      while (!rel.empty()) {
        const std::size_t space = rel.find(' ');
        if (rel.substr(0, space) == "next") return std::string(url);
        rel = space == std::string_view::npos ? std::string_view{} : trim(rel.substr(space));
      }
    }
  }
}

Result<IncludedAnswer> split_included(std::string_view output) {
  if (!output.starts_with("HTTP/")) return Error{"gh printed no status line"};
  IncludedAnswer answer;
  std::size_t at = 0;
  while (true) {
    const std::size_t end = output.find('\n', at);
    if (end == std::string_view::npos) return Error{"gh printed no end of the headers"};
    std::string_view line = output.substr(at, end - at);
    at = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && ascii_lower(line.substr(0, colon)) == "link") {
      answer.next = next_link(line.substr(colon + 1));
    }
  }
  answer.body = output.substr(at);
  return answer;
}

bool is_query_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~%=&+").find(c) != std::string_view::npos;
}

// The endpoint that gh is handed for a next-page link: only the star-history page of a
// repository by id with a plain query, and without the link's host, so that the request
// and gh's token go to the host gh is signed in to whatever the link names.
std::optional<std::string> history_endpoint_of(std::string_view url) {
  constexpr std::string_view kStart = "/repositories/";
  constexpr std::string_view kRest = "/stargazers/history";
  const std::size_t at = url.find(kStart);
  if (at == std::string_view::npos ||
      url.substr(0, at).find_first_of("?#") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view rest = url.substr(at + kStart.size());
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0 || digits > 19 || rest.substr(digits, kRest.size()) != kRest) {
    return std::nullopt;
  }
  const std::string_view query = rest.substr(digits + kRest.size());
  if (!query.empty() && query.front() != '?') return std::nullopt;
  for (char c : query.substr(query.empty() ? 0 : 1)) {
    if (!is_query_char(c)) return std::nullopt;
  }
  return std::string(url.substr(at + 1));
}

// Adds one page of weeks (a JSON array, newest first) to `tally`, leaving out days after
// `today` (a day number) and weeks already counted, which a page boundary that moved between
// two requests would show twice. The number of weeks on the page, or what is wrong with it.
Result<std::size_t> count_weeks(std::string_view body, std::int64_t today,
                                std::set<std::int64_t>& seen, Tally& tally) {
  auto parsed = parse_generic_json(body);
  if (!parsed) return parsed.error();
  if (!parsed->is_array()) return Error{"the answer is not a list of weeks"};
  for (std::size_t n = 0; n < parsed->size(); ++n) {
    const Json& week = (*parsed)[n];
    const std::string which = "week " + std::to_string(n + 1);
    const auto start = week.is_object() ? week.find("week") : week.end();
    const auto days = week.is_object() ? week.find("days") : week.end();
    if (start == week.end() || !start->is_number_integer() || start->get<std::int64_t>() < 0 ||
        days == week.end() || !days->is_array() || days->size() > 7) {
      return Error{which + " has no start or no days"};
    }
    std::vector<std::uint64_t> counts;
    for (const Json& day : *days) {
      const auto stars = as_count(day);
      if (!stars) return Error{which + " has a day that is not a count"};
      counts.push_back(*stars);
    }
    const std::int64_t first_day = start->get<std::int64_t>() / kSecondsPerDay;
    if (!seen.insert(first_day).second) continue;
    for (std::size_t i = 0; i < counts.size(); ++i) {
      const std::int64_t day = first_day + static_cast<std::int64_t>(i);
      if (day <= today) tally.add(day_text(day), counts[i]);
    }
  }
  return parsed->size();
}

// Reads the stars of one repository, paging politely and reporting each page.
class RepoReader {
 public:
  RepoReader(GhRunner& gh, EventSink& sink, Sleeper& sleeper, const std::string& repo,
             std::size_t current, std::size_t total, std::int64_t started_at)
      : gh_(gh),
        sink_(sink),
        sleeper_(sleeper),
        repo_(repo),
        current_(current),
        total_(total),
        started_at_(started_at) {}

  // From GitHub's star history. False (and `tally` left empty) when the host has none for
  // this repository.
  Result<bool> from_history(std::int64_t today, Tally& tally) {
    std::string endpoint = "repos/" + repo_ + "/stargazers/history?per_page=" +
                           std::to_string(kStarHistoryWeeksPerPage);
    std::set<std::int64_t> seen;
    for (std::uint32_t page = 1;; ++page) {
      auto output = request(history_request(endpoint));
      if (!output) {
        if (refused_with(output.message(), 404) || refused_with(output.message(), 422)) {
          tally = {};
          return false;
        }
        return output.error();
      }
      auto answer = split_included(*output);
      if (!answer) return unreadable(page, answer.message());
      auto weeks = count_weeks(answer->body, today, seen, tally);
      if (!weeks) return unreadable(page, weeks.message());
      if (*weeks == 0) break;
      report(page, tally.fetched);
      if (!answer->next || page == kStarHistoryMaxPages) break;
      auto next = history_endpoint_of(*answer->next);
      if (!next) return unreadable(page, "its next page is not a star-history page");
      endpoint = std::move(*next);
    }
    return true;
  }

  // From the stargazer list, one line per star. False when GitHub withholds the list.
  Result<bool> from_stargazers(Tally& tally) {
    for (std::uint32_t page = 1;; ++page) {
      auto output = request(stargazer_request(repo_, page));
      if (!output) {
        if (is_stargazers_withheld(output.message())) return false;
        if (page > 1 && is_pagination_limit(output.message())) break;
        return output.error();
      }
      std::size_t lines = 0;
      for (std::string_view line : split_lines(*output)) {
        line = trim(line);
        if (line.empty()) continue;
        tally.add(day_of(line), 1);
        ++lines;
      }
      if (lines == 0) break;
      report(page, tally.fetched);
      if (lines < kStarsPerPage) break;
    }
    return true;
  }

 private:
  // Every request of a repository but its first waits for the page pause.
  Result<std::string> request(const std::vector<std::string>& args) {
    if (requests_++ > 0) sleeper_.sleep_ms(kStarPagePauseMs);
    return gh_.run(args, kStarPageTimeoutSecs);
  }

  Error unreadable(std::uint32_t page, const std::string& why) const {
    return Error{"could not read the star history of " + repo_ + " (page " + std::to_string(page) +
                 "): " + why};
  }

  void report(std::uint32_t page, std::uint64_t fetched) {
    sink_.emit(kProgressEvent,
               Json{{"phase", "stars"},
                    {"message", "Star history: " + repo_ + " (page " + std::to_string(page) + ", " +
                                    std::to_string(fetched) + " stars)"},
                    {"repo", repo_},
                    {"current", current_},
                    {"total", total_},
                    {"startedAt", started_at_}});
  }

  GhRunner& gh_;
  EventSink& sink_;
  Sleeper& sleeper_;
  const std::string& repo_;
  std::size_t current_;
  std::size_t total_;
  std::int64_t started_at_;
  std::size_t requests_ = 0;
};

}  // namespace

Status collect_star_history(GhRunner& gh, const std::vector<std::string>& repos,
                            std::int64_t started_at, const std::filesystem::path& dir,
                            EventSink& sink, Sleeper& sleeper, const Clock& clock) {
  sink.emit(kProgressEvent,
            Json{{"phase", "stars"},
                 {"message", "Fetching star history (rate-limit aware, may take a while)\u2026"},
                 {"startedAt", started_at}});
  const std::size_t total = repos.size();
  for (std::size_t k = 0; k < total; ++k) {
    const std::string& repo = repos[k];
    RepoReader reader(gh, sink, sleeper, repo, k + 1, total, started_at);
    Tally tally;
    auto counted = reader.from_history(day_number_of(clock.now_ms()), tally);
    if (!counted) return counted.error();
    if (!*counted) {
      counted = reader.from_stargazers(tally);
      if (!counted) return counted.error();
    }
    if (*counted) {
      StarHistory history;
      history.repo = repo;
      history.fetched_at = clock.now_ms();
      for (const auto& [day, stars] : tally.daily) history.daily[day] = stars;
      history.total_stars = tally.fetched;
      if (auto saved = save_star_history(dir, history); !saved) return saved.error();
    }
    if (k + 1 < total) sleeper.sleep_ms(kStarRepoPauseMs);
  }
  return {};
}

}  // namespace quillon
