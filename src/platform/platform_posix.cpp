// The platform layer on systems other than Windows: no registry, no named mutex and no Windows
// clipboard; the desktop is reached through xdg-open.
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "platform/whole_pages.hpp"

extern char** environ;

namespace kelmora::platform {

namespace {

std::error_code errno_code(int value) { return {value, std::generic_category()}; }

fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path canon = fs::weakly_canonical(abs, ec);
  if (ec) return abs.lexically_normal();
  return canon;
}

class NoRegistry final : public Registry {
 public:
  std::optional<std::string> read_string(std::string_view, std::string_view) override { return std::nullopt; }
  void write_string(std::string_view, std::string_view, std::string_view) override {
    throw OsError("registry", std::make_error_code(std::errc::operation_not_supported));
  }
};

}  // namespace

bool is_link(const fs::path& path, std::error_code& error) {
  error.clear();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    error = std::error_code(errno, std::generic_category());
    return false;
  }
  return S_ISLNK(st.st_mode);
}

bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec) && !ec) return true;
  return resolved(a) == resolved(b);
}

void return_large_blocks_to_the_system() noexcept {
#ifdef __GLIBC__
  // Setting the limit also ends its automatic raising.
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
#endif
}

namespace {

constexpr auto HUGE_PAGE = static_cast<std::uintptr_t>(HUGE_PAGE_SIZE);

}  // namespace

void prefer_huge_pages(void* address, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const detail::WholePages pages = detail::whole_pages(address, bytes, HUGE_PAGE);
  if (!pages.empty()) ::madvise(pages.address(), pages.size(), MADV_HUGEPAGE);
#else
  (void)address;
  (void)bytes;
#endif
}

std::size_t discard_pages(void* address, std::size_t bytes) noexcept {
  // Whole 2 MiB stretches: bulk buffers are marked for huge pages, and giving back part of one would
  // make the kernel split it first, which costs more than the memory is worth.
  const detail::WholePages pages = detail::whole_pages(address, bytes, HUGE_PAGE);
  if (pages.empty() || ::madvise(pages.address(), pages.size(), MADV_DONTNEED) != 0) return 0;
  return pages.last - reinterpret_cast<std::uintptr_t>(address);
}

void replace_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw OsError(errno_code(errno), from, to);
}

FileHold::FileHold(const fs::path& path) noexcept {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  handle_ = fd;
}

FileHold::FileHold(FileHold&& other) noexcept : handle_(std::exchange(other.handle_, INVALID)) {}

FileHold& FileHold::operator=(FileHold&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, INVALID);
  }
  return *this;
}

void FileHold::release() noexcept {
  if (holds()) ::close(static_cast<int>(std::exchange(handle_, INVALID)));
}

void FileHold::forget_cached_contents() const noexcept {
  if (holds()) ::posix_fadvise(static_cast<int>(handle_), 0, 0, POSIX_FADV_DONTNEED);
}

// The thread behind release_in_background(), started with the first hold.
//
// A hold is released only after it has waited RELEASE_DELAY. A caller usually replaces several files
// in a row (the journal, its mirror, the ledger), and while the file system frees the blocks of one of
// them, renames of the others wait for it. What still waits when the process ends is released as it
// ends: the exit then waits for the file system (tens of milliseconds for a large journal), which costs
// less than forking a process to wait in its place, above all in the desktop program.
class BackgroundReleases {
 public:
  BackgroundReleases() = default;
  BackgroundReleases(const BackgroundReleases&) = delete;
  BackgroundReleases& operator=(const BackgroundReleases&) = delete;
  ~BackgroundReleases() {
    if (in_forked_copy()) {
      // The copy's mutex may have been held, and its condition variable waited on, by threads that
      // live on only in the parent: neither is touched, and the condition variable is not destroyed,
      // which would wait for those waiters forever. Its holds are copies of the parent's and are
      // simply closed.
      worker_.detach();
      left_alone_ = changed_.release();
      return;
    }
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_->notify_all();
    if (worker_.joinable()) worker_.join();
    // The holds still pending are released as pending_ goes.
  }

  void add(FileHold hold) noexcept {
    if (in_forked_copy()) {
      hold.release();
      return;
    }
    std::unique_lock lock(mutex_);
    if (!stopping_ && !worker_.joinable()) {
      try {
        worker_ = std::thread([this] { run(); });
        owner_.store(::getpid());
      } catch (...) {
        stopping_ = true;  // no thread to be had: every hold is released by its caller from now on
      }
    }
    if (stopping_) {
      lock.unlock();
      hold.release();
      return;
    }
    try {
      pending_.push_back({std::move(hold), std::chrono::steady_clock::now() + RELEASE_DELAY});
    } catch (...) {
      lock.unlock();
      hold.release();
      return;
    }
    lock.unlock();
    changed_->notify_one();
  }

 private:
  static constexpr std::chrono::milliseconds RELEASE_DELAY{500};

  struct Pending {
    FileHold hold;
    std::chrono::steady_clock::time_point due;
  };

  // Releases each hold when it is due; what waits when the process ends is left to the destructor.
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_->wait(lock, [this] { return stopping_ || !pending_.empty(); });
      if (stopping_) return;
      const auto due = pending_.front().due;
      if (changed_->wait_until(lock, due, [this] { return stopping_; })) return;
      FileHold hold = std::move(pending_.front().hold);
      pending_.pop_front();
      lock.unlock();
      hold.release();
      lock.lock();
    }
  }

  // Whether this is the copy in a child made by fork(), which has no thread of its own.
  bool in_forked_copy() const noexcept {
    const pid_t owner = owner_.load();
    return owner != 0 && owner != ::getpid();
  }

  std::mutex mutex_;
  std::unique_ptr<std::condition_variable> changed_ = std::make_unique<std::condition_variable>();
  // Where a forked copy leaves its condition variable: still reachable, so not a leak.
  static inline std::condition_variable* left_alone_ = nullptr;
  std::deque<Pending> pending_;
  bool stopping_ = false;
  std::atomic<pid_t> owner_{0};  // the process that started the thread, once it has
  std::thread worker_;
};

void release_in_background(FileHold hold) noexcept {
  static BackgroundReleases releases;
  releases.add(std::move(hold));
}

namespace {

int open_retrying(const fs::path& path, int flags, mode_t mode) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

OutputFile create_new_file(const fs::path& path, bool owner_only) {
  const mode_t mode = owner_only ? (S_IRUSR | S_IWUSR) : 0666;
  const int fd = open_retrying(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) throw OsError(errno_code(errno), path);
  return OutputFile(fd, path);
}

InputFile open_for_reading(const fs::path& path, bool follow_links) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
  const int fd = open_retrying(path, flags, 0);
  if (fd < 0) {
    int code = errno;
    // Some systems say EMLINK or EFTYPE for a link refused by O_NOFOLLOW; the contract says ELOOP.
    struct stat st {};
    if (!follow_links && code != ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      code = ELOOP;
    throw OsError(errno_code(code), path);
  }
  return InputFile(fd, path);
}

FileFacts InputFile::facts() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) throw OsError(errno_code(errno), path_);
  FileFacts facts;
  facts.kind = S_ISREG(st.st_mode)   ? FileKind::regular
               : S_ISDIR(st.st_mode) ? FileKind::folder
                                     : FileKind::other;
  facts.size = static_cast<std::uint64_t>(st.st_size);
#ifdef __APPLE__
  const struct timespec& m = st.st_mtimespec;
#else
  const struct timespec& m = st.st_mtim;
#endif
  facts.modified = static_cast<std::int64_t>(m.tv_sec) * 1000000000 + m.tv_nsec;
  return facts;
}

std::size_t InputFile::read_at(char* into, std::size_t n, std::uint64_t offset) const {
  constexpr std::size_t MOST = std::size_t{1} << 30;
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(static_cast<int>(handle_), into + done, std::min(n - done, MOST),
                                static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw OsError(errno_code(errno), path_);
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

InputFile::~InputFile() {
  if (is_open()) ::close(static_cast<int>(handle_));
}

FileLock try_lock_file(const fs::path& path) {
  // For writing where allowed: on NFS flock() is emulated by fcntl() locks, and an exclusive one needs a
  // file open for writing. Read-only is enough elsewhere, and lets a lock file that another user created
  // serve too.
  constexpr int FLAGS = O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  int fd = open_retrying(path, O_RDWR | FLAGS, 0666);
  if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = open_retrying(path, O_RDONLY | FLAGS, 0666);
  if (fd < 0) throw OsError(errno_code(errno), path);
  struct stat st {};
  int refusal = 0;
  if (::fstat(fd, &st) != 0)
    refusal = errno;
  else if (!S_ISREG(st.st_mode))
    refusal = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  if (refusal == 0) {
    int rc = 0;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return FileLock(fd);
    if (errno != EWOULDBLOCK) refusal = errno;
  }
  ::close(fd);
  if (refusal != 0) throw OsError(errno_code(refusal), path);
  return {};
}

void FileLock::release() noexcept {
  if (held()) ::close(static_cast<int>(std::exchange(handle_, INVALID)));
}

OutputFile open_existing_for_writing(const fs::path& path) {
  const int fd = open_retrying(path, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0);
  if (fd < 0) throw OsError(errno_code(errno), path);
  return OutputFile(fd, path);
}

void OutputFile::write(std::string_view data) {
  constexpr std::size_t MOST = std::size_t{1} << 30;
  while (!data.empty()) {
    const ssize_t wrote = ::write(static_cast<int>(handle_), data.data(), std::min(data.size(), MOST));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) throw OsError(errno_code(wrote < 0 ? errno : EIO), path_);
    data.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

void OutputFile::start_writeback(std::uint64_t offset, std::uint64_t length) noexcept {
#ifdef __linux__
  if (is_open())
    ::sync_file_range(static_cast<int>(handle_), static_cast<off_t>(offset), static_cast<off_t>(length),
                      SYNC_FILE_RANGE_WRITE);
#else
  (void)offset;
  (void)length;
#endif
}

void OutputFile::sync() {
  if (::fsync(static_cast<int>(handle_)) == 0 || errno == EINVAL || errno == EROFS) return;
  throw OsError(errno_code(errno), path_);
}

std::error_code OutputFile::release() noexcept {
  if (!is_open()) return {};
  const int fd = static_cast<int>(std::exchange(handle_, INVALID));
  // Linux releases the descriptor even when close() reports EINTR; retrying could close another's.
  if (::close(fd) == 0 || errno == EINTR) return {};
  return errno_code(errno);
}

std::optional<std::string> get_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string machine_name() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return std::string(name);
}

fs::path home_folder() {
  std::string home;
  if (const char* env = std::getenv("HOME")) {
    home = env;
  } else {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr) {
      home = result->pw_dir;
    }
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home.empty()) home = "/";
  return fs::path(home);
}

Registry& user_registry() {
  static NoRegistry registry;
  return registry;
}

NamedMutexClaim create_named_mutex(std::string_view) { return {}; }

bool bring_window_to_front(std::string_view) { return false; }

void spawn_detached(const std::vector<std::string>& argv) {
  const std::error_code refused = std::make_error_code(std::errc::invalid_argument);
  if (argv.empty() || argv.front().empty()) throw OsError("spawn", refused);
  for (const std::string& a : argv) {
    if (a.find('\0') != std::string::npos) throw OsError(argv.front(), refused);
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all_default;
  sigemptyset(&all_default);
  sigaddset(&all_default, SIGPIPE);
  sigaddset(&all_default, SIGCHLD);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all_default);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw OsError(errno_code(rc), path_from_text(argv.front()));
  // Not waited for by the caller; a small reaper collects the exit status so no zombie remains.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

void open_url(std::string_view url) {
  // Only addresses: xdg-open would also open (and so perhaps run) a bare path, and would read a text
  // that starts with '-' as an option.
  static constexpr std::string_view schemes[] = {"http", "https", "mailto", "file"};
  const std::size_t colon = url.find(':');
  bool known = false;
  if (colon != std::string_view::npos) {
    std::string scheme(url.substr(0, colon));
    for (char& c : scheme) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    for (std::string_view s : schemes) known = known || scheme == s;
  }
  if (!known) throw OsError(url, std::make_error_code(std::errc::invalid_argument));
  spawn_detached({"xdg-open", std::string(url)});
}

void open_folder(const fs::path& folder) {
  std::error_code ec;
  fs::path abs = fs::absolute(folder, ec);
  if (ec) abs = folder;
  // xdg-open opens documents and programs too; hand it folders only.
  if (!fs::is_directory(abs, ec)) throw OsError(errno_code(ENOTDIR), abs);
  spawn_detached({"xdg-open", path_text(abs)});
}

void set_clipboard_dib(std::string_view) {
  throw OsError("clipboard", std::make_error_code(std::errc::operation_not_supported));
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  if (argc <= 1 || argv == nullptr) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

void binary_standard_streams() noexcept {}

void sync_folder(const fs::path& folder) noexcept {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::optional<fs::path> executable_folder() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

// A program here always has the standard streams its parent gave it.
bool attach_parent_console() { return false; }

TrustAnswer system_trust(const fs::path&) { return {SystemTrust::unavailable, {}}; }

void name_current_thread(std::string_view name) noexcept {
  try {
    const std::string shortened(name.substr(0, 15));
    pthread_setname_np(pthread_self(), shortened.c_str());
  } catch (...) {
    // No memory for fifteen bytes: the thread keeps its name.
  }
}

}  // namespace kelmora::platform
