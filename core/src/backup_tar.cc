#include "backup_tar.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>
#include <system_error>

#include "quillon/files.h"
#include "quillon/process.h"

namespace quillon {

namespace fs = std::filesystem;

namespace {

struct ArchiveFree {
  void operator()(archive* a) const {
    if (a != nullptr) archive_free(a);
  }
};
struct EntryFree {
  void operator()(archive_entry* e) const {
    if (e != nullptr) archive_entry_free(e);
  }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;
using EntryPtr = std::unique_ptr<archive_entry, EntryFree>;

std::string archive_message(archive* a, const char* fallback) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : fallback;
}

la_ssize_t append_to_string(archive* /*a*/, void* client, const void* data, size_t size) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

// What a member that is not a plain file is, for the refusal.
const char* kind_of(mode_t type) {
  switch (type) {
    case AE_IFLNK:
      return "a symbolic link";
    case AE_IFDIR:
      return "a folder";
    case AE_IFCHR:
    case AE_IFBLK:
      return "a device";
    case AE_IFIFO:
      return "a pipe";
    case AE_IFSOCK:
      return "a socket";
    default:
      return "not a plain file";
  }
}

}  // namespace

Result<std::string> pack_tar_gz(const std::vector<TarMember>& members, std::int64_t mtime_s) {
  ArchivePtr a(archive_write_new());
  if (!a) return Error{"could not start the backup archive"};
  std::string out;
  if (archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK ||
      archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open2(a.get(), &out, nullptr, append_to_string, nullptr, nullptr) !=
          ARCHIVE_OK) {
    return Error{"could not start the backup archive: " + archive_message(a.get(), "unknown")};
  }
  EntryPtr entry(archive_entry_new());
  for (const TarMember& m : members) {
    archive_entry_clear(entry.get());
    archive_entry_set_pathname_utf8(entry.get(), m.name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0600);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(m.bytes.size()));
    archive_entry_set_mtime(entry.get(), static_cast<time_t>(mtime_s), 0);
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK ||
        archive_write_data(a.get(), m.bytes.data(), m.bytes.size()) !=
            static_cast<la_ssize_t>(m.bytes.size())) {
      return Error{"could not add " + m.name +
                   " to the backup: " + archive_message(a.get(), "unknown")};
    }
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) {
    return Error{"could not finish the backup archive: " + archive_message(a.get(), "unknown")};
  }
  return out;
}

Status unpack_tar_gz(const fs::path& file, const std::vector<std::string>& folders,
                     std::uint64_t max_member_bytes, std::uint64_t max_total_bytes,
                     std::size_t max_members, const std::function<Status(TarMember&&)>& take) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return Error{"could not read " + path_text(file) + ": " + ec.message()};
  // Gzip shrinks records many times over, so a file this large is no backup of ours.
  if (size > max_total_bytes) return Error{path_text(file) + " is too large for a backup"};
  auto bytes = read_file(file);
  if (!bytes) return bytes.error();

  ArchivePtr a(archive_read_new());
  if (!a) return Error{"could not start reading the backup"};
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), bytes->data(), bytes->size()) != ARCHIVE_OK) {
    return Error{"the file is damaged or not a backup: " + archive_message(a.get(), "unreadable")};
  }
  std::size_t count = 0;
  std::uint64_t total = 0;
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      return Error{count == 0 ? "the file is damaged or not a backup: " +
                                    archive_message(a.get(), "unreadable")
                              : "the backup is damaged after " + std::to_string(count) +
                                    " members: " + archive_message(a.get(), "unreadable")};
    }
    const char* raw_name = archive_entry_pathname_utf8(entry);
    if (raw_name == nullptr) return Error{"the backup holds a member whose name is not UTF-8"};
    std::string name = raw_name;
    if (++count > max_members) return Error{"the backup holds too many members"};
    const mode_t type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) != nullptr) {
      return Error{"the backup member " + name + " is a link"};
    }
    if (type == AE_IFDIR) {
      if (!name.empty() && name.back() == '/') name.pop_back();
      if (std::find(folders.begin(), folders.end(), name) == folders.end()) {
        return Error{"the backup holds a folder that is not part of a data folder: " + name};
      }
      continue;
    }
    if (type != AE_IFREG) return Error{"the backup member " + name + " is " + kind_of(type)};
    if (archive_entry_sparse_count(entry) > 0) {
      return Error{"the backup member " + name + " is a sparse file"};
    }
    const la_int64_t declared = archive_entry_size(entry);
    if (declared < 0 || static_cast<std::uint64_t>(declared) > max_member_bytes) {
      return Error{"the backup member " + name + " is larger than a record may be"};
    }
    total += static_cast<std::uint64_t>(declared);
    if (total > max_total_bytes) return Error{"the backup holds more data than a restore takes"};
    TarMember member{std::move(name), {}};
    member.bytes.resize(static_cast<std::size_t>(declared));
    std::size_t got = 0;
    while (got < member.bytes.size()) {
      const la_ssize_t n =
          archive_read_data(a.get(), member.bytes.data() + got, member.bytes.size() - got);
      if (n < 0) {
        return Error{"the backup is damaged in " + member.name + ": " +
                     archive_message(a.get(), "unreadable")};
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got != member.bytes.size())
      return Error{"the backup is damaged: it ends inside " + member.name};
    if (Status taken = take(std::move(member)); !taken) return taken;
  }
  return {};
}

}  // namespace quillon
