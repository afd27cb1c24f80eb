#include "trellis/persisted_settings.h"

#include <cmath>

namespace quillon {

namespace {

std::optional<double> number_of(const OrderedJson& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

}  // namespace

bool PersistedSettings::is_typed_key(std::string_view key) {
  return key == kOpacity || key == kAlwaysOnTop || key == kStartMinimised || key == kWindowBounds;
}

OrderedJson PersistedSettings::to_json() const {
  OrderedJson out = OrderedJson::object();
  out[kOpacity] = std::isfinite(opacity) ? OrderedJson(opacity) : OrderedJson(nullptr);
  out[kAlwaysOnTop] = always_on_top;
  out[kStartMinimised] = start_minimised;
  if (window_bounds) out[kWindowBounds] = *window_bounds;
  for (const auto& [key, value] : other) out[key] = value;
  return out;
}

Json PersistedSettings::snapshot() const { return to_generic(to_json()); }

double sanitize_opacity(double value) {
  if (!std::isfinite(value)) return 1.0;
  if (value < 0.35) return 0.35;
  if (value > 1.0) return 1.0;
  return value;
}

double sanitize_stored_opacity(double value) {
  const double v = sanitize_opacity(value);
  // 0.94 was once the default; a stored 0.94 is read as fully opaque.
  return std::abs(v - 0.94) <= 0.0001 ? 1.0 : v;
}

PersistedSettings settings_from_file_object(const OrderedJson& object, bool* repaired) {
  PersistedSettings s;
  bool fixed = false;
  for (const auto& [key, value] : object.items()) {
    if (key == PersistedSettings::kOpacity) {
      if (const auto n = number_of(value)) {
        s.opacity = *n;
      } else {
        fixed = true;
      }
    } else if (key == PersistedSettings::kAlwaysOnTop ||
               key == PersistedSettings::kStartMinimised) {
      bool& field = key == PersistedSettings::kAlwaysOnTop ? s.always_on_top : s.start_minimised;
      if (value.is_boolean()) {
        field = value.get<bool>();
      } else {
        fixed = true;
      }
    } else if (key == PersistedSettings::kWindowBounds) {
      if (!value.is_null()) s.window_bounds = value;
    } else {
      s.other[key] = value;
    }
  }
  if (repaired != nullptr) *repaired = fixed;
  return s;
}

PersistedSettings settings_from_defaults(const OrderedJson& defaults) {
  PersistedSettings s;
  if (!defaults.is_object()) return s;
  for (const auto& [key, value] : defaults.items()) {
    if (key == PersistedSettings::kOpacity) {
      if (const auto n = number_of(value)) s.opacity = sanitize_stored_opacity(*n);
    } else if (key == PersistedSettings::kAlwaysOnTop) {
      if (value.is_boolean()) s.always_on_top = value.get<bool>();
    } else if (key == PersistedSettings::kStartMinimised) {
      if (value.is_boolean()) s.start_minimised = value.get<bool>();
    } else if (key == PersistedSettings::kWindowBounds) {
      s.window_bounds = value;
    } else {
      s.other[key] = value;
    }
  }
  return s;
}

bool apply_setting(PersistedSettings& s, const std::string& key, const OrderedJson& value) {
  if (key == PersistedSettings::kOpacity) {
    const auto n = number_of(value);
    if (!n) return false;
    s.opacity = sanitize_opacity(*n);
    return true;
  }
  if (key == PersistedSettings::kAlwaysOnTop || key == PersistedSettings::kStartMinimised) {
    if (!value.is_boolean()) return false;
    (key == PersistedSettings::kAlwaysOnTop ? s.always_on_top : s.start_minimised) =
        value.get<bool>();
    return true;
  }
  if (key == PersistedSettings::kWindowBounds) {
    s.window_bounds = value;
    return true;
  }
  s.other[key] = value;
  return true;
}

}  // namespace quillon
