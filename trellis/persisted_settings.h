#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "quillon/json_text.h"

namespace quillon {

// The shell's view of the settings file: four keys of its own, typed, and every other key
// as the file holds it.
struct PersistedSettings {
  static constexpr const char* kOpacity = "opacity";
  static constexpr const char* kAlwaysOnTop = "alwaysOnTop";
  static constexpr const char* kStartMinimised = "startMinimised";
  static constexpr const char* kWindowBounds = "windowBounds";
  // Not one of the four: the updater reads it (true: offer pre-releases too) at each check.
  static constexpr const char* kUpdatePrereleases = "updatePrereleases";
  // Nor this: how many seconds the main window stays hidden before its page is let go (0: the
  // page stays). The tray shell reads it at each hide.
  static constexpr const char* kReleasePageAfter = "releasePageAfterSeconds";

  double opacity = 1.0;  // kept within 0.35 … 1.0
  bool always_on_top = false;
  bool start_minimised = false;
  std::optional<OrderedJson> window_bounds;  // stored and returned as given
  std::map<std::string, OrderedJson, std::less<>> other;

  static bool is_typed_key(std::string_view key);

  // The settings object in the file's order: opacity (null when not finite), alwaysOnTop,
  // startMinimised, windowBounds when present, then every other key in key order.
  OrderedJson to_json() const;
  Json snapshot() const;
};

// Opacity as the page may set it: non-finite values become 1.0, the rest is kept within
// 0.35 … 1.0.
double sanitize_opacity(double value);
// The same when reading a stored value, where 0.94 (an old default) also becomes 1.0.
double sanitize_stored_opacity(double value);

// Reads a settings object from the file. Missing typed keys take their defaults, unknown keys
// go to `other`. A typed key of the wrong kind also takes its default and sets `*repaired`,
// so that the caller writes the file back; the rest of the file is kept.
PersistedSettings settings_from_file_object(const OrderedJson& object, bool* repaired);

// Starts from the defaults and applies the application's defaults map: a numeric opacity
// (stored-value rules), boolean alwaysOnTop/startMinimised and any windowBounds become the
// typed fields; every other entry goes to `other`.
PersistedSettings settings_from_defaults(const OrderedJson& defaults);

// Applies one change as the page's "settings_set" does. Returns whether `key` is one that the
// save must take from memory (a typed key that was accepted, or any other key).
bool apply_setting(PersistedSettings& settings, const std::string& key, const OrderedJson& value);

}  // namespace quillon
