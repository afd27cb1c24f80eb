#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillon::testing {

// A fresh, empty folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, removes) an environment variable of this process for the life of
// the object, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Writes `content` to `path`, creating parent folders; fails the test on error.
void write_text(const std::filesystem::path& path, std::string_view content);
// The whole file; fails the test when it cannot be read.
std::string read_text(const std::filesystem::path& path);
// A folder of tests/fixtures.
std::filesystem::path fixture(std::string_view name);

// Instants for fixed UTC days, for tests that set a clock.
std::int64_t day_ms(std::string_view day, int hour = 12);

}  // namespace quillon::testing
