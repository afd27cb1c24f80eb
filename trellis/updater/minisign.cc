/*
 * Reads minisign public keys and checks signature files against them with libsodium. A key arrives
 * as file text or as the Base64 of that text, and both ways end in the same parser. Verification
 * checks the file's form, the key id, the signature over the data and the signature over the
 * trusted comment, in that order, and hands out the comment only when all have passed. The version
 * check at the end is meant for that returned comment, not for one taken from an unverified file.
 */
#include "trellis/updater/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "quillon/text.h"

namespace quillon {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The static local runs sodium_init once, even with several threads calling, and keeps the
// outcome, so a failure is not retried. A result of 1 means the library was initialised already
// and counts as ready.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  // minisign shows the id as a little-endian 64-bit number in hexadecimal, without leading
  // zeros.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  // Walks from the last byte to the first, because the last is the most significant. An id with
  // bytes 2A 01 followed by six zeros becomes "000000000000012A" and is returned as "12A".
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) {
    text += kDigits[*it >> 4];
    text += kDigits[*it & 0xF];
  }
  const std::size_t first = text.find_first_not_of('0');
  return first == std::string::npos ? "0" : text.substr(first);
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text) {
  const std::vector<std::string_view> lines = split_lines(file_text);
  if (lines.size() < 2 || lines[0].substr(0, kUntrustedPrefix.size()) != kUntrustedPrefix) {
    return Error{"not a minisign public key: it must start with an untrusted comment line"};
  }
  const std::optional<std::string> raw = decode_base64(trim(lines[1]));
  // The 42 bytes are the algorithm at 0 to 1, the key id at 2 to 9 and the key at 10 to 41. The
  // exact length makes the fixed offsets below valid.
  if (!raw || raw->size() != 2 + 8 + 32) {
    return Error{"not a minisign public key: the key line is not the Base64 of 42 bytes"};
  }
  if (raw->substr(0, 2) != "Ed") {
    return Error{"not a minisign public key: unknown key algorithm"};
  }
  MinisignPublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

// There are two layers of Base64: this one wraps the whole file, and the key line inside it is
// encoded again.
Result<MinisignPublicKey> decode_minisign_public_key(std::string_view base64_file) {
  const std::optional<std::string> file = decode_base64(trim(base64_file));
  if (!file) return Error{"the public key is not the Base64 of a minisign public-key file"};
  return parse_minisign_public_key(*file);
}

Result<std::string> verify_minisign(const MinisignPublicKey& key, std::string_view signature_file,
                                    std::string_view data) {
  if (!sodium_ready()) return Error{"the signature library could not be initialised"};
  const std::vector<std::string_view> lines = split_lines(signature_file);
  if (lines.size() < 4 || lines[0].substr(0, kUntrustedPrefix.size()) != kUntrustedPrefix ||
      lines[2].substr(0, kTrustedPrefix.size()) != kTrustedPrefix) {
    return Error{"the signature is not a minisign signature file"};
  }
  const std::optional<std::string> packet = decode_base64(trim(lines[1]));
  const std::optional<std::string> global = decode_base64(trim(lines[3]));
  // The packet holds the algorithm, the key id and a 64-byte signature, 74 bytes in all. The views
  // taken below depend on these lengths and on the decoded packet staying alive.
  if (!packet || packet->size() != 2 + 8 + crypto_sign_BYTES || !global ||
      global->size() != crypto_sign_BYTES) {
    return Error{"the signature is not a minisign signature file"};
  }
  const std::string_view algorithm = std::string_view(*packet).substr(0, 2);
  const std::string_view key_id = std::string_view(*packet).substr(2, 8);
  const std::string_view signature = std::string_view(*packet).substr(10);

  // The id is compared first so that a file signed with another key gets a message naming both
  // keys. A matching id proves nothing by itself; the signature checks decide.
  if (std::memcmp(key_id.data(), key.key_id.data(), key.key_id.size()) != 0) {
    std::array<std::uint8_t, 8> id{};
    std::copy(key_id.begin(), key_id.end(), id.begin());
    return Error{"the update is signed with the key " + minisign_key_id_text(id) +
                 ", not with the configured key " + minisign_key_id_text(key.key_id)};
  }

  // Starts as a failure, so only a successful verification can set it to zero.
  int verified = -1;
  // The two names differ only in the case of the second letter. For "ED" the signature covers the
  // 64-byte digest of the data, so the digest takes the place of the data in the check.
  if (algorithm == "ED") {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, bytes(data), data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(bytes(signature), digest, sizeof digest, key.key.data());
  } else if (algorithm == "Ed") {
    verified =
        crypto_sign_verify_detached(bytes(signature), bytes(data), data.size(), key.key.data());
  } else {
    return Error{"the signature uses an unknown algorithm"};
  }
  if (verified != 0) return Error{"the signature does not match the downloaded file"};

  // The trusted comment is signed together with the signature, so that neither can be
  // swapped for another's.
  const std::string_view comment = lines[2].substr(kTrustedPrefix.size());
  // The signed message is the 64 raw signature bytes followed directly by the comment text,
  // without its prefix.
  std::string signed_comment(signature);
  signed_comment += comment;
  if (crypto_sign_verify_detached(bytes(*global), bytes(signed_comment), signed_comment.size(),
                                  key.key.data()) != 0) {
    return Error{"the signature's trusted comment does not match its signature"};
  }
  return std::string(comment);
}

// Compares whole words, so "1.2" is not found in "quillon 1.2.0 linux-x86_64".
bool trusted_comment_names_version(std::string_view comment, std::string_view version) {
  std::size_t start = 0;
  // The bound includes the size itself, where substr still gives an empty word; the step past the
  // last word then ends the loop.
  while (start <= comment.size()) {
    std::size_t end = comment.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = comment.size();
    // Neighbouring separators produce empty words, which an empty version would match, so that
    // case returns false.
    if (comment.substr(start, end - start) == version) return !version.empty();
    start = end + 1;
  }
  return false;
}

}  // namespace quillon
