#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/clock.h"
#include "quillon/json_text.h"

namespace quillon {

inline constexpr std::size_t kLogTailSize = 400;
inline constexpr const char* kLogsDir = "logs";
inline constexpr const char* kLogFile = "quillon.log";

// When the log file is turned over: once it reaches `max_bytes` it becomes "<name>.1", the
// older ones move up to "<name>.<keep>" and the oldest beyond that is deleted.
struct LogRotation {
  std::uint64_t max_bytes = 5 * 1024 * 1024;
  int keep = 3;
};

struct LogEntry {
  std::string id;       // "log-{ms}-{seq}", seq counting from 1 in this process
  std::string time;     // RFC 3339 in UTC, "+00:00"
  std::int64_t ts = 0;  // milliseconds since the Unix epoch
  std::string level;    // "info", "warn" or "error"
  std::string message;
  Json meta = Json::object();  // normally an object; any value is kept
  bool operator==(const LogEntry&) const = default;
};

// The entry as the page receives it: id, time, ts, level, message, meta.
Json to_json(const LogEntry& entry);

// "[{time}] [{level}] {message}", followed by a space and the meta as compact JSON when the
// meta is an object with at least one key.
std::string log_line(const LogEntry& entry);

// An instant in nanoseconds as "YYYY-MM-DDThh:mm:ss[.fff[fff[fff]]]+00:00": the fraction
// only when it is not zero, with the fewest of 3, 6 or 9 digits that show it exactly.
std::string format_log_time(std::int64_t ns);

// The one log of the process. Every entry goes to the console (standard error for "warn"
// and "error", standard output otherwise), to the log file when one is set, and to a tail
// of the last kLogTailSize entries in memory. Any thread may log; logging never fails for
// the caller, and a file that cannot be written only loses the line.
class Logger {
 public:
  // The streams stand in for the console in tests; both must outlive the logger.
  explicit Logger(const Clock& clock = system_clock());
  Logger(const Clock& clock, std::ostream& out, std::ostream& err);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  LogEntry log(std::string_view level, std::string_view message, Json meta = Json::object());

  // Copies of the last min(limit, size) entries, oldest first.
  std::vector<LogEntry> tail(std::size_t limit) const;

  std::optional<std::filesystem::path> file_path() const;
  // Creates the parent folders (a failure is ignored) and appends later lines to `path`,
  // turning the file over as `rotation` says. A link at `path` is never written through.
  void set_file(const std::filesystem::path& path, LogRotation rotation = {});

 private:
  // Turns the file over; called with file_mutex_ held and file_ set.
  void rotate();

  const Clock& clock_;
  std::ostream& out_;
  std::ostream& err_;

  // Held for the whole of log(), so entries are numbered, kept and written in one order
  // and lines from two threads never interleave. Lock order: sequence, tail, file.
  std::mutex sequence_mutex_;
  std::uint64_t sequence_ = 0;

  mutable std::mutex tail_mutex_;
  std::deque<LogEntry> tail_;

  mutable std::mutex file_mutex_;
  std::optional<std::filesystem::path> file_;
  LogRotation rotation_;
};

}  // namespace quillon
