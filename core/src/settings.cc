/*
 * Keeps the application's settings in one JSON file, and derives timing averages and the next
 * fetch decision from them. Writes here go through update_settings_file, which reads the file,
 * lets a callback change the object and writes it back under one mutex, so that updates from
 * several threads do not undo each other. Plain reads take no lock and fall back to blank_settings
 * when the file is missing or cannot be decoded.
 */
#include "quillon/settings.h"

#include <cmath>
#include <limits>
#include <string>

#include "quillon/files.h"

namespace quillon {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMsPerHour = 3'600'000;

// The record's keys first, in record order; then the file's other keys as they stood.
void put_settings(OrderedJson& file, const AppSettings& settings) {
  OrderedJson merged = to_json(settings);
  for (const auto& [key, value] : file.items()) {
    // The record wins on a shared key: a record with a and b over a file with c and a gives a, b,
    // c, with a from the record.
    if (!merged.contains(key)) merged[key] = value;
  }
  file = std::move(merged);
}

AppSettings settings_from_object(const OrderedJson& object, bool file_held_object) {
  // The flag keeps "no usable file" apart from an empty object, which still goes through the
  // decoder and gets its defaults.
  if (!file_held_object) return blank_settings();
  auto decoded = settings_from_json(object);
  return decoded ? std::move(decoded).value() : blank_settings();
}

// The mean rounded half away from zero; beyond the largest count it stays there.
std::uint64_t rounded_mean(double sum, std::size_t n) {
  // n must not be zero; timing_summary checks its count first. A sum of 301 over 2 samples is
  // 150.5 and becomes 151.
  const double mean = std::round(sum / static_cast<double>(n));
  // 2^64 is exactly representable; every double below it converts without overflow.
  if (mean >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(mean);
}

}  // namespace

fs::path settings_file_path(const fs::path& dir) { return dir / kSettingsFile; }

std::mutex& settings_file_lock() {
  // A function-local static is built once, on first use, even when threads race for it. It guards
  // against threads of this process only.
  static std::mutex lock;
  return lock;
}

std::optional<OrderedJson> read_settings_object(const fs::path& dir) {
  auto content = read_file(settings_file_path(dir));
  if (!content) return std::nullopt;
  auto parsed = parse_json(*content);
  // A missing file, malformed JSON and a non-object root all look the same to the caller.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(parsed).value();
}

Result<OrderedJson> update_settings_file(
    const fs::path& dir,
    const std::function<void(OrderedJson& settings, bool file_held_object)>& change) {
  ensure_dir(dir);
  // Held until the function returns, so read, change and write form one step. The mutex is not
  // recursive: a callback that calls any update function here would lock it twice.
  std::lock_guard<std::mutex> hold(settings_file_lock());
  std::optional<OrderedJson> current = read_settings_object(dir);
  const bool held = current.has_value();
  OrderedJson settings = held ? std::move(*current) : OrderedJson::object();
  // Runs before anything is written, so a callback that throws leaves the file as it was and
  // releases the lock.
  change(settings, held);
  if (auto written = write_file_atomic(settings_file_path(dir), to_pretty(settings)); !written) {
    return written.error();
  }
  return settings;
}

AppSettings blank_settings() {
  AppSettings s;
  s.auto_fetch_hours = 0;
  s.star_history_loaded = false;
  s.show_debug_bar = false;
  s.layout = nullptr;
  s.active_view.clear();
  s.timings.clear();
  // An absent fetch time makes auto_fetch_due answer true.
  s.last_fetch_at.reset();
  s.repo_visibility.clear();
  s.onboarding_complete = false;
  s.demo_mode = false;
  s.auto_star_history = false;
  return s;
}

AppSettings load_settings(const fs::path& dir) {
  auto content = read_file(settings_file_path(dir));
  if (!content) return blank_settings();
  auto decoded = decode_settings(*content);
  return decoded ? std::move(decoded).value() : blank_settings();
}

// Writes the whole record, so a value changed on disk since the caller loaded its copy is
// overwritten. To alter single fields, use update_settings, which decodes the current file under
// the lock.
Status save_settings(const fs::path& dir, const AppSettings& settings) {
  auto written = update_settings_file(
      dir, [&](OrderedJson& file, bool /*file_held_object*/) { put_settings(file, settings); });
  if (!written) return written.error();
  return {};
}

Status update_settings(const fs::path& dir, const std::function<void(AppSettings&)>& change) {
  auto written = update_settings_file(dir, [&](OrderedJson& file, bool file_held_object) {
    AppSettings settings = settings_from_object(file, file_held_object);
    change(settings);
    put_settings(file, settings);
  });
  if (!written) return written.error();
  return {};
}

Status record_timing(const fs::path& dir, std::string_view kind, std::uint64_t ms,
                     const Json& details, const Clock& clock) {
  TimingEntry sample;
  sample.kind = std::string(kind);
  sample.ms = ms;
  if (details.is_object()) {
    for (const auto& [key, value] : details.items()) {
      // The three fixed members are the recorder's to set, not the details'.
      if (key != "kind" && key != "ms" && key != "at") sample.extra[key] = to_ordered(value);
    }
  }
  return update_settings(dir, [&](AppSettings& settings) {
    // Stamped inside the callback, under the lock, so samples are stamped in the order they are
    // appended.
    sample.at = clock.now_ms();
    settings.timings.push_back(sample);
    if (settings.timings.size() > kMaxTimings) {
      // New samples go to the back, so the surplus is cut from the front, oldest first.
      settings.timings.erase(settings.timings.begin(),
                             settings.timings.end() - static_cast<std::ptrdiff_t>(kMaxTimings));
    }
  });
}

Json timing_summary(const fs::path& dir) {
  const AppSettings settings = load_settings(dir);
  const struct {
    const char* kind;
    const char* prefix;
    const char* last;
  } kinds[] = {{"auth", "auth", "lastAuth"},
               {"fetch", "fetch", "lastFetch"},
               {"history", "history", "lastHistory"},
               {"traffic", "traffic", "lastTraffic"}};
  Json summary = Json::object();
  for (const auto& k : kinds) {
    double sum = 0;
    std::size_t count = 0;
    const TimingEntry* last = nullptr;
    for (const TimingEntry& t : settings.timings) {
      if (t.kind != k.kind) continue;
      sum += static_cast<double>(t.ms);
      ++count;
      // Points into settings.timings, which is const and outlives the loop. The last entry in
      // stored order wins, whatever its time says.
      last = &t;
    }
    const std::string prefix = k.prefix;
    // Null tells "no samples" apart from a true average of zero.
    summary[prefix + "AvgMs"] = count == 0 ? Json(nullptr) : Json(rounded_mean(sum, count));
    summary[prefix + "Count"] = count;
    summary[k.last] = last == nullptr
                          ? Json(nullptr)
                          : Json{{"kind", last->kind}, {"ms", last->ms}, {"at", last->at}};
  }
  return summary;
}

Status set_last_fetch_at(const fs::path& dir, std::int64_t instant) {
  return update_settings(dir, [&](AppSettings& settings) { settings.last_fetch_at = instant; });
}

bool auto_fetch_due(const fs::path& dir, const Clock& clock) {
  const AppSettings settings = load_settings(dir);
  if (!settings.last_fetch_at) return true;
  const std::int64_t last = *settings.last_fetch_at;
  // Both sides saturate instead of wrapping: absurd stored values must not flip the answer.
  std::int64_t elapsed = 0;
  // The subtraction can only overflow upwards when last is negative and downwards when it is not,
  // so the sign of last picks the end to saturate at.
  if (__builtin_sub_overflow(clock.now_ms(), last, &elapsed)) {
    elapsed = last < 0 ? std::numeric_limits<std::int64_t>::max()
                       : std::numeric_limits<std::int64_t>::min();
  }
  constexpr auto kMaxHours =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / kMsPerHour);
  // Hours are compared before multiplying, so the cast and the product both fit; the largest count
  // that does is 2,562,047,788,015.
  const std::int64_t limit =
      settings.auto_fetch_hours > kMaxHours
          ? std::numeric_limits<std::int64_t>::max()
          : static_cast<std::int64_t>(settings.auto_fetch_hours) * kMsPerHour;
  // Strictly greater: with 6 hours the limit is 21,600,000 ms, and the fetch is due one
  // millisecond later. A clock set back gives a negative elapsed time and is not due.
  return elapsed > limit;
}

}  // namespace quillon
