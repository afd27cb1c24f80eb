#include "json_writer.h"

#include <charconv>

#include "quillon/text.h"

namespace quillon {

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void JsonWriter::append_string(std::string& out, std::string_view s) {
  // The library replaces ill-formed UTF-8 by U+FFFD in its own way; let it do so.
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      if (!is_valid_utf8(s)) {
        out += Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
        return;
      }
      break;
    }
  }
  out += '"';
  std::size_t plain_from = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + plain_from, i - plain_from);
    plain_from = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escaped, sizeof escaped);
      }
    }
  }
  out.append(s.data() + plain_from, s.size() - plain_from);
  out += '"';
}

void JsonWriter::newline_indent(std::size_t depth) {
  out_ += '\n';
  out_.append(2 * depth, ' ');
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (pretty_) newline_indent(has_items_.size());
}

void JsonWriter::key(std::string_view key) {
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (pretty_) newline_indent(has_items_.size());
  append_string(out_, key);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::open(char bracket) {
  before_value();
  out_ += bracket;
  has_items_.push_back(false);
}

void JsonWriter::close(char bracket) {
  const bool had_items = has_items_.back();
  has_items_.pop_back();
  if (had_items && pretty_) newline_indent(has_items_.size());
  out_ += bracket;
}

void JsonWriter::value(std::uint64_t v) {
  before_value();
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out_.append(buf, end);
}

void JsonWriter::value(std::int64_t v) {
  before_value();
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out_.append(buf, end);
}

void JsonWriter::value(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void JsonWriter::value(std::string_view v) {
  before_value();
  append_string(out_, v);
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::any(const Json& v) {
  before_value();
  if (!pretty_) {
    out_ += v.dump(-1, ' ', false, Json::error_handler_t::replace);
    return;
  }
  // The library indents from column 0; shift every following line to this depth. Its
  // text has no raw line feed inside strings, so every line feed starts a new line.
  const std::string text = v.dump(2, ' ', false, Json::error_handler_t::replace);
  const std::size_t shift = 2 * has_items_.size();
  std::size_t from = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
    out_.append(text, from, nl + 1 - from);
    out_.append(shift, ' ');
    from = nl + 1;
  }
  out_.append(text, from, std::string::npos);
}

}  // namespace quillon
