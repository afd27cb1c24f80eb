#include "backup_tar.h"

namespace quillon {

// A build without libarchive: the verbs say so instead of writing a home-made format.

namespace {
constexpr const char* kUnavailable = "backup is not available in this build";
}  // namespace

bool backup_supported() { return false; }

Result<std::string> pack_tar_gz(const std::vector<TarMember>& /*members*/,
                                std::int64_t /*mtime_s*/) {
  return Error{kUnavailable};
}

Status unpack_tar_gz(const std::filesystem::path& /*file*/,
                     const std::vector<std::string>& /*folders*/,
                     std::uint64_t /*max_member_bytes*/, std::uint64_t /*max_total_bytes*/,
                     std::size_t /*max_members*/,
                     const std::function<Status(TarMember&&)>& /*take*/) {
  return Error{kUnavailable};
}

}  // namespace quillon
