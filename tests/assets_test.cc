/*
 * Checks the page's files along both ways they are served: built into the program, and read from a
 * folder on disk. The built-in files are compared with their sources in content and in the set of
 * paths, so a lost file fails as surely as an altered one. Folder reads go through a PageFiles
 * object, which must refuse paths that leave the folder or are spelled in an unusual way.
 */
#include "shell/assets.h"

#include <gtest/gtest.h>

#include <set>

#include "support/test_support.h"

namespace quillon {

// The files of tests/fixtures/embed, built into this test by the same generator as the page.
std::span<const EmbeddedFile> test_embedded_files();

namespace {

namespace fs = std::filesystem;
using testing::fixture;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(AssetsTest, EmbeddedFilesKeepEveryByte) {
  std::set<std::string> paths;
  for (const EmbeddedFile& f : test_embedded_files()) {
    SCOPED_TRACE(f.path);
    paths.insert(std::string(f.path));
    EXPECT_EQ(f.bytes, read_text(fixture("embed") / f.path));
  }
  // Without this check a file missing from the build would go unnoticed, since the loop visits
  // just what was built in.
  EXPECT_EQ(paths, (std::set<std::string>{"a.txt", "empty.css", "nested/b.bin"}));
}

TEST(AssetsTest, ThePageBuiltIntoTheProgramIsThePageFolder) {
  // Every ordinary file of the page folder is there, byte for byte, and nothing else.
  const fs::path source = QUILLON_RENDERER_SOURCE_DIR;
  std::set<std::string> expected;
  for (const auto& entry : fs::recursive_directory_iterator(source)) {
    const std::string rel = fs::relative(entry.path(), source).generic_string();
    // These conditions must match what the build leaves out, or the two sets differ. Hidden names
    // need two tests: one for the top level, one for any folder below.
    if (!entry.is_regular_file() || rel == "CMakeLists.txt" ||
        rel.find("/.") != std::string::npos || rel.front() == '.' ||
        rel.rfind("node_modules/", 0) == 0) {
      continue;
    }
    expected.insert(rel);
  }
  std::set<std::string> built;
  for (const EmbeddedFile& f : renderer_files()) built.insert(std::string(f.path));
  EXPECT_EQ(built, expected);
  for (const std::string& rel : expected) {
    SCOPED_TRACE(rel);
    const auto asset = find_asset("/" + rel);
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->bytes, read_text(source / rel));
    EXPECT_EQ(asset->mime, mime_type_for(rel));
  }
  EXPECT_FALSE(find_asset("CMakeLists.txt"));
}

TEST(AssetsTest, MimeTypesFollowTheExtension) {
  const struct {
    const char* path;
    const char* mime;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"vendor/shared-styles/index.css", "text/css; charset=utf-8"},
      {"preload-bridge.js", "text/javascript; charset=utf-8"},
      {"icons/32x32.PNG", "image/png"},
      {"vendor.d/LICENSE", "application/octet-stream"},
      {"noext", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(mime_type_for(c.path), c.mime);
  }
}

TEST(AssetsTest, TheSourceFolderOptionServesOnlyFilesInsideIt) {
  TempDir root;
  write_text(root / "page" / "app.js", "console.log(1);");
  write_text(root / "page" / "vendor" / "x.css", "a{}");
  write_text(root / "page" / ".env", "SECRET");
  write_text(root / "secret.txt", "outside");
  const PageFiles page = PageFiles::from_folder(root / "page");

  const auto js = page.read("/app.js");
  ASSERT_TRUE(js) << js.message();
  EXPECT_EQ(js->bytes, "console.log(1);");
  EXPECT_EQ(js->mime, "text/javascript; charset=utf-8");
  ASSERT_TRUE(page.read("vendor/x.css"));

  // Some of these do lead to existing files, such as ./app.js and vendor//x.css, and are still
  // refused for their spelling. The folder itself and its subfolder are no files.
  for (const char* path : {"../secret.txt", "vendor/../../secret.txt", ".env", "vendor//x.css",
                           "./app.js", "vendor\\x.css", "", "/", "vendor", "missing.js"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(page.read(path));
  }
  // An absolute path inside a request stays inside the folder.
  EXPECT_FALSE(page.read(("/" + (root / "secret.txt").string()).c_str()));
}

}  // namespace
}  // namespace quillon
