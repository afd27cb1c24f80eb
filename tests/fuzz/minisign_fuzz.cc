// The minisign readers: public-key files (as text and as the Base64 the release settings
// carry) and signature files checked against a fixed test key and fixed data. The seeds in
// corpus/minisign hold that key and signatures made with it over kSignedData.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "quillon/text.h"
#include "trellis/updater/minisign.h"

namespace {

using namespace quillon;

// A throwaway key pair made with `minisign -G -W`; its secret key was not kept.
constexpr std::string_view kTestKey =
    "untrusted comment: minisign public key BBA9E4F8881EEE96\n"
    "RWSW7h6I+OSpu3uenq6mfoanebzt+ZmQsiZglViiba+PCvztF+3xKVcV\n";
constexpr std::string_view kSignedData = "quillon fuzz data\n";

const MinisignPublicKey& test_key() {
  static const MinisignPublicKey key = [] {
    auto parsed = parse_minisign_public_key(kTestKey);
    fuzz_require(parsed.has_value(), "the test key does not parse");
    return *parsed;
  }();
  return key;
}

void check_key(std::string_view text) {
  if (const auto key = parse_minisign_public_key(text)) {
    fuzz_require(!minisign_key_id_text(key->key_id).empty(), "a key id has no text");
  }
  // The Base64 form reads as the file it encodes.
  const auto from_base64 = decode_minisign_public_key(text);
  if (const auto file = decode_base64(trim(text))) {
    const auto direct = parse_minisign_public_key(*file);
    fuzz_require(from_base64.has_value() == direct.has_value(),
                 "a Base64 key file reads otherwise than its text");
    if (direct) {
      fuzz_require(from_base64->key_id == direct->key_id && from_base64->key == direct->key,
                   "a Base64 key file gives another key than its text");
    }
  } else {
    fuzz_require(!from_base64, "a key was read from text that is not Base64");
  }
}

void check_signature(std::string_view text) {
  if (!verify_minisign(test_key(), text, kSignedData)) return;
  // A signature that holds for the data must not hold for anything else.
  const std::string other = std::string(kSignedData) + "!";
  fuzz_require(!verify_minisign(test_key(), text, other), "a signature holds for other data");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_key(text);
  check_signature(text);
  return 0;
}
