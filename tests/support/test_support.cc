/*
 * Gives tests temporary folders, scoped environment changes, file access and fixed instants. The
 * set and remove helpers differ by platform, and ScopedEnv sits on top of them, so its own logic
 * is the same on both. Problems are reported through ADD_FAILURE, which marks the test failed but
 * lets it run on, so callers still get a value back.
 */
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <fstream>
#include <random>
#include <sstream>

#include "quillon/dates.h"
#include "quillon/process.h"

namespace quillon::testing {

namespace fs = std::filesystem;

#ifdef _WIN32
namespace {
std::wstring wide(const std::string& utf8) {
  std::wstring out(utf8.size() + 1, L'\0');
  // The length -1 makes the count include the terminating null, hence n - 1 below. UTF-8 never
  // needs more UTF-16 units than it has bytes, so the buffer suffices: a two-byte "é" gets 3
  // units, n is 2 and one remains.
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, out.data(), static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n - 1) : 0);
  return out;
}
// Values are UTF-8, whatever the process's code page.
void set_env(const std::string& name, const std::string& value) {
  _wputenv_s(wide(name).c_str(), wide(value).c_str());
}
// An empty value removes the variable.
void unset_env(const std::string& name) { _wputenv_s(wide(name).c_str(), L""); }
}  // namespace

TempDir::TempDir() {
  std::random_device random;
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    const fs::path candidate =
        fs::temp_directory_path() / ("quillon-test-" + std::to_string(random()));
    std::error_code ec;
    // create_directory returns false for a folder that already exists, so a name collision draws
    // another number instead of sharing the folder.
    if (fs::create_directory(candidate, ec)) path_ = candidate;
  }
  if (path_.empty()) ADD_FAILURE() << "could not make a temporary folder";
}
#else
namespace {
void set_env(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}
void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }
}  // namespace

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "quillon-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real folder name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}
#endif

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable again first.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  // The iteration above visits only what lies inside the folder, not the folder itself.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // Must be read before the change below, or the destructor would restore the new value.
  saved_ = environment_variable(name_.c_str());
  if (value) {
    set_env(name_, *value);
  } else {
    unset_env(name_);
  }
}

// Objects for the same variable must end in reverse order of creation, as nested scopes do, to
// bring back the first value.
ScopedEnv::~ScopedEnv() {
  if (saved_) {
    set_env(name_, *saved_);
  } else {
    unset_env(name_);
  }
}

void write_text(const fs::path& path, std::string_view content) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) ADD_FAILURE() << "could not write " << path;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "could not read " << path;
    return {};
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

fs::path fixture(std::string_view name) { return fs::path(QUILLON_FIXTURES_DIR) / name; }

std::int64_t day_ms(std::string_view day, int hour) {
  const auto n = parse_day(day);
  if (!n) ADD_FAILURE() << "not a day: " << day;
  // With the default hour 12 this adds 43,200,000 ms to the start of the day; an unparsable day
  // counts as day 0.
  return n.value_or(0) * kMsPerDay + hour * 3600LL * 1000;
}

}  // namespace quillon::testing
