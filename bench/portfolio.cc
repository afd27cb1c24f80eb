/*
 * Builds synthetic data directories from a seed and plays further fetches into them for the
 * benchmarks. Generation first draws each repository's daily star and download gains, then derives
 * snapshots, star histories and health from those same series, so the figures agree with each
 * other. One generator supplies all the draws in sequence, so adding, removing or moving a draw
 * changes what comes after it for the same seed. The description file is written last; opening a
 * portfolio takes its presence as the sign of a finished set. Simulated fetches go through the
 * store's save functions, while generation writes most files directly.
 */
#include "portfolio.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <iostream>
#include <numeric>
#include <set>

#include "quillon/clock.h"
#include "quillon/dates.h"
#include "quillon/files.h"
#include "quillon/records.h"
#include "quillon/store.h"
#include "quillon/traffic.h"

namespace quillon::bench {

namespace fs = std::filesystem;

namespace {

// splitmix64: small, fast and the same everywhere, so a seed names one data set.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  // The state only steps by an odd constant, so it passes through all 2^64 values before repeating
  // and a seed of 0 works like any other. The mixing below shapes the output and is not fed back.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // The top 53 bits fill a double's precision exactly, giving values from 0 up to but not
  // including 1. Zero can come out, so callers that divide by the result or take its logarithm
  // clamp it first.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // Gives 0 to n - 1; n must be at least 1, as 0 would divide by zero.
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
  // Uses up one draw whatever p is, so changing a probability does not by itself shift the
  // sequence.
  bool chance(double p) { return uniform() < p; }
  // Poisson counts: exact for small means, normal-approximated for large ones.
  std::uint64_t poisson(double mean) {
    // Returns without a draw, so how much of the sequence is used depends on the mean.
    if (mean <= 0) return 0;
    if (mean > 30) {
      // Box-Muller turns two uniform draws into a normal one; the floor on u1 keeps the logarithm
      // finite. With mean 100 and z = 1.5 the count is 100 + 1.5 * 10 = 115. Negative results are
      // raised to 0 before the cast to unsigned.
      const double u1 = std::max(uniform(), 1e-12), u2 = uniform();
      const double z = std::sqrt(-2 * std::log(u1)) * std::cos(6.283185307179586 * u2);
      return static_cast<std::uint64_t>(std::max(0.0, std::round(mean + z * std::sqrt(mean))));
    }
    // Multiplies uniform draws until the product falls to e^-mean or below and counts the factors
    // before that. For mean 1 the limit is about 0.368: draws 0.8, 0.6 and 0.5 give products 0.8,
    // 0.48 and 0.24, so k is 2.
    const double limit = std::exp(-mean);
    std::uint64_t k = 0;
    for (double p = uniform(); p > limit; p *= uniform()) ++k;
    return k;
  }

 private:
  std::uint64_t state_;
};

// The word tables are indexed by draws modulo their size, so adding or removing an entry changes
// the data a seed gives.
const char* const kOwners[] = {"lindqvist-labs", "mkaraca", "tidewater-dev", "ohno-software",
                               "jpetrov"};
const char* const kFirst[] = {"fast",  "tiny",   "rusty", "async",  "simple", "micro",
                              "open",  "lazy",   "deep",  "quick",  "smart",  "zero",
                              "hyper", "pocket", "solid", "bright", "clever", "quiet"};
const char* const kSecond[] = {
    "json",  "http", "csv",   "yaml",  "cli",    "queue",  "cache", "router", "parser",   "logger",
    "graph", "pdf",  "image", "auth",  "config", "stream", "diff",  "git",    "markdown", "sql",
    "regex", "date", "test",  "bench", "ml",     "vector", "shell", "socket"};
const char* const kThird[] = {"",      "",      "",      "-kit",     "-rs",
                              "-js",   "-py",   ".nvim", "-toolkit", "_utils",
                              "-core", "-lite", "2",     "-cli",     "-server"};
const char* const kReferrers[] = {"github.com",        "google.com",     "news.ycombinator.com",
                                  "reddit.com",        "dev.to",         "twitter.com",
                                  "stackoverflow.com", "duckduckgo.com", "bing.com",
                                  "medium.com",        "lobste.rs",      "npmjs.com",
                                  "pypi.org",          "crates.io",      "t.co",
                                  "linkedin.com",      "hn.algolia.com", "docs.rs",
                                  "youtube.com",       "discord.com",    "mastodon.social",
                                  "kagi.com",          "baidu.com",      "yandex.ru"};

// One generated repository with its whole history on the day axis. simulate_fetch fills in just
// the name and the releases flag, which is all health_for reads.
struct Repo {
  std::string name;
  double weight;  // popularity, heavy-tailed
  int created;    // index into the day axis
  bool releases, npm, pypi, crate;
  std::vector<std::uint32_t> stars;      // stars gained per day of the axis
  std::vector<std::uint32_t> downloads;  // release downloads gained per day of the axis
  // Starting figure for the registry counts; snapshots raise it by one percent of itself per day.
  std::uint64_t registry_base;
};

// False when the file could not be written whole (a full disk leaves no half data set
// that looks complete).
bool write_plain(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      break;
    }
    // write may take fewer bytes than asked; the loop carries on from where it stopped.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // close stands first so that the descriptor is released even after a short write, and its own
  // error counts as a failure too.
  return ::close(fd) == 0 && left == 0;
}

// Returns `count` distinct "owner/name" strings. Uniqueness is checked on the bare name, so two
// owners never share one.
std::vector<std::string> repo_names(Rng& rng, int count, int owners) {
  const std::size_t first_owner = rng.below(std::size(kOwners));
  std::set<std::string> seen;
  std::vector<std::string> names;
  while (static_cast<int>(names.size()) < count) {
    std::string name = kFirst[rng.below(std::size(kFirst))];
    name.append("-").append(kSecond[rng.below(std::size(kSecond))]);
    name.append(kThird[rng.below(std::size(kThird))]);
    // Past a few hundred the words run short; a number keeps names unique.
    if (seen.size() > 300) name.append("-").append(std::to_string(names.size()));
    if (!seen.insert(name).second) continue;
    // Owners take turns, so that each has some of the popular repositories.
    const std::size_t owner = owners > 1 ? names.size() % static_cast<std::size_t>(owners) : 0;
    // With first_owner 3 and three owners, the names go to entries 3, 4, 0, 3 and so on, wrapping
    // at the end of the table.
    std::string full = kOwners[(first_owner + owner) % std::size(kOwners)];
    full.append("/").append(name);
    names.push_back(std::move(full));
  }
  return names;
}

// Draws one repository's traffic for one day, with means that grow with the weight: weight 1 gives
// about 45 views. `timestamp` is when the fetch ran, not when the day began.
TrafficSnapshot traffic_day(Rng& rng, const std::string& repo, const std::string& date,
                            std::int64_t timestamp, double weight, bool with_lists) {
  TrafficSnapshot t;
  t.repo = repo;
  t.date = date;
  t.timestamp = timestamp;
  t.views = 1 + rng.poisson(4 + weight * 40);
  t.unique_views = 1 + rng.poisson(static_cast<double>(t.views) * 0.35);
  // The draw can exceed the total on quiet days: with 1 view, 1 + 1 unique views is cut back to 1.
  t.unique_views = std::min(t.unique_views, t.views);
  t.clones = rng.poisson(1 + weight * 3);
  t.unique_clones = std::min(t.clones, rng.poisson(static_cast<double>(t.clones) * 0.5));
  if (with_lists) {
    const int referrers = 1 + rng.below(8);
    // The set drops repeated picks and returns them in table order, so picks 5, 2, 5 give entries
    // 2 and 5.
    std::set<int> picked;
    for (int i = 0; i < referrers; ++i) picked.insert(rng.below(std::size(kReferrers)));
    for (const int i : picked) {
      const std::uint64_t count = 1 + rng.poisson(static_cast<double>(t.views) / 3);
      // For a count of 1 or more, 1 + count / 3 lies between 1 and the count: 1 gives 1, and 10
      // gives 4.
      t.referrers.push_back(ReferrerEntry{kReferrers[i], count, 1 + count / 3});
    }
    const std::string base = "/" + repo;
    const char* const pages[] = {
        "", "/blob/main/README.md", "/issues", "/releases", "/pulls", "/wiki", "/actions"};
    // The bound is drawn again on each pass, so moving it out of the loop would change the data a
    // seed gives. Its largest value is 7, which keeps i within the seven pages.
    for (int i = 0; i < 1 + rng.below(std::size(pages)); ++i) {
      const std::uint64_t count = 1 + rng.poisson(static_cast<double>(t.views) / 4);
      t.paths.push_back(PathEntry{base + pages[i], count, 1 + count / 2});
    }
  }
  return t;
}

// Builds the per-repository records and the flat release, build and issue lists from the same
// values. `stars` and `downloads` run parallel to `repos`, entry by entry, and must be at least as
// long.
HealthSnapshot health_for(Rng& rng, const std::vector<Repo>& repos,
                          const std::vector<std::uint64_t>& stars,
                          const std::vector<std::uint64_t>& downloads, std::int64_t fetched_at) {
  HealthSnapshot h;
  h.fetched_at = fetched_at;
  const std::string when = "2024-06-01T12:00:00Z";
  for (std::size_t i = 0; i < repos.size(); ++i) {
    RepoHealth r;
    r.name = repos[i].name;
    r.stars = stars[i];
    r.downloads = downloads[i];
    if (repos[i].releases) {
      std::string tag = "v";
      tag.append(std::to_string(1 + rng.below(4))).append(".");
      tag.append(std::to_string(rng.below(20))).append(".").append(std::to_string(rng.below(9)));
      // A braced list is evaluated left to right, so the prerelease draw comes before the asset
      // count draw on every compiler.
      r.latest_release = ReleaseInfo{tag,
                                     tag,
                                     when,
                                     false,
                                     rng.chance(0.1),
                                     "https://github.com/" + r.name + "/releases/tag/" + tag,
                                     static_cast<std::uint64_t>(rng.below(6)),
                                     downloads[i]};
      h.releases.push_back(Json{{"repo", r.name},
                                {"tag", tag},
                                {"publishedAt", when},
                                {"downloads", downloads[i]},
                                {"assetCount", r.latest_release->asset_count},
                                {"draft", false},
                                {"prerelease", r.latest_release->prerelease}});
    }
    for (int k = 0; k < 3; ++k) {
      const bool failed = rng.chance(0.08);
      // Run ids lie from 9,000,000,000 to 9,999,999,999, beyond what 32 bits hold.
      WorkflowRunInfo run{static_cast<std::uint64_t>(9000000000ULL + rng.next() % 1000000000ULL),
                          "CI",
                          "completed",
                          failed ? "failure" : "success",
                          "main",
                          when,
                          "https://github.com/" + r.name + "/actions/runs/1",
                          "push"};
      r.recent_runs.push_back(run);
    }
    // All three runs carry the same time, so the first in the list stands for the latest; the loop
    // above ensures there is one.
    r.latest_run = r.recent_runs.front();
    h.builds.push_back(Json{{"repo", r.name},
                            {"workflow", "CI"},
                            {"status", "completed"},
                            {"conclusion", *r.latest_run->conclusion},
                            {"branch", "main"},
                            {"createdAt", when}});
    // Just the latest run raises an issue; an earlier failure shows in recent_runs alone.
    if (*r.latest_run->conclusion == "failure") {
      r.issues.push_back(RepoIssue{"ci_failed", "error", "CI failed on main"});
    }
    if (!repos[i].releases) r.issues.push_back(RepoIssue{"no_release", "info", "No release yet"});
    for (const RepoIssue& issue : r.issues) {
      h.issues.push_back(Json{{"repo", r.name},
                              {"kind", issue.kind},
                              {"severity", issue.severity},
                              {"message", issue.message}});
    }
    // Moved last, because the flat lists above still read r.
    h.repos.push_back(std::move(r));
  }
  return h;
}

}  // namespace

// Writes a complete data set into `dir`, whose last fetch falls on the day of `last_day_ms`. The
// first file that cannot be written ends the work with an error and leaves the files already
// written in place.
Status generate_portfolio(const fs::path& dir, const PortfolioShape& shape, std::uint64_t seed,
                          std::int64_t last_day_ms) {
  // At least one day is needed because the last fetch day is indexed further down.
  if (shape.repos < 1 || shape.days < 1) return Error{"a portfolio needs repositories and days"};
  Rng rng(seed);
  const std::int64_t last_day = day_number_of(last_day_ms);
  // The day axis runs from two years before the first fetch (older stars) to the last day.
  const int lead = 730;
  const int axis = lead + shape.days;
  // With 90 days the axis has 820 entries: index 730 is the first possible fetch day and index 819
  // is last_day.
  const std::int64_t axis_start = last_day - axis + 1;

  std::vector<Repo> repos;
  for (const std::string& name : repo_names(rng, shape.repos, shape.owners)) {
    Repo r;
    r.name = name;
    // Dividing by a power of a uniform draw gives many small weights and a few large ones: 0.5
    // gives about 0.09, 0.001 about 25. The floor avoids dividing by zero and the cap keeps one
    // repository from dwarfing the rest.
    r.weight = std::min(60.0, 0.05 / std::pow(std::max(rng.uniform(), 1e-6), 0.9));
    // Most repositories predate the fetches; a few appear while they run.
    r.created = rng.chance(0.9) ? rng.below(lead) : lead + rng.below(std::max(1, shape.days));
    r.releases = rng.chance(0.7);
    r.npm = rng.chance(0.25);
    r.pypi = rng.chance(0.15);
    r.crate = rng.chance(0.1);
    r.registry_base = 10 + rng.poisson(r.weight * 300);
    // Both series span the whole axis, so a day index needs no offset and days before creation
    // count as zero.
    r.stars.assign(axis, 0);
    r.downloads.assign(axis, 0);
    int burst = 0;
    for (int d = r.created; d < axis; ++d) {
      if (burst == 0 && rng.chance(0.002)) burst = 3;  // a launch post or a mention
      // The boost is chosen before the countdown, so a burst lifts the day it starts and the two
      // after it.
      const double boost = burst > 0 ? 25.0 : 1.0;
      if (burst > 0) --burst;
      r.stars[d] = static_cast<std::uint32_t>(rng.poisson(r.weight * 0.4 * boost + shape.activity));
      if (r.releases) {
        r.downloads[d] = static_cast<std::uint32_t>(rng.poisson(r.weight * 2 + shape.activity));
      }
    }
    repos.push_back(std::move(r));
  }

  // Fetch days: most days, with two longer breaks (holidays) when there is room.
  std::vector<char> fetched;
  for (int i = 0; i < shape.days; ++i) fetched.push_back(rng.chance(0.93));
  if (shape.days > 200) {
    for (int gap = 0; gap < 2; ++gap) {
      // A break lasts at most 20 days and starts more than 40 days before the end, so it stays
      // inside the vector. The two breaks may overlap.
      const int from = rng.below(shape.days - 40);
      for (int i = from; i < from + 15 + rng.below(6); ++i) fetched[i] = 0;
    }
  }
  // The last day is fetched in any case, so the newest snapshot falls on it.
  fetched.back() = 1;
  std::vector<std::int64_t> fetch_ms(shape.days, 0);
  for (int i = 0; i < shape.days; ++i) {
    const std::int64_t day = axis_start + lead + i;
    // Fetches run between 06:00 and just before 22:00, so the time stays within its day. Days
    // without a fetch get a time too, but it goes unused.
    fetch_ms[i] = day * kMsPerDay + (6 + rng.below(16)) * 3600000LL + rng.below(3600000);
  }

  // write_plain creates files but no folders.
  for (const char* folder : {kSnapshotsDir, kStarHistoryDir, kTrafficDir}) ensure_dir(dir / folder);

  // Running totals, begun with everything gained before the first possible fetch day.
  std::vector<std::uint64_t> stars(repos.size(), 0), downloads(repos.size(), 0);
  for (std::size_t k = 0; k < repos.size(); ++k) {
    for (int d = 0; d < lead; ++d) {
      stars[k] += repos[k].stars[d];
      downloads[k] += repos[k].downloads[d];
    }
  }
  for (int i = 0; i < shape.days; ++i) {
    const int d = lead + i;
    for (std::size_t k = 0; k < repos.size(); ++k) {
      stars[k] += repos[k].stars[d];
      downloads[k] += repos[k].downloads[d];
    }
    // Skipped only after the totals have moved on, so the next snapshot includes the gains of the
    // missed days.
    if (!fetched[i]) continue;
    Snapshot s;
    s.timestamp = fetch_ms[i];
    s.date = format_day(s.timestamp);
    std::vector<std::size_t> order;
    for (std::size_t k = 0; k < repos.size(); ++k) {
      // A repository enters the snapshots on the day it is created.
      if (repos[k].created <= d) order.push_back(k);
    }
    // The fetch's order: downloads, then stars, largest first.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      if (downloads[a] != downloads[b]) return downloads[a] > downloads[b];
      return stars[a] > stars[b];
    });
    for (const std::size_t k : order) {
      const Repo& r = repos[k];
      // Multiplying before dividing keeps the growth in whole numbers: a base of 250 on day 3
      // gives 250 * 103 / 100 = 257.
      const std::uint64_t weekly = r.registry_base * (100 + static_cast<std::uint64_t>(i)) / 100;
      RepoTotals t{r.name, stars[k], downloads[k], {}, {}, {}};
      if (r.npm) t.npm_downloads = weekly * 7;
      if (r.pypi) t.pypi_downloads = weekly * 3;
      if (r.crate) t.crate_downloads = weekly * 11;
      s.totals.stars += stars[k];
      s.totals.downloads += downloads[k];
      s.repos.push_back(std::move(t));
    }
    const fs::path path = dir / kSnapshotsDir / (s.date + ".json");
    if (!write_plain(path, encode(s))) return Error{"could not write " + path.string()};
  }

  // Traffic: GitHub's window is 14 days; a day's file holds the last fetch that saw it,
  // with lists only when that fetch had it as its newest day.
  for (std::size_t k = 0; k < repos.size(); ++k) {
    const Repo& r = repos[k];
    const std::string stem = file_stem(r.name);
    for (int i = 0; i < shape.days; ++i) {
      // The creation test comes first, so days before a repository existed use up no draw.
      if (lead + i < r.created || !rng.chance(shape.traffic_share)) continue;
      int last_fetch = -1;
      // Searches backwards for the latest fetch whose window still covers day i. For day 10 it
      // looks from day 23 down to 10; if 23 was missed and 22 was fetched, the file carries day
      // 22's time and no lists.
      for (int f = std::min(shape.days - 1, i + 13); f >= i; --f) {
        if (fetched[f]) {
          last_fetch = f;
          break;
        }
      }
      // In a break of 15 days or more, the first days have left the window before the next fetch,
      // so they get no file.
      if (last_fetch < 0) continue;
      const std::string date = day_text(axis_start + lead + i);
      const TrafficSnapshot t =
          traffic_day(rng, r.name, date, fetch_ms[last_fetch], r.weight, last_fetch == i);
      const fs::path path = dir / kTrafficDir / (stem + "--" + date + ".json");
      if (!write_plain(path, encode(t))) return Error{"could not write " + path.string()};
    }
  }

  for (const Repo& r : repos) {
    // Days without a gain are left out of `daily`. The total is summed over the same series as the
    // snapshots and so equals the newest snapshot's star count.
    StarHistory h;
    h.repo = r.name;
    h.fetched_at = fetch_ms[shape.days - 1];
    h.daily = Json::object();
    for (int d = r.created; d < axis; ++d) {
      if (r.stars[d] > 0) h.daily[day_text(axis_start + d)] = r.stars[d];
      h.total_stars += r.stars[d];
    }
    const fs::path path = dir / kStarHistoryDir / (file_stem(r.name) + ".json");
    if (!write_plain(path, encode(h))) return Error{"could not write " + path.string()};
  }

  // The running totals now stand at the last day, so health matches the newest snapshot.
  if (!write_plain(dir / kHealthFile,
                   encode(health_for(rng, repos, stars, downloads, fetch_ms[shape.days - 1])))) {
    return Error{"could not write " + (dir / kHealthFile).string()};
  }

  Json names = Json::array();
  for (const Repo& r : repos) names.push_back(r.name);
  const Json description{{"repos", std::move(names)},  {"seed", seed},
                         {"days", shape.days},         {"trafficShare", shape.traffic_share},
                         {"activity", shape.activity}, {"lastDay", day_text(last_day)}};
  return write_file_atomic(dir / kPortfolioFile, to_pretty(description));
}

// Names come back in generation order. A description that is missing, unreadable or without
// "repos" gives an empty list rather than an error.
std::vector<std::string> portfolio_repos(const fs::path& dir) {
  std::vector<std::string> out;
  auto text = read_file(dir / kPortfolioFile);
  if (!text) return out;
  auto description = parse_generic_json(*text);
  if (!description || !description->contains("repos")) return out;
  for (const Json& name : (*description)["repos"]) out.push_back(name.get<std::string>());
  return out;
}

// Plays one fetch of the day of `now_ms`: raises the totals, then saves some traffic days, the
// snapshot and the health file. The first failed save ends it, with earlier saves left on disk.
Status simulate_fetch(const fs::path& dir, const std::vector<std::string>& repos,
                      std::int64_t now_ms, std::uint64_t round) {
  // Each round gets its own seed, 17 for round 0 and 7936 for round 1, so the same round on the
  // same data repeats the same draws.
  Rng rng(round * 7919 + 17);
  const ManualClock clock(now_ms);
  const std::string today = format_day(now_ms);
  // Start from the day's snapshot when there is one, so that the figures stay plausible.
  std::vector<RepoTotals> totals;
  // Reading back the stored snapshot makes the gains of successive rounds add up.
  if (auto text = read_file(dir / kSnapshotsDir / (today + ".json"))) {
    if (auto snapshot = decode_snapshot(*text)) totals = snapshot->repos;
  }
  if (totals.empty()) {
    for (const std::string& name : repos) totals.push_back(RepoTotals{name, 0, 0, {}, {}, {}});
  }
  std::uint64_t all_stars = 0, all_downloads = 0;
  std::vector<Repo> health_repos;
  std::vector<std::uint64_t> stars, downloads;
  for (RepoTotals& t : totals) {
    t.stars += rng.poisson(0.5);
    t.downloads += rng.poisson(3);
    all_stars += t.stars;
    all_downloads += t.downloads;
    Repo r{};
    r.name = t.name;
    // A snapshot does not say whether a repository has releases, so downloads stand in as the
    // evidence.
    r.releases = t.downloads > 0;
    health_repos.push_back(std::move(r));
    stars.push_back(t.stars);
    downloads.push_back(t.downloads);
    // About 60 percent of the repositories get new traffic. This must stay the last step of the
    // loop, since the health lists above need every repository.
    if (!rng.chance(0.6)) continue;
    const TrafficSnapshot day = traffic_day(rng, t.name, today, now_ms, 1.0, true);
    if (auto saved = save_traffic_day(dir, day); !saved) return saved;
  }
  // `totals` is given away here; health works from the copies made in the loop.
  if (auto saved = save_snapshot(dir, std::move(totals), all_stars, all_downloads, clock); !saved) {
    return saved.error();
  }
  return save_health(dir, health_for(rng, health_repos, stars, downloads, now_ms));
}

// Splits the arguments between the portfolio and the benchmark library and generates the data when
// needed. Returns 0 with `out` filled, 2 for an unknown size and 1 when generation fails.
int open_bench_portfolio(const char* program, int argc, char** argv, std::int64_t last_day_ms,
                         BenchPortfolio& out) {
  std::string dir;
  std::uint64_t seed = 1;
  // The benchmark library expects the program name first. The entries point into argv, which must
  // outlive `out`.
  out.rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--size=", 0) == 0) {
      out.size = arg.substr(7);
    } else if (arg.rfind("--dir=", 0) == 0) {
      dir = arg.substr(6);
    } else if (arg.rfind("--seed=", 0) == 0) {
      seed = std::stoull(arg.substr(7));
    } else {
      out.rest.push_back(argv[i]);
    }
  }
  const std::optional<PortfolioShape> shape = portfolio_shape(out.size);
  if (!shape) {
    std::cerr << program << ": --size must be small, large, busy or huge\n";
    return 2;
  }
  out.dir = dir.empty() ? std::filesystem::temp_directory_path() / ("quillon-bench-" + out.size)
                        : std::filesystem::path(dir);
  // An existing set is reused whatever --seed says. The default directory is named after the size
  // alone, so a second seed needs its own --dir.
  if (!std::filesystem::exists(out.dir / kPortfolioFile)) {
    std::cerr << "generating " << out.size << " portfolio in " << out.dir << " …\n";
    if (auto made = generate_portfolio(out.dir, *shape, seed, last_day_ms); !made) {
      std::cerr << program << ": " << made.message() << "\n";
      return 1;
    }
  }
  return 0;
}

}  // namespace quillon::bench
