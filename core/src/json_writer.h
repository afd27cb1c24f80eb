#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/json_text.h"

namespace quillon {

// Writes JSON text straight into a string, byte for byte as to_pretty / to_compact would
// write the same value, without building a JSON tree first. The caller emits object
// members in the order they must appear (ascending byte order for the program's own
// objects); the writer only handles separators, indentation and escaping.
class JsonWriter {
 public:
  JsonWriter(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // The next value is the member `key` of the open object.
  void key(std::string_view key);

  void value(std::uint64_t v);
  void value(std::int64_t v);
  void value(bool v);
  void value(std::string_view v);
  void value(const char* v) { value(std::string_view(v)); }
  void null();
  // Any JSON value, written through the JSON library at the current depth.
  void any(const Json& v);

  // Appends `s` as a JSON string literal, quotes included.
  static void append_string(std::string& out, std::string_view s);

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void newline_indent(std::size_t depth);

  std::string& out_;
  const bool pretty_;
  std::vector<bool> has_items_;  // per open container: something was written into it
  bool after_key_ = false;
};

}  // namespace quillon
