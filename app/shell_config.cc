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
  // A quick way to silence notifications; the page's Settings panel holds every switch.
  config.extra_tray_items.push_back({"notify:quiet", "Quiet Mode", kQuietModeKey, false});
  return config;
}

}  // namespace quillon
