#include "core/files.hpp"

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <functional>

#include "core/error.hpp"
#include "platform/platform.hpp"

#ifdef _WIN32
#include <io.h>
#include <fcntl.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kelmora::files {

namespace {

#ifdef _WIN32
int open_for_reading(const fs::path& path) { return ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY); }
int open_for_writing(const fs::path& path) {
  return ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
}
long long read_some(int fd, char* buf, std::size_t n) { return ::_read(fd, buf, static_cast<unsigned>(n)); }
long long write_some(int fd, const char* buf, std::size_t n) { return ::_write(fd, buf, static_cast<unsigned>(n)); }
int sync_file(int fd) { return ::_commit(fd); }
int close_file(int fd) { return ::_close(fd); }
bool is_directory_fd(int fd) {
  struct _stat64 st {};
  return ::_fstat64(fd, &st) == 0 && (st.st_mode & _S_IFDIR) != 0;
}
#else
int open_for_reading(const fs::path& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }
int open_for_writing(const fs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}
long long read_some(int fd, char* buf, std::size_t n) { return ::read(fd, buf, n); }
long long write_some(int fd, const char* buf, std::size_t n) { return ::write(fd, buf, n); }
int sync_file(int fd) { return ::fsync(fd); }
int close_file(int fd) { return ::close(fd); }
bool is_directory_fd(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}
#endif

constexpr std::size_t CHUNK = 1 << 20;

}  // namespace

std::string error_message(int errno_value, const fs::path& path) {
  return "[Errno " + std::to_string(errno_value) + "] " + std::strerror(errno_value) + ": '" +
         platform::path_text(path) + "'";
}

std::string error_message(const std::error_code& ec, const fs::path& path) {
#ifdef _WIN32
  if (ec.category() == std::system_category()) {
    return "[WinError " + std::to_string(ec.value()) + "] " + ec.message() + ": '" + platform::path_text(path) + "'";
  }
#endif
  return "[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": '" + platform::path_text(path) + "'";
}

void read_chunks(const fs::path& path, const std::function<void(std::string_view)>& consume) {
  const int fd = open_for_reading(path);
  if (fd < 0) throw FileError(error_message(errno, path));
  if (is_directory_fd(fd)) {
    close_file(fd);
    throw FileError(error_message(EISDIR, path));
  }
  std::string buffer;
  buffer.resize(CHUNK);
  for (;;) {
    const long long got = read_some(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close_file(fd);
      throw FileError(error_message(err, path));
    }
    if (got == 0) break;
    try {
      consume(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    } catch (...) {
      close_file(fd);
      throw;
    }
  }
  close_file(fd);
}

std::string read_file(const fs::path& path) {
  std::string content;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (!ec && size > 0) content.reserve(static_cast<std::size_t>(size));
  read_chunks(path, [&](std::string_view chunk) { content.append(chunk); });
  return content;
}

bool is_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

void write_file_atomic(const fs::path& path, std::string_view content) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) throw FileError(error_message(EISDIR, path));
  fs::path temp = path;
  temp += ".tmp";
  const int fd = open_for_writing(temp);
  if (fd < 0) throw FileError(error_message(errno, temp));
  const auto fail = [&](int err) {
    close_file(fd);
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw FileError(error_message(err, temp));
  };
  std::size_t done = 0;
  while (done < content.size()) {
    const std::size_t n = std::min(content.size() - done, CHUNK);
    const long long wrote = write_some(fd, content.data() + done, n);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    done += static_cast<std::size_t>(wrote);
  }
  if (sync_file(fd) != 0 && errno != EINVAL) fail(errno);
  if (close_file(fd) != 0) {
    const int err = errno;
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw FileError(error_message(err, temp));
  }
  std::string error;
  if (!platform::replace_file(temp, path, error)) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw FileError(error);
  }
#ifndef _WIN32
  // Make the rename itself durable; a failure here changes nothing the caller could act on.
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
#endif
}

void create_directories(const fs::path& path) {
  if (path.empty()) return;
  std::error_code ec;
  if (fs::is_directory(path, ec)) return;
  if (fs::exists(path, ec)) throw FileError(error_message(EEXIST, path));
  fs::create_directories(path, ec);
  if (ec) {
    // Name the first part of the path that could not be created, as the system does.
    fs::path failing = path;
    for (fs::path p = path; !p.empty() && p.has_parent_path() && p.parent_path() != p; p = p.parent_path()) {
      std::error_code e2;
      if (fs::exists(p.parent_path(), e2)) {
        failing = p;
        break;
      }
    }
    throw FileError(error_message(ec, failing));
  }
}

}  // namespace kelmora::files
