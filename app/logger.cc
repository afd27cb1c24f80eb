#include "logger.h"

#include <iostream>

#include "quillon/dates.h"
#include "quillon/files.h"

namespace quillon {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr std::int64_t kNsPerMs = 1'000'000;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::string two_digits(std::int64_t n) {
  return std::string{static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10)};
}

}  // namespace

std::string format_log_time(std::int64_t ns) {
  const std::int64_t seconds = floor_div(ns, kNsPerSecond);
  std::int64_t fraction = ns - seconds * kNsPerSecond;
  const std::int64_t day = floor_div(seconds, 86'400);
  const std::int64_t second_of_day = seconds - day * 86'400;
  std::string text = day_text(day) + "T" + two_digits(second_of_day / 3600) + ":" +
                     two_digits(second_of_day / 60 % 60) + ":" + two_digits(second_of_day % 60);
  if (fraction != 0) {
    int digits = 9;
    if (fraction % 1'000'000 == 0) {
      fraction /= 1'000'000;
      digits = 3;
    } else if (fraction % 1'000 == 0) {
      fraction /= 1'000;
      digits = 6;
    }
    std::string part = std::to_string(fraction);
    text += "." + std::string(static_cast<std::size_t>(digits) - part.size(), '0') + part;
  }
  return text + "+00:00";
}

Json to_json(const LogEntry& entry) {
  return Json{{"id", entry.id},       {"time", entry.time},       {"ts", entry.ts},
              {"level", entry.level}, {"message", entry.message}, {"meta", entry.meta}};
}

std::string log_line(const LogEntry& entry) {
  std::string line = "[" + entry.time + "] [" + entry.level + "] " + entry.message;
  if (entry.meta.is_object() && !entry.meta.empty()) line += " " + to_compact(entry.meta);
  return line;
}

Logger::Logger(const Clock& clock) : Logger(clock, std::cout, std::cerr) {}

Logger::Logger(const Clock& clock, std::ostream& out, std::ostream& err)
    : clock_(clock), out_(out), err_(err) {}

LogEntry Logger::log(std::string_view level, std::string_view message, Json meta) {
  std::lock_guard<std::mutex> sequence_hold(sequence_mutex_);
  const std::uint64_t seq = ++sequence_;
  const std::int64_t ns = clock_.now_ns();
  const std::int64_t ms = floor_div(ns, kNsPerMs);

  LogEntry entry;
  entry.id = "log-" + std::to_string(ms) + "-" + std::to_string(seq);
  entry.time = format_log_time(ns);
  entry.ts = ms;
  entry.level = std::string(level);
  entry.message = std::string(message);
  entry.meta = std::move(meta);

  {
    std::lock_guard<std::mutex> tail_hold(tail_mutex_);
    tail_.push_back(entry);
    while (tail_.size() > kLogTailSize) tail_.pop_front();
  }

  const std::string line = log_line(entry);
  std::ostream& console = (entry.level == "warn" || entry.level == "error") ? err_ : out_;
  console << line << '\n' << std::flush;

  {
    std::lock_guard<std::mutex> file_hold(file_mutex_);
    if (file_) {
      // Reopened for every line: a handful of lines per fetch, and a file removed or
      // replaced meanwhile is simply created again.
      const Result<std::uint64_t> size = append_to_file(*file_, line + "\n");
      if (size && *size >= rotation_.max_bytes) rotate();
    }
  }
  return entry;
}

std::vector<LogEntry> Logger::tail(std::size_t limit) const {
  std::lock_guard<std::mutex> hold(tail_mutex_);
  const std::size_t n = std::min(limit, tail_.size());
  return std::vector<LogEntry>(tail_.end() - static_cast<std::ptrdiff_t>(n), tail_.end());
}

std::optional<fs::path> Logger::file_path() const {
  std::lock_guard<std::mutex> hold(file_mutex_);
  return file_;
}

void Logger::set_file(const fs::path& path, LogRotation rotation) {
  std::lock_guard<std::mutex> hold(file_mutex_);
  if (path.has_parent_path()) ensure_dir(path.parent_path());
  file_ = path;
  rotation_ = rotation;
}

void Logger::rotate() {
  // Renames move names, never what a link points to; a failed step only delays the turn.
  const auto numbered = [&](int n) {
    fs::path p = *file_;
    p += "." + std::to_string(n);
    return p;
  };
  std::error_code ec;
  if (rotation_.keep <= 0) {
    fs::remove(*file_, ec);
    return;
  }
  fs::remove(numbered(rotation_.keep), ec);
  for (int n = rotation_.keep - 1; n >= 1; --n) fs::rename(numbered(n), numbered(n + 1), ec);
  fs::rename(*file_, numbered(1), ec);
}

}  // namespace quillon
