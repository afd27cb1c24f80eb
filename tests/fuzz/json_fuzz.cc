// The strict JSON parser, and the written forms read back: whatever parses must come back as
// the same value from its pretty and its compact text, with or without written text spliced in.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "quillon/json_text.h"

namespace {

using namespace quillon;

template <class J>
void require_reads_back(const J& value, const std::string& text, const char* form) {
  const auto again = [&] {
    if constexpr (std::is_same_v<J, OrderedJson>) {
      return parse_json(text);
    } else {
      return parse_generic_json(text);
    }
  }();
  fuzz_require(again.has_value(), form, again ? std::string_view() : again.error().message);
  fuzz_require(*again == value, form, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ordered = parse_json(text);
  const auto generic = parse_generic_json(text);
  if (ordered.has_value() != generic.has_value()) {
    fuzz_require(false, "the ordered and the generic parser disagree",
                 ordered ? generic.error().message : ordered.error().message);
  }
  if (!ordered) return 0;

  fuzz_require(to_generic(*ordered) == *generic, "the two parsers read different values");
  require_reads_back(*ordered, to_pretty(*ordered), "the ordered pretty text reads back");
  require_reads_back(*generic, to_pretty(*generic), "the pretty text reads back");
  require_reads_back(*generic, to_compact(*generic), "the compact text reads back");

  // Written text carried inside a value is spliced into the compact form as it stands.
  const Json spliced = Json::array({json_text_value(to_compact(*generic)), *generic});
  require_reads_back(Json::array({*generic, *generic}), to_compact(spliced),
                     "the compact text with written text inside reads back");
  return 0;
}
