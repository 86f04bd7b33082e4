/*
 * Finds the folder of the running program, from GetModuleFileNameW on Windows and from the
 * /proc/self/exe link elsewhere, and gives nullopt when that fails.
 */
#include "journal/executable_folder.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

#include <system_error>
#include <vector>

namespace kelmora {

std::optional<std::filesystem::path> executable_folder() {
#ifdef _WIN32
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    // A length that fills the buffer means the path was cut short, so the loop doubles it, from
    // 260 up to 33280 characters.
    if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n)).parent_path();
    if (buffer.size() > 32768) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
#else
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
#endif
}

}  // namespace kelmora
