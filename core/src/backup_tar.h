#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "quillon/result.h"

namespace quillon {

// The backup's container: a gzip-compressed tar of plain files, through libarchive.

struct TarMember {
  std::string name;  // relative, "/"-separated, UTF-8
  std::string bytes;
};

// The archive's bytes: every member as a plain file (0600, `mtime_s`), in the given order.
Result<std::string> pack_tar_gz(const std::vector<TarMember>& members, std::int64_t mtime_s);

// Reads `file` member by member and hands each plain file to `take`, which may refuse it
// (its error ends the reading and is returned). Links, devices, folders other than
// `folders`, members over `max_member_bytes`, more than `max_members` members or more than
// `max_total_bytes` in all, and a damaged or truncated file are refused with a message that
// names the member.
Status unpack_tar_gz(const std::filesystem::path& file, const std::vector<std::string>& folders,
                     std::uint64_t max_member_bytes, std::uint64_t max_total_bytes,
                     std::size_t max_members, const std::function<Status(TarMember&&)>& take);

}  // namespace quillon
