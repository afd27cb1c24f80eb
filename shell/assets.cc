/*
 * Serves page files with their MIME types, either from the copy built into the program or from a
 * folder on disk. PageFiles::read chooses by whether a folder was set: the built-in copy is
 * searched by exact name, while a folder path must first pass is_plain_relative and is then read
 * afresh at each request. Both ways take the type from the extension.
 */
#include "shell/assets.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "quillon/files.h"

namespace quillon {

namespace {

std::string_view without_leading_slash(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

// A relative path made only of ordinary segments: no empty, "." or ".." segment, no hidden
// file, no backslash or NUL.
bool is_plain_relative(std::string_view path) {
  if (path.empty()) return false;
  std::size_t start = 0;
  // The bound includes path.size() so that a trailing slash yields a final empty segment and is
  // refused: "a/" gives "a", then "" at index 2. For "a/b" the last step sets start to 4, past the
  // size of 3, and the loop ends.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    // Testing the first character covers ".", ".." and hidden names at once.
    if (segment.empty() || segment.front() == '.') return false;
    if (segment.find('\\') != std::string_view::npos) return false;
    if (segment.find('\0') != std::string_view::npos) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  }};
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder name: "v1.2/readme" has no extension and gets
  // the fallback type.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(path.substr(dot));
  // Lower-casing lets "LOGO.PNG" match ".png". The unsigned char parameter matters because
  // std::tolower is undefined for negative values other than EOF.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [suffix, mime] : kTypes) {
    if (ext == suffix) return mime;
  }
  return "application/octet-stream";
}

std::optional<PageAsset> find_asset(std::string_view path) {
  path = without_leading_slash(path);
  for (const EmbeddedFile& f : renderer_files()) {
    if (f.path == path) return PageAsset{f.bytes, mime_type_for(path)};
  }
  return std::nullopt;
}

PageFiles PageFiles::from_folder(std::filesystem::path folder) {
  PageFiles files;
  files.folder_ = std::move(folder);
  return files;
}

Result<PageFiles::File> PageFiles::read(std::string_view path) const {
  path = without_leading_slash(path);
  const std::string not_found = "no page file " + std::string(path);
  if (!folder_) {
    const auto asset = find_asset(path);
    if (!asset) return Error{not_found};
    return File{std::string(asset->bytes), std::string(asset->mime)};
  }
  if (!is_plain_relative(path)) return Error{not_found};
  const std::filesystem::path file = *folder_ / std::filesystem::path(std::string(path));
  std::error_code ec;
  // Folders and paths whose status cannot be read end up here too and are reported as missing; a
  // failure while reading an existing file keeps its own error.
  if (!std::filesystem::is_regular_file(file, ec)) return Error{not_found};
  auto bytes = read_file(file);
  if (!bytes) return bytes.error();
  return File{std::move(bytes).value(), std::string(mime_type_for(path))};
}

}  // namespace quillon
