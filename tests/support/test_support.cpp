/*
 * Gives tests scratch folders, environment variables that are restored, raw file access and,
 * outside Windows, checks that need a process of their own. The two scoped classes undo their
 * change in the destructor, so a test that ends early cleans up too. File helpers throw on
 * failure, while run_in_child and page_cache_unusable return a text. For a child, the set-up runs
 * after the fork, so lost privileges and limits do not reach the test program.
 */
#include "test_support.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace kelmora::testing {

namespace {

// Copies the value, because a later change of the environment can invalidate the pointer. An unset
// variable stays distinct from an empty one.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // On Windows an empty value removes the variable, so there an empty string and no value have the
  // same effect.
  _putenv_s(name.c_str(), value ? value->c_str() : "");
#else
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
#endif
}

}  // namespace

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
#ifdef _WIN32
  const fs::path fallback = fs::temp_directory_path();
#else
  const fs::path fallback = fs::path(KELMORA_TEST_BUILD_TREE) / "test-scratch" / "by-hand";
#endif
  const fs::path base = env("KELMORA_TEST_SCRATCH") ? fs::path(*env("KELMORA_TEST_SCRATCH")) : fallback;
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = base / ("tmp-" + std::to_string(rd()) + "-" + std::to_string(counter++));
    std::error_code ec;
    // The result is true just when the folder was newly created. A name already taken or an error
    // leads to the next attempt, with a new random number and counter.
    if (fs::create_directories(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a scratch folder below " + base.string());
}

TempDir::~TempDir() {
  std::error_code ec;
  // With the error code, a failed removal is ignored instead of thrown from a destructor.
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(env(name_.c_str())) {
  // The old value is saved in the initialiser list before this change. Nested objects for one name
  // restore correctly because they are destroyed in reverse order.
  set_env(name_, value);
}

ScopedEnv::~ScopedEnv() { set_env(name_, old_); }

void write_bytes(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> temporary_files(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // A missing or unreadable folder sets ec and gives an empty list. Subfolders are not searched.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".tmp")) names.push_back(name);
  }
  // Directory order is unspecified; sorting lets a test compare the whole list.
  std::sort(names.begin(), names.end());
  return names;
}

std::string regex_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Puts a backslash before each character with a meaning in a regular expression: "a.b" becomes
    // "a\.b".
    if (std::string_view(".[]()*+?^$|\\{}").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string temporary_file_error_pattern(int errno_value, std::string_view target) {
  // The form of platform::error_message() for an errno value, which the test support cannot link.
  return regex_escape("[Errno " + std::to_string(errno_value) + "] " + std::strerror(errno_value) + ": '" +
                      std::string(target)) +
         TEMPORARY_SUFFIX + "'";
}

fs::path source_dir() {
  auto v = env("KELMORA_SOURCE_DIR");
  return v ? fs::path(*v) : fs::current_path();
}

fs::path binary_dir() {
  auto v = env("KELMORA_BINARY_DIR");
  return v ? fs::path(*v) : fs::current_path();
}

#ifndef _WIN32

namespace {

// Returns an empty text on success, else the reason. The order matters: changing owners and
// entering the folder come first, while the process may still have root rights, and the size limit
// comes last.
std::string child_setup(const ChildSetup& setup) {
  constexpr uid_t NOBODY = 65534;
  if (setup.unprivileged && ::geteuid() == 0 && setup.folder) {
    std::error_code ec;
    // lchown changes a symbolic link itself, so a link out of the folder does not change the owner
    // of its target.
    if (::lchown(setup.folder->c_str(), NOBODY, NOBODY) != 0)
      return "chown failed: " + setup.folder->string();
    for (auto it = fs::recursive_directory_iterator(*setup.folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (::lchown(it->path().c_str(), NOBODY, NOBODY) != 0) return "chown failed: " + it->path().string();
    }
    if (ec) return "cannot list " + setup.folder->string() + ": " + ec.message();
  }
  if (setup.folder && ::chdir(setup.folder->c_str()) != 0) return "cannot enter " + setup.folder->string();
  if (setup.unprivileged && ::geteuid() == 0) {
    // Groups go first and the user last: once the user is no longer root, the process may not
    // change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) {
      return std::string("cannot drop privileges: ") + std::strerror(errno);
    }
    // Becoming root again has to fail; this also shows that no saved root id is left.
    if (::geteuid() == 0 || ::setuid(0) == 0) return "privileges were not dropped";
  }
  // With the signal ignored, a write beyond the limit fails with an error that the code under test
  // can handle, instead of killing the child.
  if (setup.max_file_size) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{static_cast<rlim_t>(*setup.max_file_size), static_cast<rlim_t>(*setup.max_file_size)};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
      return std::string("setrlimit failed: ") + std::strerror(errno);
  }
  return "";
}

}  // namespace

// Counts the pages of a file that are in memory. The mapping is not read, so the count does not
// load pages itself. An empty file throws, since a mapping of length zero is not possible.
std::size_t cached_pages(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string());
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) {
    ::close(fd);
    throw std::runtime_error("cannot map " + path.string());
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) throw std::runtime_error("cannot map " + path.string());
  const long page = ::sysconf(_SC_PAGESIZE);
  // Rounds up to whole pages: 4097 bytes with pages of 4096 need 2 entries.
  std::vector<unsigned char> resident((size + static_cast<std::size_t>(page) - 1) /
                                      static_cast<std::size_t>(page));
  const int result = ::mincore(map, size, resident.data());
  ::munmap(map, size);
  if (result != 0) throw std::runtime_error("mincore failed for " + path.string());
  // The lowest bit of each entry tells whether the page is resident; the other bits are not
  // defined for this use.
  return static_cast<std::size_t>(
      std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) != 0; }));
}

// Returns an empty text if the cache can be tested in this folder, else the reason, which also
// covers a failed query.
std::string page_cache_unusable(const fs::path& folder) {
  struct statfs info {};
  if (::statfs(folder.c_str(), &info) != 0) return "cannot tell the file system of " + folder.string();
  constexpr unsigned long TMPFS_MAGIC = 0x01021994, RAMFS_MAGIC = 0x858458f6;
  const auto type = static_cast<unsigned long>(info.f_type);
  if (type == TMPFS_MAGIC || type == RAMFS_MAGIC)
    return folder.string() + " lies on a file system in memory, whose files never leave the page cache";
  return "";
}

std::string run_in_child(const std::function<std::string()>& body, const ChildSetup& setup) {
  int channel[2];
  if (::pipe(channel) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  // The child leaves through _exit, so it does not run the exit handlers of the test program or
  // write its buffered output a second time.
  if (pid == 0) {
    ::close(channel[0]);
    // "R" and the body's result; nothing at all if the child dies before it is done.
    std::string report = child_setup(setup);
    if (report.empty()) {
      // An exception cannot cross to the parent process, so it travels as text.
      try {
        report = body();
      } catch (const std::exception& e) {
        report = std::string("exception: ") + e.what();
      } catch (...) {
        report = "unknown exception";
      }
    } else {
      report = "set-up: " + report;
    }
    // The mark tells an empty result, which arrives as "R", from a child that died before it could
    // report.
    report.insert(0, "R");
    // A write to a pipe may take just part of the bytes, so the loop goes on from where it
    // stopped.
    for (std::size_t done = 0; done < report.size();) {
      const ssize_t n = ::write(channel[1], report.data() + done, report.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string received;
  char buffer[4096];
  // Reads to the end before waiting: a child with a report larger than the pipe holds would block
  // in write while the parent waited for it. The end is seen because the parent has closed its own
  // write end.
  for (;;) {
    const ssize_t n = ::read(channel[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(channel[0]);
  int status = 0;
  // A signal can interrupt the wait; repeating it collects the child and fills status.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (received.empty()) {
    return WIFSIGNALED(status) ? "child killed by signal " + std::to_string(WTERMSIG(status))
                               : "child ended without a result";
  }
  return received.substr(1);
}

#endif

}  // namespace kelmora::testing
