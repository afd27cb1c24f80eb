#include "notifier.h"

#include "quillon/dates.h"
#include "quillon/demo.h"
#include "quillon/settings.h"
#include "quillon/store.h"
#include "quillon/traffic.h"

namespace quillon {

namespace fs = std::filesystem;

Notifier::Notifier(Host& host, Logger& logger, const Clock& clock)
    : host_(host), logger_(logger), clock_(clock) {}

NoticeRecord Notifier::load_record(const fs::path& dir) {
  Result<NoticeRecord> record = load_notice_record(dir);
  if (record) return std::move(record).value();
  logger_.log("warn", "Notification record set aside", Json{{"message", record.message()}});
  if (Status aside = set_aside_notice_record(dir); !aside) {
    logger_.log("warn", "Could not set the notification record aside",
                Json{{"message", aside.message()}});
  }
  return {};
}

void Notifier::keep(NoticeRecord& record, const std::vector<Notice>& notices) {
  const std::int64_t now = clock_.now_ms();
  for (const Notice& n : notices) {
    record.recent.push_back({now, n});
    logger_.log("info", "Notice: " + n.text,
                Json{{"kind", notice_kind_name(n.kind)}, {"repo", n.repo}});
  }
}

void Notifier::review_fetch(const fs::path& dir) {
  std::lock_guard lock(mutex_);
  // The newest snapshot, and the newest of an earlier day for the digest.
  std::vector<Snapshot> snapshots = load_recent_snapshots(dir, 2);
  // Sample data is nobody's news; nor does it become what the first real fetch is compared with.
  if (snapshots.empty() || is_demo_data(snapshots)) return;

  FetchResults now;
  now.snapshot = snapshots.back();
  for (auto it = snapshots.rbegin(); it != snapshots.rend(); ++it) {
    if (it->date < now.snapshot.date) {
      now.earlier_day = *it;
      break;
    }
  }
  NoticeRecord record = load_record(dir);
  if (record.baseline && record.baseline->at == now.snapshot.timestamp) return;
  if (auto health = load_health(dir)) now.health = std::move(*health);
  // The archive may hold years of days: only those the comparison looks at are read.
  now.traffic = load_recent_traffic(
      dir, traffic_days_compared(record.baseline.value_or(Baseline{}), now.snapshot));

  const std::optional<OrderedJson> settings = read_settings_object(dir);
  const OrderedJson* stored = settings ? &*settings : nullptr;
  std::vector<Notice> notices;
  if (record.baseline) {
    notices = drop_notified(notice_changes(*record.baseline, now), record);
    std::erase_if(notices, [&](const Notice& n) { return !notice_enabled(stored, n.kind); });
  }
  record.baseline = baseline_of(now, record.baseline.value_or(Baseline{}));
  keep(record, notices);
  if (Status saved = save_notice_record(dir, record); !saved) {
    // Unsaved, the same notices would come again after the next fetch: better unsaid.
    logger_.log("warn", "Could not save the notification record",
                Json{{"message", saved.message()}});
    return;
  }
  if (notices.empty()) return;
  host_.emit("notifications:updated", recent_notices_json(record));
  if (quiet_mode(stored)) return;
  const NoticeMessage message = group_notices(notices);
  (void)host_.notify(Notification{kFetchNoteId, message.title, message.body, message.view});
}

bool Notifier::notify_archive(const fs::path& dir, const std::string& title,
                              const std::string& body) {
  std::lock_guard lock(mutex_);
  const std::optional<OrderedJson> settings = read_settings_object(dir);
  const OrderedJson* stored = settings ? &*settings : nullptr;
  if (!notice_enabled(stored, NoticeKind::kArchive)) return true;
  if (!quiet_mode(stored) &&
      !host_.notify(Notification{"archive-at-risk", title, body, "traffic"})) {
    return false;
  }
  NoticeRecord record = load_record(dir);
  const std::string day = format_day(clock_.now_ms());
  keep(record, {Notice{NoticeKind::kArchive, "archive:" + day, "", body, "traffic"}});
  if (Status saved = save_notice_record(dir, record); !saved) {
    logger_.log("warn", "Could not save the notification record",
                Json{{"message", saved.message()}});
    return true;
  }
  host_.emit("notifications:updated", recent_notices_json(record));
  return true;
}

}  // namespace quillon
