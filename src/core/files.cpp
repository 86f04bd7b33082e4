#include "core/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/bulk_memory.hpp"
#include "core/error.hpp"
#include "platform/platform.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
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
long long read_some(int fd, char* buf, std::size_t n) { return ::_read(fd, buf, static_cast<unsigned>(n)); }
int close_file(int fd) { return ::_close(fd); }
bool is_directory_fd(int fd) {
  struct _stat64 st {};
  return ::_fstat64(fd, &st) == 0 && (st.st_mode & _S_IFDIR) != 0;
}
bool is_regular_fd(int fd) {
  struct _stat64 st {};
  return ::_fstat64(fd, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG;
}
#else
int open_for_reading(const fs::path& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }
long long read_some(int fd, char* buf, std::size_t n) { return ::read(fd, buf, n); }
int close_file(int fd) { return ::close(fd); }
bool is_directory_fd(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}
bool is_regular_fd(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}
#endif

constexpr std::size_t CHUNK = 1 << 20;
// The most one read asks for (the C runtime's _read takes an unsigned int and returns an int).
constexpr std::size_t MAX_READ = std::size_t{1} << 30;

using platform::error_message;

// A file open for reading, closed when this goes. Throws FileError naming the file when it cannot be
// opened or is a folder.
class InputFile {
 public:
  explicit InputFile(const fs::path& path) : fd_(open_for_reading(path)) {
    if (fd_ < 0) throw FileError(error_message(errno, path));
    if (is_directory_fd(fd_)) {
      close_file(fd_);
      throw FileError(error_message(EISDIR, path));
    }
  }
  ~InputFile() { close_file(fd_); }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

void read_chunks(const fs::path& path, const std::function<void(std::string_view)>& consume) {
  const InputFile file(path);
  std::string buffer;
  buffer.resize(CHUNK);
  for (;;) {
    const long long got = read_some(file.fd(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      throw FileError(error_message(errno, path));
    }
    if (got == 0) break;
    consume(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
}

namespace {

#ifdef _WIN32
std::size_t read_in_halves(int, char*, std::size_t, const fs::path&) { return 0; }
#else
// Reads [from, to) of the file into the same place of `base`, by position, so that two threads can
// read one file. Returns 0 or the errno of a failed read; `end` is where the bytes read end, short of
// `to` when the file ends first.
int read_span(int fd, char* base, std::size_t from, std::size_t to, std::size_t& end) {
  end = from;
  while (end < to) {
    const ssize_t got = ::pread(fd, base + end, std::min(to - end, MAX_READ), static_cast<off_t>(end));
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) break;
    end += static_cast<std::size_t>(got);
  }
  return 0;
}

// Below this size one thread reads a file alone.
constexpr std::size_t READ_IN_HALVES = std::size_t{8} << 20;

// Reads the first `size` bytes of a large file into `base`, the two halves side by side: most of the
// time of reading into fresh memory goes to faulting its pages in, which two threads do at once.
// Returns how many bytes from the start were read, and leaves the file's position there; fewer than
// `size` when the file shrank meanwhile. 0 for a small file, which is read as usual. Throws FileError.
std::size_t read_in_halves(int fd, char* base, std::size_t size, const fs::path& path) {
  if (size < READ_IN_HALVES || !is_regular_fd(fd)) return 0;
  const std::size_t half = size / 2;
  std::size_t second_end = half;
  int second_error = 0;
  std::thread second;
  try {
    second = std::thread([&] { second_error = read_span(fd, base, half, size, second_end); });
  } catch (const std::system_error&) {
    second_error = read_span(fd, base, half, size, second_end);  // no thread to be had
  }
  std::size_t first_end = 0;
  const int first_error = read_span(fd, base, 0, half, first_end);
  if (second.joinable()) second.join();
  if (first_error != 0 || second_error != 0)
    throw FileError(error_message(first_error != 0 ? first_error : second_error, path));
  // The halves join up unless the first one came short: then what was read of the second lies behind
  // a gap.
  const std::size_t used = first_end < half ? first_end : second_end;
  if (::lseek(fd, static_cast<off_t>(used), SEEK_SET) < 0) throw FileError(error_message(errno, path));
  return used;
}
#endif

// The whole file in a `Buffer` (std::string or bulk::Bytes). The bytes go straight into it, sized
// once from the file's size; room for a little more lets the final read see the end without growing
// it. A file that grows meanwhile is read on.
template <typename Buffer>
Buffer read_whole(const fs::path& path) {
  const InputFile file(path);
  std::error_code ec;
  const auto expected = fs::file_size(path, ec);
  const std::size_t size = ec ? 0 : static_cast<std::size_t>(expected);
  constexpr std::size_t SLACK = 4096;
  Buffer content;
  content.reserve(size + SLACK);
  if constexpr (std::is_same_v<Buffer, std::string>) bulk::prefer_huge_pages(content);
  content.resize(size + SLACK);
  std::size_t used = 0;
  if constexpr (std::is_same_v<Buffer, bulk::Bytes>)
    used = read_in_halves(file.fd(), content.data(), size, path);
  for (;;) {
    if (used == content.size()) content.resize(used + std::max(CHUNK, used / 2));
    const long long got =
        read_some(file.fd(), content.data() + used, std::min(content.size() - used, MAX_READ));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw FileError(error_message(errno, path));
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  content.resize(used);
  return content;
}

}  // namespace

std::string read_file(const fs::path& path) { return read_whole<std::string>(path); }

bulk::Bytes read_bulk(const fs::path& path) { return read_whole<bulk::Bytes>(path); }

ContentCheck::ContentCheck(const fs::path& path) {
  // Checked before opening: opening a pipe planted under the name would wait for a writer. A link
  // counts as a difference, so that writing replaces it as before.
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() != fs::file_type::regular) return;
  fd_ = open_for_reading(path);
  if (fd_ >= 0 && !is_regular_fd(fd_)) give_up();
}

ContentCheck::~ContentCheck() { give_up(); }

void ContentCheck::give_up() noexcept {
  if (fd_ >= 0) close_file(fd_);
  fd_ = -1;
  bulk::release(buffer_);
}

void ContentCheck::compare(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    // Pieces of one huge page: the buffer costs a single page fault.
    const std::size_t want = std::min(bytes.size(), platform::HUGE_PAGE_SIZE);
    if (buffer_.size() < want) buffer_.resize(platform::HUGE_PAGE_SIZE);
    const long long got = read_some(fd_, buffer_.data(), want);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || std::memcmp(buffer_.data(), bytes.data(), static_cast<std::size_t>(got)) != 0) {
      give_up();
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(got));
  }
}

bool ContentCheck::same() {
  while (fd_ >= 0) {
    char extra;
    const long long got = read_some(fd_, &extra, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) return true;
    give_up();
  }
  return false;
}

bool is_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

fs::path temp_path(const fs::path& target) {
  fs::path temp = target;
  temp += ".tmp";
  return temp;
}

AtomicWriter::AtomicWriter(const fs::path& target, WriteOptions options)
    : target_(target), options_(options) {
  std::error_code ec;
  // Following links: a link to a folder counts as a folder, a link to a device as a device.
  const fs::file_status status = fs::status(target, ec);
  if (fs::is_directory(status)) throw FileError(error_message(EISDIR, target));
  try {
    if (options.user_chosen_target && fs::exists(status) && !fs::is_regular_file(status)) {
      file_ = platform::open_existing_for_writing(target);
    } else {
      temp_ = temp_path(target);
      file_ = platform::create_new_file(temp_, options.owner_only);
      // Nobody reads the replaced contents again: their memory can take the new ones as they are written.
      if (fs::is_regular_file(status)) platform::FileHold(target).forget_cached_contents();
    }
  } catch (const platform::OsError& e) {
    // Nothing was created: a failed creation leaves no temporary file of ours behind.
    finished_ = true;
    throw FileError(e.what());
  }
}

AtomicWriter::~AtomicWriter() {
  if (!finished_) discard();
}

void AtomicWriter::discard() noexcept {
  finished_ = true;
  file_ = {};  // closes the file, ignoring a failure: it is removed next
  if (!temp_.empty()) {
    std::error_code ec;
    fs::remove(temp_, ec);
  }
}

template <typename Step>
void AtomicWriter::attempt(Step&& step) {
  try {
    std::forward<Step>(step)();
  } catch (const platform::OsError& e) {
    discard();
    throw FileError(e.what());
  }
}

void AtomicWriter::write(std::string_view bytes) {
  attempt([&] { file_.write(bytes); });
  written_ += bytes.size();
  if (!temp_.empty() && written_ - written_back_ >= WRITEBACK_STEP) {
    file_.start_writeback(written_back_, written_ - written_back_);
    written_back_ = written_;
  }
}

void AtomicWriter::seal() {
  if (sealed_) return;
  attempt([&] {
    // A device or pipe is not synchronised: there is no file whose survival depends on it.
    if (options_.durable && !temp_.empty()) file_.sync();
    file_.close();
  });
  sealed_ = true;
}

void AtomicWriter::commit() {
  seal();
  // The file replaced is let go of in the background: freeing it can take as long as writing it.
  platform::FileHold replaced;
  if (!temp_.empty()) replaced = platform::FileHold(target_);
  attempt([&] {
    if (!temp_.empty()) platform::replace_file(temp_, target_);
  });
  if (replaced.holds()) platform::release_in_background(std::move(replaced));
  finished_ = true;
  if (temp_.empty()) return;
#ifndef _WIN32
  // Make the rename itself durable; a failure here changes nothing the caller could act on.
  if (options_.durable && options_.durable_rename) {
    const fs::path folder = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
    const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
      ::fsync(dir_fd);
      ::close(dir_fd);
    }
  }
#endif
}

void write_file_atomic(const fs::path& path, std::string_view content, WriteOptions options) {
  AtomicWriter writer(path, options);
  writer.write(content);
  writer.commit();
}

void copy_file_atomic(const fs::path& from, const fs::path& target, WriteOptions options) {
  const InputFile file(from);
  AtomicWriter writer(target, options);
  std::string buffer(CHUNK, '\0');
  for (;;) {
    const long long got = read_some(file.fd(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      throw FileError(error_message(errno, from));
    }
    if (got == 0) break;
    writer.write(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  writer.commit();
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
