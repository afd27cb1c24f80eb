#include "quillon/json_text.h"

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "quillon/dates.h"

namespace quillon {

namespace {

struct DuplicateKey {
  std::string key;
};
struct TooDeep {};

template <class J>
Result<J> parse_strict(std::string_view text) {
  // One key set per open object; a key seen twice in the same object fails the text.
  std::vector<std::set<std::string>> open_objects;
  // `depth` counts the containers around the one that starts.
  auto check = [&](int depth, typename J::parse_event_t event, J& parsed) {
    using E = typename J::parse_event_t;
    switch (event) {
      case E::object_start:
        if (depth >= static_cast<int>(kMaxJsonDepth)) throw TooDeep{};
        open_objects.emplace_back();
        break;
      case E::array_start:
        if (depth >= static_cast<int>(kMaxJsonDepth)) throw TooDeep{};
        break;
      case E::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case E::key:
        if (!open_objects.empty() &&
            !open_objects.back().insert(parsed.template get<std::string>()).second) {
          throw DuplicateKey{parsed.template get<std::string>()};
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return J::parse(text.begin(), text.end(), check);
  } catch (const DuplicateKey& d) {
    return Error{"duplicate key \"" + d.key + "\""};
  } catch (const TooDeep&) {
    return Error{"nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels"};
  } catch (const nlohmann::json::exception& e) {
    return Error{e.what()};
  }
}

}  // namespace

Result<OrderedJson> parse_json(std::string_view text) { return parse_strict<OrderedJson>(text); }
Result<Json> parse_generic_json(std::string_view text) { return parse_strict<Json>(text); }

std::string to_pretty(const OrderedJson& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string to_pretty(const Json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}
namespace {

// Marks the binary values that hold written JSON text; the program makes no other binaries.
constexpr std::uint64_t kJsonTextSubtype = 0x4A;

std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Walks with its own stack, so that a value of any depth is safe here.
bool holds_json_text(const Json& value) {
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json* v = pending.back();
    pending.pop_back();
    if (v->is_binary()) return true;
    if (v->is_structured()) {
      for (const auto& child : *v) pending.push_back(&child);
    }
  }
  return false;
}

void write_compact(const Json& value, std::string& out) {
  if (auto text = json_text_of(value)) {
    out += *text;
  } else if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, child] : value.items()) {
      if (!first) out += ',';
      first = false;
      out += dump_compact(Json(key));
      out += ':';
      write_compact(child, out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ',';
      write_compact(value[i], out);
    }
    out += ']';
  } else {
    out += dump_compact(value);
  }
}

}  // namespace

std::string to_compact(const Json& value) {
  if (auto text = json_text_of(value)) return std::string(*text);
  if (!holds_json_text(value)) return dump_compact(value);
  std::string out;
  write_compact(value, out);
  return out;
}

Json json_text_value(std::string compact_text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(compact_text.data());
  return Json::binary(std::vector<std::uint8_t>(bytes, bytes + compact_text.size()),
                      kJsonTextSubtype);
}

std::optional<std::string_view> json_text_of(const Json& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kJsonTextSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Json to_generic(const OrderedJson& value) { return Json(value); }
OrderedJson to_ordered(const Json& value) { return OrderedJson(value); }

std::optional<std::uint64_t> as_count(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}
std::optional<std::uint64_t> as_count(const OrderedJson& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

FieldReader::FieldReader(const OrderedJson& value, std::string_view what)
    : object_(&value), what_(what) {
  if (!value.is_object()) fail(what_ + " is not a JSON object");
}

void FieldReader::fail(std::string message) {
  if (!failure_) failure_ = std::move(message);
}

void FieldReader::wrong_kind(const char* key, const char* kind) {
  fail(what_ + ": \"" + key + "\" must be " + kind);
}

const OrderedJson* FieldReader::find(const char* key) const {
  if (!object_->is_object()) return nullptr;
  const auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

const OrderedJson* FieldReader::member(const char* key) {
  const OrderedJson* v = find(key);
  if (v == nullptr && object_->is_object()) fail(what_ + ": \"" + key + "\" is missing");
  return v;
}

std::uint64_t FieldReader::count(const char* key) {
  const OrderedJson* v = member(key);
  if (v == nullptr) return 0;
  // Fractions, exponents and numbers beyond 64 bits arrive as floats and fail here.
  const auto value = as_count(*v);
  if (!value) wrong_kind(key, "a non-negative integer");
  return value.value_or(0);
}

std::optional<std::uint64_t> FieldReader::optional_count(const char* key) {
  const OrderedJson* v = find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return count(key);
}

std::int64_t FieldReader::instant(const char* key) {
  const OrderedJson* v = member(key);
  if (v == nullptr) return 0;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
  } else if (v->is_number_integer()) {
    return v->get<std::int64_t>();
  }
  wrong_kind(key, "an integer instant");
  return 0;
}

std::optional<std::int64_t> FieldReader::optional_instant(const char* key) {
  const OrderedJson* v = find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return instant(key);
}

std::string FieldReader::text(const char* key) {
  const OrderedJson* v = member(key);
  if (v == nullptr) return {};
  if (!v->is_string()) {
    wrong_kind(key, "a string");
    return {};
  }
  return v->get<std::string>();
}

std::optional<std::string> FieldReader::optional_text(const char* key) {
  const OrderedJson* v = find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return text(key);
}

std::string FieldReader::day(const char* key) {
  std::string value = text(key);
  if (ok() && !parse_day(value)) wrong_kind(key, "a day written %Y-%m-%d");
  return value;
}

bool FieldReader::flag(const char* key) {
  const OrderedJson* v = member(key);
  if (v == nullptr) return false;
  if (!v->is_boolean()) {
    wrong_kind(key, "true or false");
    return false;
  }
  return v->get<bool>();
}

Json FieldReader::generic(const char* key) {
  const OrderedJson* v = member(key);
  return v == nullptr ? Json() : to_generic(*v);
}

const OrderedJson* FieldReader::array(const char* key) {
  const OrderedJson* v = member(key);
  if (v != nullptr && !v->is_array()) {
    wrong_kind(key, "an array");
    return nullptr;
  }
  return v;
}

const OrderedJson* FieldReader::object(const char* key) {
  const OrderedJson* v = member(key);
  if (v != nullptr && !v->is_object()) {
    wrong_kind(key, "an object");
    return nullptr;
  }
  return v;
}

}  // namespace quillon
