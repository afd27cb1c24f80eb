#include "quillon/text.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

TEST(Utf8LossyTest, ReplacesEachMaximalInvalidSubpart) {
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"plain \xC3\xA9", "plain \xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      // A truncated three-byte sequence is one replacement, not two.
      {"a\xE2\x82", "a\xEF\xBF\xBD"},
      // Overlong forms and surrogates are never decoded.
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(utf8_lossy(c.bytes), c.text);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text);
  }
}

TEST(DecodeBase64Test, AcceptsOnlyCanonicalText) {
  const struct {
    const char* text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", std::string()},
      {"aGk=", std::string("hi")},
      {"aGVsbG8=", std::string("hello")},
      {"aGVsbA==", std::string("hell")},
      {"/w==", std::string("\xFF")},
      {"aGk", std::nullopt},       // padding missing
      {"aGl=", std::nullopt},      // unused bits set: not the canonical form of "hi"
      {"aGVsbB==", std::nullopt},  // the same with two padding characters
      {"aG=k", std::nullopt},      // padding inside a group
      {"aGk=aGk=", std::nullopt},  // padding before the end
      {"aG k", std::nullopt},
      {"aGk-", std::nullopt},  // the URL-safe alphabet is another encoding
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_base64(c.text), c.bytes);
  }
}

}  // namespace
}  // namespace quillon
