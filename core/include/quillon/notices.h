#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillon/json_text.h"
#include "quillon/records.h"
#include "quillon/result.h"

namespace quillon {

// What a fetch noticed by comparing its results with what the previous fetch saw. Nothing here
// asks GitHub anything: the inputs are the records the fetch has just saved.

enum class NoticeKind {
  kCiFailed,      // the default branch's newest finished run failed after passing
  kRelease,       // a new latest release
  kDownloads,     // a release passed a download milestone
  kStarDigest,    // the stars gained today (one notification a day)
  kStars,         // a repository passed a star milestone
  kTrafficSpike,  // a day's views far above the usual
  kReferrer,      // a referrer seen for the first time
  kArchive,       // traffic about to leave GitHub's window (the archive guard)
};
inline constexpr NoticeKind kAllNoticeKinds[] = {NoticeKind::kCiFailed,  NoticeKind::kRelease,
                                                 NoticeKind::kDownloads, NoticeKind::kStarDigest,
                                                 NoticeKind::kStars,     NoticeKind::kTrafficSpike,
                                                 NoticeKind::kReferrer,  NoticeKind::kArchive};

// The kind's word in the record and the settings ("ciFailed", "release", …).
const char* notice_kind_name(NoticeKind kind);
std::optional<NoticeKind> notice_kind_from_name(std::string_view name);

// The settings: "notify" followed by the kind's name with a capital ("notifyCiFailed", …), each
// a boolean, on unless stored false (the digest: off unless stored true); and "notifyQuiet",
// which keeps and logs every notice but shows none.
std::string notice_setting_key(NoticeKind kind);
bool notice_default_on(NoticeKind kind);
inline constexpr const char* kQuietModeKey = "notifyQuiet";
// Whether the settings object `settings` (null: none) switches `kind` on.
bool notice_enabled(const OrderedJson* settings, NoticeKind kind);
bool quiet_mode(const OrderedJson* settings);

struct Notice {
  NoticeKind kind = NoticeKind::kCiFailed;
  // Names the event itself, so that a later fetch seeing the same event is recognised.
  std::string key;
  std::string repo;  // empty for the digest when it spans repositories
  std::string text;  // one line naming the repository
  std::string view;  // the page's view a click opens: "health", "traffic" or "analytics"
  bool operator==(const Notice&) const = default;
};

// What one fetch saw of one repository, kept to compare the next fetch with.
struct RepoBaseline {
  std::uint64_t stars = 0;
  std::optional<std::string> release_tag;
  std::uint64_t release_downloads = 0;
  std::optional<std::uint64_t> ci_run;  // newest finished run on the default branch
  std::optional<std::string> ci_conclusion;
  std::optional<std::string> traffic_day;  // newest day in the archive
  std::vector<std::string> referrers;      // every referrer seen so far, sorted
  bool operator==(const RepoBaseline&) const = default;
};

struct Baseline {
  std::int64_t at = 0;
  std::map<std::string, RepoBaseline> repos;
  bool operator==(const Baseline&) const = default;
};

// The records of the fetch just made.
struct FetchResults {
  Snapshot snapshot;
  HealthSnapshot health;
  std::vector<TrafficSnapshot> traffic;  // the archive, any order
  std::optional<Snapshot> earlier_day;   // the newest snapshot of an earlier UTC day
};

// The baseline the next fetch compares with: `previous` with what `now` saw laid over it.
Baseline baseline_of(const FetchResults& now, const Baseline& previous = {});

// Everything `now` shows that `previous` did not, in a fixed order (by kind, then repository).
// Repositories the previous fetch did not see are passed over: there is nothing to compare.
std::vector<Notice> notice_changes(const Baseline& previous, const FetchResults& now);

// The traffic notice_changes reads of each repository of `snapshot` that `previous` saw traffic
// of: the days from the newest one it saw, less the spike window. Of every other repository it
// (and baseline_of) reads only the newest day.
std::map<std::string, std::int64_t> traffic_days_compared(const Baseline& previous,
                                                          const Snapshot& snapshot);

// Thresholds.
inline constexpr std::uint64_t kSpikeMinViews = 50;
inline constexpr std::uint64_t kSpikeFactor = 3;
inline constexpr int kSpikeWindowDays = 14;
// The branches taken as a repository's default branch: the runs do not name it.
inline constexpr const char* kDefaultBranches[] = {"main", "master"};

// 100 → "100", 1000 → "1k", 10000000 → "10M".
std::string milestone_text(std::uint64_t n);
// The highest power of ten of at least `lowest` in (before, after]; nullopt when none.
std::optional<std::uint64_t> milestone_passed(std::uint64_t before, std::uint64_t after,
                                              std::uint64_t lowest);

// One desktop notification for the notices of one fetch.
struct NoticeMessage {
  std::string title;
  std::string body;
  std::string view;
};
// One notice: its own title and text; several: a summary line with their count, then a line
// each (at most kMaxBodyLines, then "and N more"). `notices` must not be empty.
NoticeMessage group_notices(const std::vector<Notice>& notices);
inline constexpr std::size_t kMaxBodyLines = 4;

// The record notifications.json in the data directory:
//   {"recent": [{"at", "kind", "key", "repo", "text", "view"}, …] newest last, at most
//    kMaxRecentNotices, "baseline": null or what the last fetch saw}
inline constexpr const char* kNotificationsFile = "notifications.json";
inline constexpr std::size_t kMaxRecentNotices = 100;

struct RecentNotice {
  std::int64_t at = 0;
  Notice notice;
  bool operator==(const RecentNotice&) const = default;
};

struct NoticeRecord {
  std::vector<RecentNotice> recent;
  std::optional<Baseline> baseline;
  bool operator==(const NoticeRecord&) const = default;
};

OrderedJson to_json(const NoticeRecord& record);
Result<NoticeRecord> notice_record_from_json(const OrderedJson& j);
// The record of `dir`; an empty one when there is none. A record that cannot be read is an
// error, so that a caller does not replace it unseen.
Result<NoticeRecord> load_notice_record(const std::filesystem::path& dir);
// Writes the record atomically, keeping only the newest kMaxRecentNotices.
Status save_notice_record(const std::filesystem::path& dir, NoticeRecord record);
// Sets an unreadable record aside as notifications.json.bad.
Status set_aside_notice_record(const std::filesystem::path& dir);

// `notices` without those whose key the record already holds.
std::vector<Notice> drop_notified(std::vector<Notice> notices, const NoticeRecord& record);

// The page's list: newest first, each {"at", "kind", "repo", "text", "view"}.
Json recent_notices_json(const NoticeRecord& record);

}  // namespace quillon
