/*
 * Reads JSON text by the rules of Go's encoding/json and prints values the way Go and gh do.
 * GoJsonReader descends recursively over a borrowed view with one shared cursor, at_: each step
 * starts on the first character of its piece and leaves the cursor just past it, and a nullopt
 * abandons the whole document. Since the numbers it reads become doubles, the printers rebuild
 * Go's spelling of floats from the shortest digits. A single result has its own layout for
 * strings, nulls and floats, and falls back on the JSON printer for other kinds of value.
 */
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "gh_jq.h"

namespace quillon {

namespace {

// Reading a body as Go's encoding/json reads it into interface{}.

constexpr int kMaxDepth = 10'000;  // Go refuses deeper nesting

class GoJsonReader {
 public:
  explicit GoJsonReader(std::string_view text) : s_(text) {}

  std::optional<Json> document() {
    skip_space();
    std::optional<Json> value = read(0);
    skip_space();
    if (!value || at_ != s_.size()) return std::nullopt;
    return value;
  }

 private:
  void skip_space() {
    while (at_ < s_.size() &&
           (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) {
      ++at_;
    }
  }
  // Moves the cursor only on a full match, so that read can try one word after another from the
  // same place. What follows the word is left to the caller: "truex" leaves the x, which no caller
  // accepts.
  bool literal(std::string_view word) {
    if (s_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  std::optional<Json> read(int depth) {
    // depth grows by one with each object or array entered, which bounds the recursion and with it
    // the stack.
    if (depth > kMaxDepth || at_ >= s_.size()) return std::nullopt;
    const char c = s_[at_];
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == '"') {
      auto text = string();
      if (!text) return std::nullopt;
      return Json(std::move(*text));
    }
    if (literal("true")) return Json(true);
    if (literal("false")) return Json(false);
    if (literal("null")) return Json(nullptr);
    // Whatever is left must be a number; a stray character, such as the ] after a trailing comma,
    // fails there for want of digits.
    return number();
  }

  std::optional<Json> object(int depth) {
    ++at_;
    Json out = Json::object();
    skip_space();
    if (at_ < s_.size() && s_[at_] == '}') {
      ++at_;
      return out;
    }
    for (;;) {
      skip_space();
      if (at_ >= s_.size() || s_[at_] != '"') return std::nullopt;
      auto key = string();
      if (!key) return std::nullopt;
      skip_space();
      if (at_ >= s_.size() || s_[at_] != ':') return std::nullopt;
      ++at_;
      skip_space();
      auto value = read(depth + 1);
      if (!value) return std::nullopt;
      out[*key] = std::move(*value);  // a repeated key: the last one counts, as in Go
      skip_space();
      if (at_ >= s_.size()) return std::nullopt;
      if (s_[at_] == '}') {
        ++at_;
        return out;
      }
      if (s_[at_] != ',') return std::nullopt;
      ++at_;
    }
  }

  std::optional<Json> array(int depth) {
    ++at_;
    Json out = Json::array();
    skip_space();
    if (at_ < s_.size() && s_[at_] == ']') {
      ++at_;
      return out;
    }
    for (;;) {
      skip_space();
      auto value = read(depth + 1);
      if (!value) return std::nullopt;
      out.push_back(std::move(*value));
      skip_space();
      if (at_ >= s_.size()) return std::nullopt;
      if (s_[at_] == ']') {
        ++at_;
        return out;
      }
      if (s_[at_] != ',') return std::nullopt;
      ++at_;
    }
  }

  // Checks JSON's grammar by hand before converting, because from_chars also takes forms that JSON
  // forbids, such as "1." and "inf".
  std::optional<Json> number() {
    const std::size_t start = at_;
    if (at_ < s_.size() && s_[at_] == '-') ++at_;
    const auto digits = [&] {
      const std::size_t from = at_;
      while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
      return at_ - from;
    };
    // A leading zero stands alone: for 012 the cursor stops at the 1, and the caller then refuses
    // the text.
    if (at_ < s_.size() && s_[at_] == '0') {
      ++at_;
    } else if (digits() == 0) {
      return std::nullopt;
    }
    if (at_ < s_.size() && s_[at_] == '.') {
      ++at_;
      if (digits() == 0) return std::nullopt;
    }
    if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
      ++at_;
      if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
      if (digits() == 0) return std::nullopt;
    }
    double value = 0;
    const auto [end, error] = std::from_chars(s_.data() + start, s_.data() + at_, value);
    // Out of range either way: Go refuses an overflow; an underflow is left to gh as well.
    if (error != std::errc() || end != s_.data() + at_) return std::nullopt;
    // Integers become doubles too, as in Go's interface{}, so 9007199254740993 turns into
    // 9007199254740992.
    return Json(value);
  }

  // Writes a code point as one to four bytes, with six bits in each byte after the first: U+FFFD
  // gives EF BF BD. Surrogates must be replaced beforehand, as nothing here refuses them.
  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Reads four hex digits without moving the cursor, so that string can look at a second escape
  // and still leave it unread. Gives nullopt when the text is too short or a character is no hex
  // digit.
  std::optional<std::uint32_t> hex4(std::size_t from) const {
    if (from + 4 > s_.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = from; i < from + 4; ++i) {
      const char c = s_[i];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return v;
  }

  // The length of the valid UTF-8 sequence at `from`, or 0.
  std::size_t utf8_length(std::size_t from) const {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s_[i]); };
    const unsigned char c = b(from);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4, cp = c & 0x07;
    } else {
      return 0;
    }
    if (from + n > s_.size()) return 0;
    for (std::size_t i = 1; i < n; ++i) {
      if ((b(from + i) & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (b(from + i) & 0x3F);
    }
    // The lead byte alone does not rule out overlong forms or surrogates: E0 80 80 decodes to 0
    // and ED A0 80 to 0xD800, and both are refused here.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return 0;
    }
    return n;
  }

  // Called with the cursor on the opening quote. A raw control character, an unknown escape or a
  // missing closing quote is an error, while bad UTF-8 and lone surrogates are replaced with
  // U+FFFD.
  std::optional<std::string> string() {
    constexpr std::uint32_t kReplacement = 0xFFFD;
    ++at_;
    std::string out;
    while (at_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[at_]);
      if (c == '"') {
        ++at_;
        return out;
      }
      if (c < 0x20) return std::nullopt;
      if (c == '\\') {
        if (at_ + 1 >= s_.size()) return std::nullopt;
        const char e = s_[at_ + 1];
        at_ += 2;
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            auto cp = hex4(at_);
            if (!cp) return std::nullopt;
            at_ += 4;
            if (*cp >= 0xD800 && *cp <= 0xDFFF) {
              // A pair only when a low half follows a high one; otherwise U+FFFD, and what
              // follows is read on its own.
              std::optional<std::uint32_t> low;
              if (*cp < 0xDC00 && s_.substr(at_, 2) == "\\u") low = hex4(at_ + 2);
              if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                at_ += 6;
                *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
              } else {
                *cp = kReplacement;
              }
            }
            put_utf8(out, *cp);
            break;
          }
          default:
            return std::nullopt;
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++at_;
        continue;
      }
      if (const std::size_t n = utf8_length(at_); n > 0) {
        out.append(s_.substr(at_, n));
        at_ += n;
      } else {
        // Only one byte is skipped for each replacement, so a valid character right after a bad
        // byte is still read.
        put_utf8(out, kReplacement);
        ++at_;
      }
    }
    return std::nullopt;
  }

  std::string_view s_;
  std::size_t at_ = 0;
};

// Printing as gh does.

bool all_finite(const Json& value) {
  // JSON has no spelling for infinity or NaN, so one of them at any depth rules out the whole
  // value.
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const Json& element : value) {
      if (!all_finite(element)) return false;
    }
  }
  return true;
}

std::string fixed(double value, int precision) {
  // The largest double has 309 digits before the point, so 400 bytes leave room for a sign and the
  // two decimals asked for here.
  char buffer[400];
  const auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, precision);
  return error == std::errc() ? std::string(buffer, end) : std::string();
}

// Go's float64 in JSON: the shortest digits that read back the same, written out in full
// below 1e21 and from 1e-6, in exponent form otherwise (a negative exponent's leading zero
// dropped).
std::string go_float(double value) {
  char buffer[64];
  const auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (error != std::errc()) return std::string();
  std::string text(buffer, end);
  const double magnitude = std::fabs(value);
  // Zero is kept out of the exponent form although it is below 1e-6. For 1e-7 to_chars writes
  // 1e-07, which the erase turns into 1e-7; 1e+21 stays as it is.
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    const std::size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
    return text;
  }
  // d.ddde±XX written out: the digits, the point moved by the exponent.
  const bool negative = text.front() == '-';
  const std::size_t e = text.find('e');
  std::string digits;
  for (std::size_t i = negative ? 1 : 0; i < e; ++i) {
    if (text[i] != '.') digits += text[i];
  }
  const int exponent = std::atoi(text.c_str() + e + 1);
  std::string out = negative ? "-" : "";
  // The three layouts by example: 0.00015 is 1.5e-04 and gives "0." + "000" + "15"; 1500 is
  // 1.5e+03 and gives "15" + "00"; 1234.5 is 1.2345e+03 and gives "1234" + "." + "5".
  if (exponent < 0) {
    out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else if (digits.size() <= static_cast<std::size_t>(exponent) + 1) {
    out += digits + std::string(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(exponent) + 1) + "." +
           digits.substr(static_cast<std::size_t>(exponent) + 1);
  }
  return out;
}

void put_go_string(std::string& out, const std::string& text) {
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      // Go's encoder escapes this character and the next two by default, so that its JSON can be
      // embedded in HTML.
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        // U+2028 and U+2029 (E2 80 A8/A9) are escaped; every other character goes as it is.
        if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
            static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
             static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
          out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void put_go_json(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    // GoJsonReader yields only this kind of number; the two integer cases below take values made
    // in other ways.
    case Json::value_t::number_float:
      out += go_float(value.get<double>());
      break;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      break;
    case Json::value_t::string:
      put_go_string(out, value.get_ref<const std::string&>());
      break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& element : value) {
        if (!first) out += ',';
        first = false;
        put_go_json(out, element);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      // nlohmann's objects keep their keys sorted bytewise, as Go sorts a map's keys.
      out += '{';
      bool first = true;
      for (const auto& [key, element] : value.items()) {
        if (!first) out += ',';
        first = false;
        put_go_string(out, key);
        out += ':';
        put_go_json(out, element);
      }
      out += '}';
      break;
    }
    default:
      out += "null";
      break;
  }
}

}  // namespace

std::optional<Json> read_go_json(std::string_view body) { return GoJsonReader(body).document(); }

std::string go_json_text(const Json& value) {
  std::string out;
  put_go_json(out, value);
  return out;
}

// A string comes out bare, without quotes or escapes, and null as empty text. Gives nullopt when
// the value holds an infinity or a NaN somewhere.
std::optional<std::string> gh_result_text(const Json& value) {
  if (!all_finite(value)) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return std::string();
  // Only a top-level float gets this layout: 3 prints as 3 and 2.5 as 2.50, while 2.5 inside an
  // array goes through go_float and stays 2.5. Likewise 1e21 is written out in full here, but as
  // 1e+21 inside an array.
  if (value.is_number_float()) {
    const double v = value.get<double>();
    return fixed(v, std::trunc(v) == v ? 0 : 2);
  }
  return go_json_text(value);
}

}  // namespace quillon
