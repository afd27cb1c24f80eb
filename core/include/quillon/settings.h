#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "quillon/clock.h"
#include "quillon/json_text.h"
#include "quillon/records.h"
#include "quillon/result.h"

namespace quillon {

// The settings file is one JSON object in the data directory, shared by two writers: the
// core keeps the twelve AppSettings keys in it, the tray shell keeps its own keys and any
// key the page stores through it. Each writer replaces only its own keys and the keys it
// was asked to change, and keeps every other key as the file holds it, in the file's order.

inline constexpr const char* kSettingsFile = "quillon-settings.json";

// How many timing samples the file keeps, all kinds together.
inline constexpr std::size_t kMaxTimings = 50;

std::filesystem::path settings_file_path(const std::filesystem::path& dir);

// The one process-wide lock of the settings file. Every read-modify-write of the file, by
// the core or by the tray shell, holds it from the read to the end of the write, so that no
// writer's save falls between another writer's read and write. Plain reads need not take it
// (writes replace the file atomically). Not recursive: a caller that holds it must not call
// update_settings_file or any operation below that writes.
std::mutex& settings_file_lock();

// The file's object as it stands, or nullopt when the file is missing, unreadable, not JSON
// or not an object. Takes no lock.
std::optional<OrderedJson> read_settings_object(const std::filesystem::path& dir);

// A locked read-modify-write of the raw file, for the tray shell and for the operations
// below. Creates the data directory when missing, reads the object (an empty one when
// read_settings_object finds none; `file_held_object` tells which), lets `change` edit it
// in place (reordering included) and writes it back atomically in the pretty form. Returns
// the object written, or the write's error text; the file is then unchanged.
Result<OrderedJson> update_settings_file(
    const std::filesystem::path& dir,
    const std::function<void(OrderedJson& settings, bool file_held_object)>& change);

// What load_settings gives when the file cannot be used at all. Unlike the per-key
// defaults of a missing key, nothing is due to run by itself: autoFetchHours 0, no
// timings, all flags false, empty texts, layout null.
AppSettings blank_settings();

// Reads the file anew on every call and never fails: a missing, unreadable or non-JSON
// file, or any AppSettings key of the wrong kind (one bad timing sample is enough), gives
// blank_settings(); keys the record does not know are ignored; missing keys take their
// per-key defaults.
AppSettings load_settings(const std::filesystem::path& dir);

// Writes the record's twelve keys, first and in their record order, followed by every other
// key of the file in the order it stood. Under the settings-file lock.
Status save_settings(const std::filesystem::path& dir, const AppSettings& settings);

// Loads the record, lets `change` edit it and saves it, all under one hold of the settings
// file lock, so that no change made in between by another thread is written back stale.
// The way to change a few core settings; a file that does not decode starts from the blank
// record, like load_settings.
Status update_settings(const std::filesystem::path& dir,
                       const std::function<void(AppSettings&)>& change);

// Appends one timing sample stamped with the clock's time and drops the oldest beyond
// kMaxTimings. Members of `details`, when it is an object, become extra members of the
// sample; any other value adds nothing.
Status record_timing(const std::filesystem::path& dir, std::string_view kind, std::uint64_t ms,
                     const Json& details = Json::object(), const Clock& clock = system_clock());

// Averages, counts and last samples of the four kinds "auth", "fetch", "history" and
// "traffic", read from the file on every call: authAvgMs, authCount, lastAuth, and so on.
// An average is null without samples; a last sample holds only kind, ms and at.
Json timing_summary(const std::filesystem::path& dir);

Status set_last_fetch_at(const std::filesystem::path& dir, std::int64_t instant);

// Whether a fetch should start by itself: when no fetch is recorded, or the last one is
// strictly more than autoFetchHours hours old.
bool auto_fetch_due(const std::filesystem::path& dir, const Clock& clock = system_clock());

}  // namespace quillon
