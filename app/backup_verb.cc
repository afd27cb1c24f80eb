#include "backup_verb.h"

#include <optional>
#include <ostream>
#include <system_error>

#include "fetch_verb.h"
#include "quillon/backup.h"
#include "quillon/fetch_lock.h"
#include "quillon/files.h"
#include "quillon/process.h"

namespace quillon {

namespace {

struct LockOutcome {
  FetchLock lock;
  int status = 0;  // 0 when held, else the verb's exit status
  std::string message;
};

// The data folder's fetch lock, waiting a little for a fetch that is just finishing.
LockOutcome lock_folder(const std::filesystem::path& dir, Sleeper& sleeper) {
  for (int attempt = 1;; ++attempt) {
    FetchLockAttempt tried = try_lock_fetch(dir);
    switch (tried.outcome) {
      case FetchLockAttempt::Outcome::kAcquired:
        return LockOutcome{std::move(tried.lock), 0, {}};
      case FetchLockAttempt::Outcome::kFailed:
        return LockOutcome{{}, 1, "Could not lock the data folder: " + tried.message};
      case FetchLockAttempt::Outcome::kHeld:
        if (attempt < kBackupLockAttempts) break;
        {
          std::string message = "Fetch in progress in another Quillon process";
          if (tried.holder) message += " (process " + std::to_string(*tried.holder) + ")";
          return LockOutcome{{}, kFetchBusyStatus, message + "; try again when it has finished"};
        }
    }
    sleeper.sleep_ms(kBackupLockPauseMs);
  }
}

int fail(std::ostream& err, const std::string& message, int status = 1) {
  err << "quillon: " << message << "\n";
  return status;
}

int usage(std::ostream& err, const std::string& problem) {
  return fail(err,
              problem +
                  "\nusage: quillon [--data-dir DIR] backup FILE\n"
                  "       quillon [--data-dir DIR] restore FILE [--merge]",
              2);
}

}  // namespace

int backup_verb(const std::filesystem::path& dir, const std::vector<std::string>& args,
                std::ostream& out, std::ostream& err, Sleeper& sleeper, const Clock& clock) {
  if (args.size() != 2 || args[1].starts_with("--")) return usage(err, "backup needs one FILE");
  const std::filesystem::path file = path_from_utf8(args[1]);
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    return fail(err, "no data folder at " + path_text(dir) + "; nothing to back up");
  }
  LockOutcome locked = lock_folder(dir, sleeper);
  if (locked.status != 0) return fail(err, locked.message, locked.status);
  auto summary = write_backup(dir, file, clock);
  locked.lock.release();
  if (!summary) return fail(err, summary.message());
  for (const std::string& skipped : summary->left_out)
    err << "quillon: left out " << skipped << "\n";
  out << "Backup written to " << path_text(file) << ": " << summary->files << " files, "
      << summary->bytes << " bytes\n";
  return 0;
}

int restore_verb(const std::filesystem::path& dir, const std::vector<std::string>& args,
                 std::ostream& out, std::ostream& err, Sleeper& sleeper) {
  bool merge = false;
  std::optional<std::filesystem::path> file;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--merge") {
      merge = true;
    } else if (!file && !args[i].starts_with("--")) {
      file = path_from_utf8(args[i]);
    } else {
      return usage(err, "unexpected argument to restore: " + args[i]);
    }
  }
  if (!file) return usage(err, "restore needs a FILE");

  LockOutcome locked;
  auto report = restore_backup(dir, *file, merge, [&]() -> Status {
    locked = lock_folder(dir, sleeper);
    if (locked.status != 0) return Error{locked.message};
    return {};
  });
  locked.lock.release();
  if (!report) {
    const int status = locked.status != 0 ? locked.status : 1;
    return fail(err, report.message(), status);
  }
  out << "Restored " << report->written << (report->written == 1 ? " file" : " files");
  if (report->settings_keys > 0) out << " and " << report->settings_keys << " settings";
  out << " into " << path_text(dir);
  if (report->unchanged > 0) out << " (" << report->unchanged << " already there)";
  out << "\n";
  if (!report->conflicts.empty()) {
    out << "Kept this folder's own version of " << report->conflicts.size()
        << (report->conflicts.size() == 1 ? " file" : " files")
        << " that the backup holds differently:\n";
    for (const std::string& name : report->conflicts) out << "  " << name << "\n";
  }
  return 0;
}

}  // namespace quillon
