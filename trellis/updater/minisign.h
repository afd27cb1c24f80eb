#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "quillon/result.h"

namespace quillon {

// An Ed25519 public key in minisign's form: the key's 8-byte id and the key itself.
struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Reads a whole minisign public-key file: an "untrusted comment:" line, then the Base64 of
// the algorithm "Ed", the key id and the key. Anything else in the comment is ignored.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text);

// The same key, given as the Base64 encoding of the whole public-key file (the form in which
// the program's release settings carry it).
Result<MinisignPublicKey> decode_minisign_public_key(std::string_view base64_file);

// Checks a minisign signature file (the whole text of a ".minisig") for `data` against `key`:
// the signature must be made by that key (its key id), match `data` (prehashed with
// BLAKE2b-512 for algorithm "ED", the data itself for the legacy "Ed"), and its trusted
// comment must carry a valid signature too. Any mismatch is an error. Returns the trusted
// comment's text (after "trusted comment: "), the only part of the comment lines that may be
// relied on, since it is signed.
Result<std::string> verify_minisign(const MinisignPublicKey& key, std::string_view signature_file,
                                    std::string_view data);

// Whether a verified trusted comment names `version` as one of its words (split at spaces and
// tabs), as the release script writes it: "quillon 1.2.0 linux-x86_64 quillon-1.2.0".
bool trusted_comment_names_version(std::string_view comment, std::string_view version);

// A key id as minisign prints it: upper-case hexadecimal, without leading zeros.
std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id);

}  // namespace quillon
