#pragma once
// Small helpers shared by the tests: scratch folders, environment overrides, file contents.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kelmora::testing {

namespace fs = std::filesystem;

// A fresh folder below the test's scratch area, removed again when the object goes out of scope. The
// area is KELMORA_TEST_SCRATCH (CTest sets it to a folder of the build tree); a test program started
// by hand uses test-scratch/by-hand in the build tree, not the system's temporary folder, which is
// often a tmpfs that keeps every file in memory (Windows, where the build tree may be out of reach of
// the emulator, keeps the temporary folder).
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
// The names in `folder` that end in ".tmp" (temporary files of replacements, "<name>.<12 hex>.tmp"),
// sorted; empty for a missing folder.
std::vector<std::string> temporary_files(const fs::path& folder);
// A pattern (POSIX extended regular expression) of the part a replacement adds to the target's name.
inline constexpr const char* TEMPORARY_SUFFIX = "\\.[0-9a-f]{12}\\.tmp";
// `text` as a POSIX extended regular expression that matches exactly it.
std::string regex_escape(std::string_view text);
// A pattern of the message of a failure with a replacement's temporary file of `target` (the path as
// the message names it): platform::error_message(errno_value, "<target>.<12 hex digits>.tmp").
std::string temporary_file_error_pattern(int errno_value, std::string_view target);
// The repository's source folder (KELMORA_SOURCE_DIR, set by CTest).
fs::path source_dir();
// The build folder (KELMORA_BINARY_DIR, set by CTest).
fs::path binary_dir();

#ifndef _WIN32
// What run_in_child sets up in the child before it runs the body.
struct ChildSetup {
  // The child's working folder, so that the body can name its files relatively.
  std::optional<fs::path> folder = std::nullopt;
  // Run as an ordinary user, so that file permissions bind. When the tests run as root, the child
  // hands `folder` and everything below it to the user nobody (65534) and then becomes that user.
  bool unprivileged = false;
  // RLIMIT_FSIZE: a write that would make any file larger fails with EFBIG ("File too large"), as
  // writes onto a full disk fail. SIGXFSZ is ignored so that the write reports the error.
  std::optional<std::uint64_t> max_file_size = std::nullopt;
};
// Runs `body` in a forked child process and returns its result: "" for success, otherwise what went
// wrong. Failures of the set-up, exceptions and a child that dies come back as descriptions too.
// Use it for what must not happen in the test process itself (privileges, limits, working folder).
std::string run_in_child(const std::function<std::string()>& body, const ChildSetup& setup = {});
// How many of the file's pages are in the page cache (mincore over a read-only mapping). Throws
// std::runtime_error when the file cannot be mapped.
std::size_t cached_pages(const fs::path& path);
// Why files in `folder` cannot leave the page cache (it lies on a tmpfs or ramfs, which keeps files
// only in memory), or "" when they can. The page-cache tests skip with this reason.
std::string page_cache_unusable(const fs::path& folder);
#endif

// The message of the FileError that `fn` throws, or "no FileError" when it throws none (any other
// exception propagates). Inline, so that the test support itself needs no part of the core.
inline std::string file_error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const FileError& e) {
    return e.what();
  }
  return "no FileError";
}

}  // namespace kelmora::testing
