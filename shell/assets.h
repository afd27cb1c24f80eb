#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quillon/result.h"
#include "shell/embedded_files.h"

namespace quillon {

// Every file of the page folder, built into the program (the quillon_renderer target).
std::span<const EmbeddedFile> renderer_files();

// A built-in page file: its bytes and the MIME type to serve it with.
struct PageAsset {
  std::string_view bytes;
  std::string_view mime;
};

// The built-in page file at `path` ("index.html", "/vendor/trellis-bridge.js"; one leading
// "/" is allowed); nullopt when there is none.
std::optional<PageAsset> find_asset(std::string_view path);

// The MIME type for a file name, by its extension; "application/octet-stream" when unknown.
std::string_view mime_type_for(std::string_view path);

// Where a host reads the page: the built-in copy, or — during development, so that a change
// to the page needs no rebuild — the page's source folder.
class PageFiles {
 public:
  struct File {
    std::string bytes;
    std::string mime;
  };

  // The built-in copy.
  PageFiles() = default;
  // The files of `folder`, read at every request.
  static PageFiles from_folder(std::filesystem::path folder);

  // The file at `path` (same form as find_asset). Paths that step outside the page ("..",
  // absolute paths, hidden files) are refused like missing ones.
  Result<File> read(std::string_view path) const;

  const std::optional<std::filesystem::path>& folder() const { return folder_; }

 private:
  std::optional<std::filesystem::path> folder_;
};

}  // namespace quillon
