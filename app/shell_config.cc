#include "shell_config.h"

#include "identity.h"
#include "quillon/gh_runner.h"
#include "quillon/notices.h"
#include "quillon/settings.h"

namespace quillon {

OrderedJson app_default_settings() {
  OrderedJson d = OrderedJson::object();
  d["autoFetchHours"] = 24;
  d["opacity"] = 1.0;
  d["starHistoryLoaded"] = false;
  d["showDebugBar"] = false;
  d["layout"] = OrderedJson{{"tableH", 140}};
  d["activeView"] = "analytics";
  d["timings"] = OrderedJson::array();
  d["lastFetchAt"] = nullptr;
  d["repoVisibility"] = "public";
  d["onboardingComplete"] = false;
  d["demoMode"] = false;
  d["autoStarHistory"] = true;
  d["fetchConcurrency"] = 4;
  d["owners"] = OrderedJson::array();
  d["includeForks"] = false;
  d["includeArchived"] = true;
  d["githubHost"] = kDefaultGhHost;
  d["releasePageAfterSeconds"] = 60;
  return d;
}

TrellisConfig app_shell_config() {
  TrellisConfig config;
  config.app_name = kProductName;
  config.settings_file_name = kSettingsFile;
  config.default_settings = app_default_settings();
  config.extra_tray_items = {{"refresh", "Refresh data", "", false}};
  // The notification switches, until the page has a place for them.
  static constexpr struct {
    NoticeKind kind;
    const char* label;
  } kSwitches[] = {
      {NoticeKind::kCiFailed, "Notify: Failed Builds"},
      {NoticeKind::kRelease, "Notify: New Releases"},
      {NoticeKind::kDownloads, "Notify: Download Milestones"},
      {NoticeKind::kStarDigest, "Notify: Daily Stars"},
      {NoticeKind::kStars, "Notify: Star Milestones"},
      {NoticeKind::kTrafficSpike, "Notify: Traffic Spikes"},
      {NoticeKind::kReferrer, "Notify: New Referrers"},
      {NoticeKind::kArchive, "Notify: Traffic at Risk"},
  };
  for (const auto& s : kSwitches) {
    config.extra_tray_items.push_back({std::string("notify:") + notice_kind_name(s.kind), s.label,
                                       notice_setting_key(s.kind), notice_default_on(s.kind)});
  }
  config.extra_tray_items.push_back({"notify:quiet", "Quiet Mode", kQuietModeKey, false});
  return config;
}

}  // namespace quillon
