#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "quillon/result.h"

namespace quillon {

// Generic JSON: objects keep their keys in ascending byte order, which is the order the
// program writes objects that it assembles itself.
using Json = nlohmann::json;
// JSON whose objects keep insertion order: stored records and the settings file.
using OrderedJson = nlohmann::ordered_json;

// The deepest nesting of arrays and objects that parse_json accepts. Code that walks a parsed
// value by recursion relies on it: no value the program reads from outside is deeper.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Parses UTF-8 JSON text. An object that holds the same key twice is an error, as is
// any syntax error and nesting deeper than kMaxJsonDepth; the message names the position
// (or the limit).
Result<OrderedJson> parse_json(std::string_view text);
Result<Json> parse_generic_json(std::string_view text);

// The pretty form of every stored file: two-space indent, ": ", "[]" and "{}" for empty
// containers, non-ASCII as is, no final line feed.
std::string to_pretty(const OrderedJson& value);
std::string to_pretty(const Json& value);
// One line, no spaces; used for log meta objects and wire answers. Text carried by
// json_text_value is written as it stands, wherever it sits in `value`.
std::string to_compact(const Json& value);

// Carries JSON text that is already written (one compact value) inside a Json value, so that a
// large answer goes out without being parsed and written again. Only to_compact and
// json_text_of look inside; the text must be valid JSON, which is the caller's promise.
Json json_text_value(std::string compact_text);
// The text carried by a json_text_value, or nullopt for any other value.
std::optional<std::string_view> json_text_of(const Json& value);

Json to_generic(const OrderedJson& value);
OrderedJson to_ordered(const Json& value);

// The value of an integer JSON value that is zero or more (a count); nullopt for anything
// else, fractions and exponents included.
std::optional<std::uint64_t> as_count(const Json& value);
std::optional<std::uint64_t> as_count(const OrderedJson& value);

// Reads the members of one JSON object with the strict rules of stored records: required
// members must be present and of the right kind, optional ones may be missing or null.
// Each getter returns a neutral value on failure and remembers the first failure, so a
// decoder reads every member and then checks ok() once.
class FieldReader {
 public:
  // `what` names the record in failure messages ("snapshot", "traffic day", …).
  FieldReader(const OrderedJson& value, std::string_view what);

  std::uint64_t count(const char* key);
  std::optional<std::uint64_t> optional_count(const char* key);
  std::int64_t instant(const char* key);
  std::optional<std::int64_t> optional_instant(const char* key);
  std::string text(const char* key);
  std::optional<std::string> optional_text(const char* key);
  // A "%Y-%m-%d" text naming a real calendar day.
  std::string day(const char* key);
  bool flag(const char* key);
  // Any JSON value; a missing member is a failure.
  Json generic(const char* key);
  // The member, which must be an array; null when it is missing or of another kind.
  const OrderedJson* array(const char* key);
  const OrderedJson* object(const char* key);
  // A present member, or null when missing (no failure recorded).
  const OrderedJson* find(const char* key) const;

  void fail(std::string message);
  bool ok() const { return !failure_; }
  Error error() const { return Error{*failure_}; }

 private:
  const OrderedJson* member(const char* key);
  void wrong_kind(const char* key, const char* kind);

  const OrderedJson* object_;
  std::string what_;
  std::optional<std::string> failure_;
};

}  // namespace quillon
