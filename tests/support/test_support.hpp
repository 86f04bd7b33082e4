#pragma once
// Small helpers shared by the tests: scratch folders, environment overrides, file contents.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelmora::testing {

namespace fs = std::filesystem;

// A fresh folder below the test's scratch area (KELMORA_TEST_SCRATCH, else the system temp folder),
// removed again when the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view name) const { return path_ / fs::path(std::string(name)); }

 private:
  fs::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

void write_bytes(const fs::path& path, std::string_view bytes);
std::string read_bytes(const fs::path& path);
// The repository's source folder (KELMORA_SOURCE_DIR, set by CTest).
fs::path source_dir();
// The build folder (KELMORA_BINARY_DIR, set by CTest).
fs::path binary_dir();

}  // namespace kelmora::testing
