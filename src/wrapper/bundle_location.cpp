/*
 * Picks the data folder at run time: the running executable's location leads to the installed
 * folder, and the source tree's folder is the answer when that location is unknown or has no such
 * directory.
 */
#include "wrapper/bundle_location.hpp"

#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

#include "kelmora/build_settings.hpp"

namespace kelmora::wrapper::detail {

namespace fs = std::filesystem;

namespace {

fs::path executable_folder() {
#ifdef _WIN32
  std::wstring buffer(32768, L'\0');
  const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  // 0 means failure and a full buffer means a truncated path; both give an empty path, which
  // bundle_folder() takes as unknown.
  if (length == 0 || length >= buffer.size()) return {};
  buffer.resize(length);
  return fs::path(buffer).parent_path();
#else
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
#endif
}

fs::path utf8_path(const char* text) {
  const std::string s(text);
  // On Windows a plain char string would be read in the active code page; char8_t marks it as
  // UTF-8.
  return fs::path(std::u8string(s.begin(), s.end()));
}

}  // namespace

fs::path bundle_folder() {
  const fs::path bin = executable_folder();
  if (!bin.empty()) {
    std::error_code ec;
    const fs::path installed = bin / utf8_path(build::INSTALLED_DATA_RELDIR);
    // An error while checking counts as "no directory".
    if (fs::is_directory(installed, ec)) return installed.lexically_normal();
  }
  return utf8_path(build::SOURCE_DATA_DIR);
}

}  // namespace kelmora::wrapper::detail
