#include "quillon/star_history.h"

#include <map>
#include <string_view>

#include "quillon/records.h"
#include "quillon/store.h"

namespace quillon {

namespace {

constexpr std::string_view kProgressEvent = "fetch:progress";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The day a stargazer line counts under: its first ten bytes, unless the cut would split a
// character or leave nothing behind, in which case the whole line.
std::string_view day_of(std::string_view line) {
  if (line.size() > 10 && (static_cast<unsigned char>(line[10]) & 0xC0) != 0x80) {
    return line.substr(0, 10);
  }
  return line;
}

// GitHub lets the stargazer list be paged only so deep (400 pages of 100); the page after
// that is refused with HTTP 422 and this text, which gh passes on in its message.
bool is_pagination_limit(const std::string& message) {
  return message.find("pagination is limited for this resource") != std::string::npos &&
         message.find("(HTTP 422)") != std::string::npos;
}

std::vector<std::string> page_request(const std::string& repo, std::uint32_t page) {
  return {"api",  "repos/" + repo + "/stargazers?per_page=100&page=" + std::to_string(page),
          "-H",   "Accept: application/vnd.github.v3.star+json",
          "--jq", ".[] | .starred_at"};
}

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
    std::map<std::string, std::uint64_t, std::less<>> daily;
    std::uint64_t fetched = 0;
    for (std::uint32_t page = 1;; ++page) {
      auto output = gh.run(page_request(repo, page), kStarPageTimeoutSecs);
      if (!output) {
        if (page > 1 && is_pagination_limit(output.message())) break;
        return output.error();
      }
      std::size_t lines = 0;
      std::string_view rest = *output;
      while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = trim(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.empty()) continue;
        const std::string_view day = day_of(line);
        if (auto it = daily.find(day); it != daily.end()) {
          ++it->second;
        } else {
          daily.emplace(std::string(day), 1);
        }
        ++lines;
        ++fetched;
      }
      if (lines == 0) break;
      sink.emit(kProgressEvent,
                Json{{"phase", "stars"},
                     {"message", "Star history: " + repo + " (page " + std::to_string(page) + ", " +
                                     std::to_string(fetched) + " stars)"},
                     {"repo", repo},
                     {"current", k + 1},
                     {"total", total},
                     {"startedAt", started_at}});
      if (lines < kStarsPerPage) break;
      sleeper.sleep_ms(kStarPagePauseMs);
    }

    StarHistory history;
    history.repo = repo;
    history.fetched_at = clock.now_ms();
    for (const auto& [day, stars] : daily) history.daily[day] = stars;
    history.total_stars = fetched;
    if (auto saved = save_star_history(dir, history); !saved) return saved.error();
    if (k + 1 < total) sleeper.sleep_ms(kStarRepoPauseMs);
  }
  return {};
}

}  // namespace quillon
