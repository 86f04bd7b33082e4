#include "exports/target_file.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "core/error.hpp"
#include "core/files.hpp"

namespace kelmora::exports::detail {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const noexcept {
    if (f) std::fclose(f);
  }
};

std::FILE* open_for_writing(const std::filesystem::path& target) {
#ifdef _WIN32
  return ::_wfopen(target.c_str(), L"wb");
#else
  return std::fopen(target.c_str(), "wb");
#endif
}

[[noreturn]] void fail(int error, const std::filesystem::path& target) {
  throw FileError(files::error_message(error != 0 ? error : EIO, target));
}

}  // namespace

void write_target(const std::filesystem::path& target, std::string_view content) {
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> file(open_for_writing(target));
  if (!file) fail(errno, target);
  if (!content.empty() && std::fwrite(content.data(), 1, content.size(), file.get()) != content.size()) {
    fail(errno, target);
  }
  errno = 0;
  if (std::fclose(file.release()) != 0) fail(errno, target);
}

}  // namespace kelmora::exports::detail
