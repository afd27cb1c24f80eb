#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "logger.h"
#include "quillon/clock.h"
#include "quillon/notices.h"
#include "shell/host.h"

namespace quillon {

// Tells the user what a fetch changed: compares the data directory's records after each run
// with what the previous run saw, keeps the new notices in notifications.json, logs them and
// shows them as one desktop notification, as the settings' switches and quiet mode allow.
// Every member may be called from any thread.
class Notifier {
 public:
  Notifier(Host& host, Logger& logger, const Clock& clock);

  // After a fetch run. Says nothing for the first fetch of a folder, for sample data, and for a
  // run that saved no new snapshot (a failed or stopped run).
  void review_fetch(const std::filesystem::path& dir);

  // The archive warning, under the archive's switch and quiet mode, kept with the other
  // notices. False only when the host reached nobody (say it again later); a switched-off or
  // quiet warning counts as said.
  bool notify_archive(const std::filesystem::path& dir, const std::string& title,
                      const std::string& body);

  // The notification's id for a fetch's notices: each replaces the last.
  static constexpr const char* kFetchNoteId = "fetch-notices";

 private:
  // Loads the record, setting an unreadable one aside (logged) so that a new one can start.
  NoticeRecord load_record(const std::filesystem::path& dir);
  void keep(NoticeRecord& record, const std::vector<Notice>& notices);

  Host& host_;
  Logger& logger_;
  const Clock& clock_;
  std::mutex mutex_;  // one review at a time: the record is read and written
};

}  // namespace quillon
