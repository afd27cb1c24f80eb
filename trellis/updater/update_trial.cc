/*
 * Keeps a way back from a self-update in files beside the program, so that separate processes can
 * agree on whether a new version has proved itself. begin_update_trial saves the old file and
 * writes a record; at each launch start_under_trial reads it and either marks a first start or
 * rolls back. In between, confirm_update_trial removes the record, or TrialWatchdog runs out of
 * patience and rolls back itself. Both rollback paths end in put_previous_back, which leaves a
 * note for read_rolled_back.
 */
#include "trellis/updater/update_trial.h"

#include <system_error>

#include "quillon/files.h"
#include "quillon/json_text.h"
#include "quillon/process.h"
#include "trellis/updater/install.h"

namespace quillon {

namespace fs = std::filesystem;

namespace {

// `+=` appends to the file name without a separator, so "app.exe" gives "app.exe.previous" in the
// same folder; `/=` would make a path below the program.
fs::path beside(const fs::path& program, const char* suffix) {
  fs::path path = program;
  path += suffix;
  return path;
}

// The record's members; nullopt when it is missing or unreadable (then it counts as none).
std::optional<Json> read_note(const fs::path& path) {
  Result<std::string> text = read_file(path);
  if (!text) return std::nullopt;
  Result<Json> json = parse_generic_json(*text);
  if (!json || !json->is_object()) return std::nullopt;
  return std::move(*json);
}

// A missing member and one that is not a string both come back as empty text, so callers can
// compare the result without checking first.
std::string text_member(const Json& note, const char* name) {
  const auto it = note.find(name);
  return it != note.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The trial's rollback: the previous file back in place, the failed version noted.
Result<LaunchTrialOutcome> put_previous_back(const UpdateTrialFiles& files, const Json& record,
                                             const std::string& running_version);

}  // namespace

UpdateTrialFiles::UpdateTrialFiles(const fs::path& program_file)
    : program(program_file),
      previous(beside(program_file, ".previous")),
      record(beside(program_file, ".update-trial")),
      rolled_back(beside(program_file, ".rolled-back")) {}

// The copy is written before the record, so a record on disk means the previous file was already
// complete. A failure at any step returns before the record exists, and no trial begins.
Status begin_update_trial(const fs::path& program, const std::string& from, const std::string& to,
                          std::int64_t started_ms) {
  const UpdateTrialFiles files(program);
  Result<std::string> old = read_file(program);
  if (!old) return Error{"could not keep the running program: " + old.message()};
  std::error_code ec;
  const fs::perms permissions = fs::status(program, ec).permissions();
  if (ec) return Error{"could not keep the running program: " + ec.message()};
  if (Status kept = write_file_atomic(files.previous, *old, permissions); !kept) return kept;
  const Json record = {{"from", from}, {"to", to}, {"started", started_ms}, {"tried", false}};
  return write_file_atomic(files.record, to_pretty(record));
}

// Decides by the record alone. With a record from 1.2.0 to 1.3.0, a first launch of 1.3.0 marks
// it, a second launch of 1.3.0 rolls back unless the marking process still runs, and a launch of
// 1.2.0 drops the record.
Result<LaunchTrialOutcome> start_under_trial(const fs::path& program,
                                             const std::string& running_version) {
  const UpdateTrialFiles files(program);
  std::error_code ec;
  if (!fs::exists(files.record, ec)) return LaunchTrialOutcome{};
  std::optional<Json> record = read_note(files.record);
  if (!record || text_member(*record, "to") != running_version) {
    fs::remove(files.record, ec);
    return LaunchTrialOutcome{};
  }
  const auto tried = record->find("tried");
  if (tried == record->end() || *tried != true) {
    (*record)["tried"] = true;
    (*record)["pid"] = current_process_id();
    // The mark must be on disk before the start goes on: it is how a later launch knows that this
    // one was tried.
    if (Status marked = write_file_atomic(files.record, to_pretty(*record)); !marked) {
      return marked.error();
    }
    return LaunchTrialOutcome{LaunchUnderTrial::kFirstStart, {}, {}};
  }
  // The process's own id does not count as another instance still starting, since an id can be
  // reused after the marking process has ended.
  const auto pid = record->find("pid");
  if (pid != record->end() && pid->is_number_integer() &&
      pid->get<std::int64_t>() != current_process_id() &&
      process_running(pid->get<std::int64_t>())) {
    return LaunchTrialOutcome{};
  }
  // Tried and never confirmed: the new version crashed or hung on its way to the page.
  return put_previous_back(files, *record, running_version);
}

Result<LaunchTrialOutcome> roll_back_unconfirmed(const fs::path& program,
                                                 const std::string& running_version) {
  const UpdateTrialFiles files(program);
  std::optional<Json> record = read_note(files.record);
  if (!record || text_member(*record, "to") != running_version) return LaunchTrialOutcome{};
  return put_previous_back(files, *record, running_version);
}

namespace {

Result<LaunchTrialOutcome> put_previous_back(const UpdateTrialFiles& files, const Json& record,
                                             const std::string& running_version) {
  const fs::path& program = files.program;
  std::error_code ec;
  const std::string restored = text_member(record, "from");
  // Checked before anything is moved, so a missing copy leaves both the program and the record as
  // they were.
  if (!fs::is_regular_file(files.previous, ec)) {
    return Error{"version " + running_version + " did not confirm its start, but " +
                 path_text(files.previous) + " is missing; it cannot be put back"};
  }
  fs::rename(files.previous, program, ec);
  if (ec) {
    return Error{"could not put " + path_text(files.previous) + " back: " + ec.message()};
  }
  // Removed only after the rename succeeded; a failed rename keeps the record, so a later launch
  // can try the rollback again.
  fs::remove(files.record, ec);
  const Json note = {{"version", running_version}, {"restored", restored}, {"announced", false}};
  (void)write_file_atomic(files.rolled_back, to_pretty(note));
  return LaunchTrialOutcome{LaunchUnderTrial::kRolledBack, running_version, restored};
}

}  // namespace

// The thread uses stop_, which is declared before thread_ and so is ready when the thread starts.
// An outcome of kNone is dropped; a failed rollback is still handed on.
TrialWatchdog::TrialWatchdog(fs::path program, std::string running_version,
                             std::chrono::milliseconds limit, RolledBack rolled_back)
    : thread_([this, program = std::move(program), version = std::move(running_version), limit,
               rolled_back = std::move(rolled_back)] {
        if (stop_.wait_ms(limit.count())) return;
        Result<LaunchTrialOutcome> outcome = roll_back_unconfirmed(program, version);
        // A confirmed start left nothing to roll back.
        if (!outcome || outcome->what == LaunchUnderTrial::kRolledBack) rolled_back(outcome);
      }) {}

// Joins even while the callback runs, so the callback must not destroy its own watchdog: a thread
// cannot join itself.
TrialWatchdog::~TrialWatchdog() {
  stop_.request_stop();
  thread_.join();
}

// Only the record goes; the previous file stays. A record for another version is left alone and
// gives false.
bool confirm_update_trial(const fs::path& program, const std::string& running_version) {
  const UpdateTrialFiles files(program);
  std::optional<Json> record = read_note(files.record);
  if (!record || text_member(*record, "to") != running_version) return false;
  std::error_code ec;
  return fs::remove(files.record, ec);
}

// A note that names no failed version is treated as if there were none.
std::optional<RolledBackRelease> read_rolled_back(const fs::path& program) {
  std::optional<Json> note = read_note(UpdateTrialFiles(program).rolled_back);
  if (!note) return std::nullopt;
  RolledBackRelease release{text_member(*note, "version"), text_member(*note, "restored"),
                            note->value("announced", false) == true};
  if (release.version.empty()) return std::nullopt;
  return release;
}

// Changes one member and writes the rest back as read. Without a readable note nothing is created.
void mark_rolled_back_announced(const fs::path& program) {
  const fs::path path = UpdateTrialFiles(program).rolled_back;
  std::optional<Json> note = read_note(path);
  if (!note) return;
  (*note)["announced"] = true;
  (void)write_file_atomic(path, to_pretty(*note));
}

}  // namespace quillon
