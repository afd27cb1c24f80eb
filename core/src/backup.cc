/*
 * Packs the settings, health record and per-repository records of a data folder into one tar.gz,
 * and restores such a file into an empty folder or merges it into a used one. write_backup checks
 * each record before packing it and reports what it leaves out; a manifest goes first with the
 * format and the number of records. restore_backup has read_backup check the whole file in memory
 * before it touches the folder, then writes member by member. Both directions share check_record
 * and the name rules, so what is packed is held to the same checks when it is read back.
 */
#include "quillon/backup.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "backup_tar.h"
#include "quillon/archive.h"
#include "quillon/files.h"
#include "quillon/json_text.h"
#include "quillon/process.h"
#include "quillon/records.h"
#include "quillon/settings.h"
#include "quillon/store.h"

namespace quillon {

namespace fs = std::filesystem;

namespace {

// The kind of a member decides which decoder check_record applies and how restore_backup treats a
// file that already exists.
enum class Kind { kSettings, kHealth, kSnapshot, kStarHistory, kTraffic, kCoverage };

const std::string kCoverageFolder = std::string(kTrafficDir) + "/" + kCoverageDir;

// The folders a member may lie in, deepest last; what a restore creates and nothing else.
const std::vector<std::string>& member_folders() {
  // write_backup pairs these folders with their kinds by position, so reordering this list means
  // changing that table as well.
  static const std::vector<std::string> folders = {kSnapshotsDir, kStarHistoryDir, kTrafficDir,
                                                   kCoverageFolder};
  return folders;
}

// Names the system would read as a device whatever the extension (Windows), in lower case.
bool device_name(std::string_view stem) {
  std::string lower;
  for (const char c : stem) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul") return true;
  // Covers a port name followed by one digit, such as "com1" or "lpt9". A longer name such as
  // "com10" is not matched.
  return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) &&
         lower[3] >= '0' && lower[3] <= '9';
}

// A record's own file name: "{something}.json" that stays one plain name on every platform
// (no separator, no "..", no character Windows refuses or reads as a stream or a device).
bool record_file_name(std::string_view name) {
  // The lower limit refuses a bare ".json", which is exactly five characters and has no name
  // before the extension.
  if (name.size() <= 5 || name.size() > 255 || !name.ends_with(".json")) return false;
  if (name.starts_with(".") || name.ends_with(" ")) return false;
  for (const char c : name) {
    // The cast matters where char is signed: bytes of a UTF-8 name above 0x7f would be negative
    // and fall under the control character test.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
    if (std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos) return false;
  }
  // The stem ends at the first dot, not the last, because "nul.old.json" is still read as the
  // device.
  return !device_name(name.substr(0, name.find('.')));
}

// Classifies a member by its exact path; anything else gets no kind, and read_backup then refuses
// the backup. Splitting at the last slash leaves the whole folder path to compare, so the coverage
// folder is told apart from the traffic folder that contains it.
std::optional<Kind> kind_of_name(std::string_view name) {
  if (name == kSettingsFile) return Kind::kSettings;
  if (name == kHealthFile) return Kind::kHealth;
  const auto slash = name.rfind('/');
  if (slash == std::string_view::npos || !record_file_name(name.substr(slash + 1))) {
    return std::nullopt;
  }
  const std::string_view folder = name.substr(0, slash);
  if (folder == kSnapshotsDir) return Kind::kSnapshot;
  if (folder == kStarHistoryDir) return Kind::kStarHistory;
  if (folder == kTrafficDir) return Kind::kTraffic;
  if (folder == kCoverageFolder) return Kind::kCoverage;
  return std::nullopt;
}

// Whether a member's name could lead out of the data folder, for a clearer refusal.
bool escapes(std::string_view name) {
  if (name.starts_with("/") || name.starts_with("\\") || name.find(':') != std::string::npos) {
    return true;
  }
  // Looks at each part between separators, taking both slash styles. "a/../b" yields "a" and then
  // "..", which is refused, while "a..b" is one part and passes. When no separator is left, end
  // becomes the length and start moves past it, which ends the loop.
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto end = std::min(name.find_first_of("/\\", start), name.size());
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// Parses settings into an object that keeps them as generic JSON, so keys can be removed or copied
// one by one without going through the decoded settings type.
std::optional<OrderedJson> settings_object(std::string_view bytes) {
  auto parsed = parse_json(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// Whether `bytes` decode as the record that a file of `kind` called `name` holds; the error
// says what it is not and why.
Status check_record(Kind kind, const std::string& name, std::string_view bytes) {
  auto refuse = [](const char* what, const std::string& why) -> Status {
    return Error{std::string("not ") + what + ": " + why};
  };
  switch (kind) {
    case Kind::kSettings: {
      // The object test comes first because restore_settings later walks the keys; the decoder
      // then checks the values.
      if (!settings_object(bytes)) return refuse("a settings file", "not a JSON object");
      if (auto s = decode_settings(bytes); !s) return refuse("a settings file", s.message());
      return {};
    }
    case Kind::kHealth:
      if (auto r = decode_health(bytes); !r) return refuse("a health record", r.message());
      return {};
    case Kind::kSnapshot:
      if (auto r = decode_snapshot(bytes); !r) return refuse("a snapshot", r.message());
      return {};
    case Kind::kStarHistory:
      if (auto r = decode_star_history(bytes); !r) return refuse("a star history", r.message());
      return {};
    case Kind::kTraffic:
      if (auto r = decode_traffic(bytes); !r) return refuse("a traffic day", r.message());
      return {};
    case Kind::kCoverage: {
      auto r = decode_traffic_coverage(bytes);
      if (!r) return refuse("a coverage record", r.message());
      // Coverage is widened by repository name on a merge, so it must sit where its
      // repository's record belongs.
      if (name.substr(name.rfind('/') + 1) != file_stem(r->repo) + ".json") {
        return refuse("a coverage record", "it names " + r->repo);
      }
      return {};
    }
  }
  return {};
}

// Goes through u8string so that the name is UTF-8 on every platform, whatever the system's own
// encoding for narrow paths.
std::string utf8_name(const fs::path& path) {
  const std::u8string text = path.filename().u8string();
  return std::string(text.begin(), text.end());
}

// Adds every record file of one folder, in name order. Files that are not ".json" are not
// records (temporary files of a write in progress, set-aside ".bad" files) and are passed
// over silently, as the loaders do; ".json" files that do not decode are named.
Status collect_folder(const fs::path& dir, const std::string& folder, Kind kind,
                      std::vector<TarMember>& members, std::vector<std::string>& left_out) {
  std::error_code ec;
  const fs::path path = dir / path_from_utf8(folder);
  // A folder that was never created simply adds no members; it is not an error.
  if (!fs::exists(path, ec)) return {};
  std::vector<std::pair<std::string, fs::path>> files;
  fs::directory_iterator it(path, ec);
  if (ec) return Error{"could not list " + path_text(path) + ": " + ec.message()};
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Error{"could not list " + path_text(path) + ": " + ec.message()};
    const std::string name = utf8_name(it->path());
    if (!name.ends_with(".json")) continue;
    files.emplace_back(name, it->path());
  }
  // Directory iteration has no defined order. Sorting makes both the members and the left_out list
  // come out in the same order for the same files.
  std::sort(files.begin(), files.end());
  for (const auto& [name, file] : files) {
    const std::string member = folder + "/" + name;
    // The status is that of the entry itself, so a symbolic link is reported as not a plain file
    // instead of being followed to contents outside the folder. A directory whose name ends in
    // ".json" is passed over without a report.
    const auto status = fs::symlink_status(file, ec);
    if (ec || !fs::is_regular_file(status)) {
      if (!fs::is_directory(status)) left_out.push_back(member + ": not a plain file");
      continue;
    }
    // The name is checked when packing because read_backup refuses a whole backup over one member
    // whose name does not pass.
    if (!record_file_name(name)) {
      left_out.push_back(member + ": a name that cannot be restored on every system");
      continue;
    }
    auto bytes = read_file(file);
    if (!bytes) {
      left_out.push_back(member + ": " + bytes.message());
      continue;
    }
    // read_backup unpacks with this same limit, so a larger member would make the backup
    // impossible to restore.
    if (bytes->size() > kBackupMaxMemberBytes) {
      left_out.push_back(member + ": larger than a record may be");
      continue;
    }
    // A record that does not decode is left out and named, and the backup goes on with the others.
    if (Status ok = check_record(kind, member, *bytes); !ok) {
      left_out.push_back(member + ": " + ok.message());
      continue;
    }
    members.push_back(TarMember{member, std::move(*bytes)});
  }
  return {};
}

// A missing folder, or one that cannot be opened, counts as holding nothing. Directories are
// ignored even if named like a record.
bool holds_json_file(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    if (it->path().extension() == ".json" && !it->is_directory(ec)) return true;
  }
  return false;
}

// Whether every range of `extra` already lies inside one range of `have` (both merged).
bool covers(const std::vector<DayRange>& have, const std::vector<DayRange>& extra) {
  return std::all_of(extra.begin(), extra.end(), [&](const DayRange& r) {
    return std::any_of(have.begin(), have.end(),
                       [&](const DayRange& h) { return h.from <= r.from && r.to <= h.to; });
  });
}

// A checked member together with its kind, so that restore_backup need not classify the name
// again.
struct Member {
  Kind kind;
  TarMember file;
};

// Reads and checks the whole backup; nothing is written here.
Result<std::vector<Member>> read_backup(const fs::path& file) {
  std::vector<Member> members;
  // Names already met. A second member of the same name is refused, as it would leave open which
  // of the two should be restored.
  std::set<std::string, std::less<>> seen;
  std::optional<std::uint64_t> declared;
  Status read = unpack_tar_gz(
      file, member_folders(), kBackupMaxMemberBytes, kBackupMaxTotalBytes, kBackupMaxMembers,
      [&](TarMember&& m) -> Status {
        // Until declared is set, the member at hand is the first one and has to be the manifest.
        // It is consumed here and not added to members, so the final count compares records with
        // records.
        if (!declared) {
          if (m.name != kBackupManifest) {
            return Error{"not a Quillon backup: it does not begin with " +
                         std::string(kBackupManifest)};
          }
          auto manifest = parse_generic_json(m.bytes);
          // These stay null when the manifest does not parse, is not an object or lacks the key,
          // so one test below handles every such case along with values that are not counts.
          const Json* format = nullptr;
          const Json* files = nullptr;
          if (manifest && manifest->is_object()) {
            if (auto f = manifest->find("format"); f != manifest->end()) format = &*f;
            if (auto f = manifest->find("files"); f != manifest->end()) files = &*f;
          }
          if (format == nullptr || !as_count(*format) || files == nullptr || !as_count(*files)) {
            return Error{"not a Quillon backup: " + std::string(kBackupManifest) + " is damaged"};
          }
          // A higher format gets its own message, since the file may be intact and merely need a
          // newer program. A lower one falls to the next check and is reported as damaged.
          if (*as_count(*format) > static_cast<std::uint64_t>(kBackupFormat)) {
            return Error{"the backup was made by a newer Quillon (format " +
                         std::to_string(*as_count(*format)) + ")"};
          }
          if (*as_count(*format) != static_cast<std::uint64_t>(kBackupFormat)) {
            return Error{"not a Quillon backup: " + std::string(kBackupManifest) + " is damaged"};
          }
          declared = *as_count(*files);
          return {};
        }
        // kind_of_name would refuse these names too; asking first gives the user the more telling
        // reason.
        if (escapes(m.name)) {
          return Error{"the backup holds " + m.name + ", which leads out of the data folder"};
        }
        const auto kind = kind_of_name(m.name);
        if (!kind) {
          return Error{"the backup holds " + m.name + ", which is no file of a data folder"};
        }
        if (!seen.insert(m.name).second) return Error{"the backup holds " + m.name + " twice"};
        if (Status ok = check_record(*kind, m.name, m.bytes); !ok) {
          return Error{"the backup is damaged: " + m.name + " is " + ok.message()};
        }
        members.push_back(Member{*kind, std::move(m)});
        return {};
      });
  if (!read) return read.error();
  if (!declared) return Error{"not a Quillon backup: it is empty"};
  // Catches an archive that unpacks without error but holds fewer or more records than
  // write_backup counted.
  if (members.size() != *declared) {
    return Error{"the backup is incomplete: it should hold " + std::to_string(*declared) +
                 " records but holds " + std::to_string(members.size())};
  }
  return members;
}

// Brings the backup's settings into the folder's file under the settings-file lock: all of
// them into a folder that had no records, only the missing ones on a merge; the machine's
// own keys never.
Result<std::size_t> restore_settings(const fs::path& dir, std::string_view bytes, bool merge) {
  const auto backup = settings_object(bytes);
  if (!backup) return Error{"the backup's settings are not an object"};
  std::size_t taken = 0;
  auto written = update_settings_file(dir, [&](OrderedJson& settings, bool file_held_object) {
    for (const auto& [key, value] : backup->items()) {
      // Machine keys are skipped here even though write_backup removes them, so a backup that does
      // contain them cannot change this machine's values.
      if (std::find(kMachineSettingsKeys.begin(), kMachineSettingsKeys.end(), key) !=
          kMachineSettingsKeys.end()) {
        continue;
      }
      // On a merge a key already in the file wins. If the file held no object there are no user
      // values to protect, so the backup's value is taken.
      if (merge && file_held_object && settings.contains(key)) continue;
      settings[key] = value;
      // Counts keys copied, not keys changed: a value equal to the present one is included.
      ++taken;
    }
  });
  if (!written) return written.error();
  return taken;
}

}  // namespace

Result<BackupSummary> write_backup(const fs::path& dir, const fs::path& file, const Clock& clock) {
  std::vector<TarMember> members;
  BackupSummary summary;

  std::error_code ec;
  const fs::path settings_path = dir / kSettingsFile;
  if (fs::exists(settings_path, ec)) {
    auto bytes = read_file(settings_path);
    auto object = bytes ? settings_object(*bytes) : std::nullopt;
    if (!object) {
      summary.left_out.push_back(std::string(kSettingsFile) + ": " +
                                 (bytes ? "not a JSON object" : bytes.message()));
    } else {
      // Machine keys are removed before the text is made, so they do not reach the backup. The
      // check that follows runs on the reduced text, which is what a restore will see.
      for (const std::string_view key : kMachineSettingsKeys) object->erase(std::string(key));
      std::string text = to_pretty(*object);
      if (Status ok = check_record(Kind::kSettings, kSettingsFile, text); !ok) {
        summary.left_out.push_back(std::string(kSettingsFile) + ": " + ok.message());
      } else {
        members.push_back(TarMember{kSettingsFile, std::move(text)});
      }
    }
  }
  const fs::path health_path = dir / kHealthFile;
  if (fs::exists(health_path, ec)) {
    // An unreadable or invalid health record is listed in left_out and does not stop the backup.
    auto bytes = read_file(health_path);
    if (!bytes) {
      summary.left_out.push_back(std::string(kHealthFile) + ": " + bytes.message());
    } else if (Status ok = check_record(Kind::kHealth, kHealthFile, *bytes); !ok) {
      summary.left_out.push_back(std::string(kHealthFile) + ": " + ok.message());
    } else {
      members.push_back(TarMember{kHealthFile, std::move(*bytes)});
    }
  }
  const std::pair<const std::string&, Kind> folders[] = {{member_folders()[0], Kind::kSnapshot},
                                                         {member_folders()[1], Kind::kStarHistory},
                                                         {member_folders()[2], Kind::kTraffic},
                                                         {member_folders()[3], Kind::kCoverage}};
  // A folder that cannot be listed fails the whole backup, unlike a single bad file: there would
  // be no names to report as left out.
  for (const auto& [folder, kind] : folders) {
    if (Status ok = collect_folder(dir, folder, kind, members, summary.left_out); !ok) {
      return ok.error();
    }
  }

  OrderedJson manifest = OrderedJson::object();
  manifest["format"] = kBackupFormat;
  manifest["createdAt"] = clock.now_ms();
  // Counted before the manifest is inserted, because the number covers the records alone, as
  // read_backup expects. With 12 records the manifest says 12, members grows to 13, and the
  // summary takes one off again.
  manifest["files"] = members.size();
  // Inserted at the front because read_backup accepts a backup only if the manifest is its first
  // member.
  members.insert(members.begin(), TarMember{kBackupManifest, to_pretty(manifest)});
  summary.files = members.size() - 1;

  // The clock gives milliseconds; the division turns them into seconds for the tar entries.
  auto packed = pack_tar_gz(members, clock.now_ms() / 1000);
  if (!packed) return packed.error();
  if (Status written = write_file_atomic(file, *packed); !written) {
    return Error{"could not write the backup: " + written.message()};
  }
  summary.bytes = packed->size();
  return summary;
}

// Settings alone do not count as records, so a folder holding just a settings file can still be
// restored into without a merge.
bool data_folder_has_records(const fs::path& dir) {
  std::error_code ec;
  if (fs::exists(dir / kHealthFile, ec)) return true;
  return std::any_of(member_folders().begin(), member_folders().end(), [&](const std::string& f) {
    return holds_json_file(dir / path_from_utf8(f));
  });
}

Result<RestoreReport> restore_backup(const fs::path& dir, const fs::path& file, bool merge,
                                     const std::function<Status()>& before_writing) {
  // The whole backup is read and checked before any change, so a damaged member near the end
  // cannot leave a half-restored folder.
  auto members = read_backup(file);
  if (!members) {
    return Error{path_text(file) + ": " + members.message() + "; nothing was restored"};
  }
  // The hook runs once the backup is known to be good but before the folder is prepared or
  // examined. If it fails, its error is returned and nothing has been written.
  if (before_writing) {
    if (Status ready = before_writing(); !ready) return ready.error();
  }

  secure_data_dir(dir);
  if (!merge && data_folder_has_records(dir)) {
    return Error{"the data folder at " + path_text(dir) +
                 " already holds records; restore into an empty data folder, or add --merge to "
                 "add what it lacks without replacing anything"};
  }

  RestoreReport report;
  // Captures the report by reference, so the message gives the number of files written up to the
  // moment of failure. Settings are counted apart, in settings_keys.
  const auto stopped = [&](const std::string& name, const std::string& why) {
    return Error{"could not restore " + name + ": " + why + " (" + std::to_string(report.written) +
                 " files restored before it; nothing in the folder was replaced)"};
  };
  for (Member& m : *members) {
    // Settings are merged key by key, so they skip the whole-file comparison and do not appear
    // among the conflicts.
    if (m.kind == Kind::kSettings) {
      auto taken = restore_settings(dir, m.file.bytes, merge);
      if (!taken) return stopped(m.file.name, taken.message());
      report.settings_keys = *taken;
      continue;
    }
    const fs::path target = dir / path_from_utf8(m.file.name);
    ensure_dir(target.parent_path());
    std::error_code ec;
    // Looks at the entry without following links, so even a dangling link counts as existing and
    // is not written over.
    const auto status = fs::symlink_status(target, ec);
    if (fs::exists(status)) {
      // Anything but a regular file is given an empty error in place of contents. It then fails
      // both tests below and ends up as a conflict, as does a file that cannot be read, whatever
      // its kind.
      auto old = fs::is_regular_file(status) ? read_file(target) : Result<std::string>(Error{});
      if (old && *old == m.file.bytes) {
        ++report.unchanged;
        continue;
      }
      if (m.kind == Kind::kCoverage && old) {
        // Covered days are facts about past fetches: the union loses nothing.
        const auto theirs = decode_traffic_coverage(m.file.bytes);
        const auto ours = decode_traffic_coverage(*old);
        // If the present file is undecodable or names another repository, this test fails and the
        // merge goes ahead; update_coverage then sets that file aside before writing a new record.
        if (ours && ours->repo == theirs->repo && covers(ours->covered, theirs->covered)) {
          ++report.unchanged;
          continue;
        }
        if (Status ok = merge_traffic_coverage(dir, theirs->repo, theirs->covered); !ok) {
          return stopped(m.file.name, ok.message());
        }
        ++report.written;
        continue;
      }
      // A differing record of any other kind is kept as it stands and only named in the report,
      // and the restore carries on with the next member.
      report.conflicts.push_back(m.file.name);
      continue;
    }
    if (Status ok = write_file_atomic(target, m.file.bytes); !ok) {
      return stopped(m.file.name, ok.message());
    }
    ++report.written;
  }
  return report;
}

}  // namespace quillon
