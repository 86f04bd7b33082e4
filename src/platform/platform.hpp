// Creates `path` as a new, empty file for writing, exclusively (O_CREAT|O_EXCL|O_NOFOLLOW, CREATE_NEW):
// whatever stands under the name already (a file, a link, a folder) is neither removed nor followed,
// and the creation fails with EEXIST ("[Errno 17] File exists: '...'"). Callers pick a name nobody
// else uses and take another one then. `owner_only` creates it readable and writable by its owner only
// (mode 0600 from the first moment on POSIX; on Windows the file inherits the folder's access list).
// Otherwise the mode is 0666 less the umask. Returns an open file; throws OsError.
#pragma once
// The operating-system services Kelmora needs, behind one small interface. platform_win32.cpp holds
// the real Windows code, platform_posix.cpp the behaviour on other systems. This layer depends on the
// C++ standard library only, so it also builds with MinGW-w64.
//
// Errors: every failure throws OsError, a std::system_error that carries the system's own code (errno
// values in std::generic_category(), Windows error codes in std::system_category()) and the file it
// concerns, and whose what() is the text users see, made by error_message(). A service the system does
// not offer fails with std::errc::operation_not_supported; an argument the layer refuses before asking
// the system (an address that is no URL, a path that is no folder) with a code named at the function.
// The texts are the system's words; putting them into German sentences is the business of the caller.
// Lookups that may find nothing (get_env, Registry::read_string, bring_window_to_front) say so in
// their result instead.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace kelmora::platform {

namespace fs = std::filesystem;

bool is_windows();
// "\r\n" on Windows, "\n" elsewhere.
std::string_view newline();

// ---- text forms of paths -------------------------------------------------------------------
// Path as UTF-8 text in the platform's own separator form.
std::string path_text(const fs::path& path);
fs::path path_from_text(std::string_view utf8);
// The platform's normal form of a composed path: on Windows "/" becomes "\"; on every system repeated
// separators and "." components are dropped ("a//./b" -> "a/b"). ".." stays.
std::string normal_path_text(std::string_view utf8);
// True when both name the same folder after making them absolute and resolving links; on Windows letter
// case is ignored.
bool same_folder(const fs::path& a, const fs::path& b);
// Whether `path` itself, not followed, is a link to somewhere else: a symbolic link, or on Windows a
// reparse point that stands for another name (a junction, a symbolic link; not a cloud placeholder or a
// deduplicated file, which hold their own content). False with `error` set when it cannot be asked.
bool is_link(const fs::path& path, std::error_code& error);
// A file: URI of the absolute, normalised form of `path` (file:///tmp/a%20b, file:///C:/a%20b on
// Windows): every byte of its UTF-8 text other than A-Z a-z 0-9 - . _ ~ / and a drive's colon is
// percent-encoded, so "#" and "?" stay part of the name.
std::string file_uri(const fs::path& path);

// ---- errors --------------------------------------------------------------------------------
// The one text of a failure, naming the file concerned: "[Errno 2] No such file or directory:
// '/x/a.csv'". An errno value (std::generic_category(), and std::system_category() outside Windows)
// reads "[Errno N] " and the C library's strerror() text; a Windows error code reads "[WinError N] "
// and the system's own text (UTF-8, without the closing full stop). An empty path leaves out ": '...'".
std::string error_message(const std::error_code& code, const fs::path& path = {});
// The same for an errno value.
std::string error_message(int errno_value, const fs::path& path = {});

// A failure of the operating system. code() is the system's code; what() is the code's text with
// either the file concerned after it (error_message(); a rename adds " -> '<target>'") or, for a
// failure that concerns no file, what failed before it ("OpenClipboard: [WinError 5] Access is denied").
class OsError : public std::system_error {
 public:
  OsError(std::error_code code, const fs::path& path);
  OsError(std::error_code code, const fs::path& from, const fs::path& to);
  OsError(std::string_view what_failed, std::error_code code);

  // The file concerned (the source of a rename); empty when the failure concerns no file.
  const fs::path& path() const noexcept { return path_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  fs::path path_;
  std::string message_;
};

// ---- files ---------------------------------------------------------------------------------
// Renames `from` over `to` in one step, replacing an existing target (MoveFileExW with
// MOVEFILE_REPLACE_EXISTING on Windows, rename(2) elsewhere). Throws OsError naming both:
// "[Errno 2] No such file or directory: '/x/a.tmp' -> '/x/a'" ("[WinError N] ..." on Windows).
void replace_file(const fs::path& from, const fs::path& to);

// Holds an existing regular file open so that its contents outlive its replacement by replace_file():
// the system frees a replaced file's pages and disk blocks only when the last user lets go of it. That
// can take as long as writing the file did (Linux, where the file system discards freed blocks at once:
// some 40 ms for 86 MB, and some 10 ms for a file of a few blocks); held, the rename is quick and that
// work happens when the hold is released, on whichever thread or process releases it. Empty, and
// harmless, when `path` is no regular file (a link is not followed, a pipe not waited for) or cannot be
// opened, and always on Windows, where an open file would keep it from being replaced.
class FileHold {
 public:
  FileHold() = default;
  explicit FileHold(const fs::path& path) noexcept;
  FileHold(FileHold&& other) noexcept;
  FileHold& operator=(FileHold&& other) noexcept;
  FileHold(const FileHold&) = delete;
  FileHold& operator=(const FileHold&) = delete;
  ~FileHold() { release(); }

  bool holds() const { return handle_ != INVALID; }
  void release() noexcept;
  // Tells the system that the file's cached contents will not be read again, since the file is about
  // to be replaced: on Linux its pages that are on the disk already leave the page cache at once
  // (posix_fadvise POSIX_FADV_DONTNEED), so that their memory can take the new file's pages. Otherwise
  // a large replacement is written into memory the system has not handed out for a while, which on a
  // virtual machine that gives free memory back to its host costs about as much again as the writing.
  // Changes nothing in the file; does nothing when the hold is empty.
  void forget_cached_contents() const noexcept;

 private:
  static constexpr std::intptr_t INVALID = -1;
  std::intptr_t handle_ = INVALID;
};

// Releases `hold` on a thread of its own about half a second later, so that the caller goes on at once
// and can replace further files meanwhile without waiting for the file system. Holds still waiting
// when the process ends are released as it ends. Without a thread to be had, releases it here.
void release_in_background(FileHold hold) noexcept;

// A file opened for writing by create_new_file or open_existing_for_writing. Every failure throws
// OsError naming the file: "[Errno 28] No space left on device: '/x/a.tmp'". On Windows the common
// causes (missing, access denied, exists, disk full) carry the C runtime's errno in
// std::generic_category() and so read the same; others keep their Windows code ("[WinError N] ...").
// The destructor closes a file that was not closed and ignores a failure of that.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  bool is_open() const { return handle_ != INVALID; }
  // Writes all of `data`, continuing after partial writes and interruptions.
  void write(std::string_view data);
  // Forces the written bytes to the disk (fsync, FlushFileBuffers). Devices and pipes that cannot be
  // synchronised count as success.
  void sync();
  // Starts writing `length` bytes from `offset` to the disk without waiting for them (Linux:
  // sync_file_range); elsewhere, and for what cannot be written out so, nothing. A hint: a failure
  // shows, if at all, where it would have shown without it.
  void start_writeback(std::uint64_t offset, std::uint64_t length) noexcept;
  // Closes the file; a closed file stays closed even when this throws. Closing twice does nothing.
  void close();

 private:
  static constexpr std::intptr_t INVALID = -1;
  OutputFile(std::intptr_t handle, fs::path path) : handle_(handle), path_(std::move(path)) {}
  // Closes the handle and returns the failure's code, for close() and for the destructor.
  std::error_code release() noexcept;
  friend OutputFile create_new_file(const fs::path& path, bool owner_only);
  friend OutputFile open_existing_for_writing(const fs::path& path);
  std::intptr_t handle_ = INVALID;  // a file descriptor, or a HANDLE on Windows
  fs::path path_;
};

// Creates `path` as a new, empty file for writing. A file or link already standing at that name (a
// temporary file left by an interrupted run, or one planted there) is removed first, never followed;
// the file is then created exclusively (O_CREAT|O_EXCL|O_NOFOLLOW, CREATE_NEW), so nothing that appears
// under the name in between is written through either: the creation fails instead. A folder under the
// name is not removed and makes the creation fail. `owner_only` creates it readable and writable by
// its owner only (mode 0600 from the first moment on POSIX; on Windows the file inherits the folder's
// access list). Otherwise the mode is 0666 less the umask. Returns an open file; throws OsError. When the
// name could not be cleared, that is the cause reported ("[Errno 21] Is a directory: '...'"), not the
// "File exists" that follows from it.
OutputFile create_new_file(const fs::path& path, bool owner_only);
// Opens an existing file, device or pipe for writing, following links, without creating anything;
// a regular file is truncated. For targets that cannot be replaced by a rename (/dev/stdout). Throws
// OsError.
OutputFile open_existing_for_writing(const fs::path& path);

// ---- reading files that others can put in place ----------------------------------------------
// What an open handle is, by the handle's own facts (fstat, GetFileInformationByHandle): what stood
// under the name when it was looked at before may have been swapped since.
enum class FileKind { regular, folder, other };  // other: a pipe, socket or device
struct FileFacts {
  FileKind kind = FileKind::other;
  std::uint64_t size = 0;
  // The modification time in the system's finest unit (nanoseconds, 100 ns on Windows); only for
  // comparing with another reading of the same file.
  std::int64_t modified = 0;
};

// A file opened for reading by open_for_reading. Every failure throws OsError naming the file; the
// destructor closes it.
class InputFile {
 public:
  InputFile() = default;
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  bool is_open() const { return handle_ != INVALID; }
  FileFacts facts() const;
  // Reads up to `n` bytes from `offset` (pread, ReadFile at an offset): fewer only at the end of the
  // file, 0 behind it. Interruptions are retried. Several threads may read one file this way at once.
  // Only for regular files: a pipe or device could wait for ever or never end.
  std::size_t read_at(char* into, std::size_t n, std::uint64_t offset) const;

 private:
  static constexpr std::intptr_t INVALID = -1;
  InputFile(std::intptr_t handle, fs::path path) : handle_(handle), path_(std::move(path)) {}
  friend InputFile open_for_reading(const fs::path& path, bool follow_links);
  std::intptr_t handle_ = INVALID;  // a file descriptor, or a HANDLE on Windows
  fs::path path_;
};

// Opens `path` for reading without ever waiting: a pipe opens at once even without a writer
// (O_NONBLOCK), and no terminal becomes the process's own. What was opened may be a folder, a pipe or
// a device; facts() tells, and only a regular file may be read. With `follow_links` false a link
// under the name itself (a symbolic link, or on Windows any reparse point: a junction too) is never
// followed: the open throws OsError with ELOOP (std::errc::too_many_symbolic_link_levels in
// std::generic_category(), on every system). Links in the folders above are followed as usual.
// Otherwise throws OsError with the system's code ("[Errno 2] No such file or directory: '...'").
InputFile open_for_reading(const fs::path& path, bool follow_links);

// ---- locks between writers -----------------------------------------------------------------
// An exclusive lock between processes (and between two holders in one process) on a lock file: flock()
// on POSIX systems, LockFileEx() on Windows. The system releases it when the holder ends in any way,
// so a writer that dies never leaves it held. The lock file stays in place after release: removing it
// would let a waiting writer lock a file that no longer stands under the name.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  bool held() const { return handle_ != INVALID; }
  void release() noexcept;

 private:
  static constexpr std::intptr_t INVALID = -1;
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  friend FileLock try_lock_file(const fs::path& path);
  std::intptr_t handle_ = INVALID;
};

// Tries once to take the lock on the file `path`, creating it when missing (mode 0666 less the umask;
// it is only opened for reading, so a lock file another user created serves as well). Returns a lock
// that is not held() when another holder has it. A link under the name is never followed (ELOOP as
// open_for_reading); a folder, pipe or device there fails with EISDIR or EINVAL. Throws OsError.
FileLock try_lock_file(const fs::path& path);

// ---- memory --------------------------------------------------------------------------------
// Sets the allocator of the process up for bulk data; called once, first thing in main(). Blocks of
// 4 MiB and more then always come straight from the system and go straight back to it when freed.
// glibc otherwise raises that limit each time such a block is freed and from then on keeps large
// blocks (the arena blocks of records, the search texts) in its heaps, where every refresh of a large
// journal left the memory of the one before scattered: the resident memory grew by about a tenth of
// the journal's with each refresh, and the peak with it. Elsewhere it does nothing (Windows' heap
// gives large blocks back by itself).
void return_large_blocks_to_the_system() noexcept;

// The size of a transparent huge page on x86-64 and the common arm64 set-up: the unit in which
// prefer_huge_pages() and discard_pages() work on Linux.
inline constexpr std::size_t HUGE_PAGE_SIZE = std::size_t{2} << 20;

// A hint for a large block that is filled at once and then read as a whole (the raw logs and records
// of a synchronisation): on Linux the whole 2 MiB pages inside the block are marked for transparent
// huge pages (madvise MADV_HUGEPAGE), so filling it takes one page fault per 2 MiB instead of one per
// 4 KiB, and reading it costs far fewer address-translation misses. Call it before the block is first
// written. It never changes a result and never fails; elsewhere, or when the kernel declines, it does
// nothing. The kernel may compact memory at the first touch of such a page; that is why only bulk data
// asks for it.
void prefer_huge_pages(void* address, std::size_t bytes) noexcept;

// Gives the whole pages inside a block back to the system while the block stays allocated: for a large
// buffer whose front part nobody reads again but which cannot be freed yet (a raw log whose first rows
// have been turned into records). Their contents are lost: on Linux, which gives back whole 2 MiB
// stretches so as not to split huge pages, they read as zeros afterwards (madvise MADV_DONTNEED); on
// Windows they may hold anything (VirtualAlloc MEM_RESET). Returns how many bytes from `address` are
// given back, up to the end of the last page given back (0 when none): starting the next call there
// leaves no page out. It never fails; where the system declines, it does nothing.
std::size_t discard_pages(void* address, std::size_t bytes) noexcept;

// ---- environment ---------------------------------------------------------------------------
// The variable's value, or nullopt when it is unset. An empty value is returned as "".
std::optional<std::string> get_env(std::string_view name);
// The user's home folder.
fs::path home_folder();
// The computer's name as the system reports it (the host name; on Windows the DNS host name), "" when
// the system gives none. Never throws.
std::string machine_name();

// ---- registry (current user's hive) ----------------------------------------------------------
class Registry {
 public:
  virtual ~Registry() = default;
  // A REG_SZ or REG_EXPAND_SZ value (unexpanded), nullopt when the key or value is missing, has another
  // type or cannot be read.
  virtual std::optional<std::string> read_string(std::string_view subkey, std::string_view name) = 0;
  // Creates the key as needed and writes a REG_SZ value. Throws OsError naming the failed call
  // ("RegSetValueExW: [WinError 5] ...").
  virtual void write_string(std::string_view subkey, std::string_view name, std::string_view value) = 0;
};
// HKEY_CURRENT_USER on Windows; elsewhere a registry that reads as absent and whose writing throws
// OsError with std::errc::operation_not_supported.
Registry& user_registry();

// ---- single instance -----------------------------------------------------------------------
class NamedMutex {
 public:
  virtual ~NamedMutex() = default;
};
struct NamedMutexClaim {
  // nullptr where the platform has none (non-Windows) or the creation failed: not an error, the
  // program then runs as the first instance without a handle.
  std::unique_ptr<NamedMutex> mutex;
  // Another process holds a mutex of that name (GetLastError() == ERROR_ALREADY_EXISTS).
  bool already_exists = false;
};
// Creates the named mutex.
NamedMutexClaim create_named_mutex(std::string_view name);
// Finds a top-level window by its exact title, restores it and brings it to the front. False when none.
bool bring_window_to_front(std::string_view title);

// ---- opening things with the desktop ---------------------------------------------------------
// Hands a URL (http:, https:, mailto:, file:) to the default handler: ShellExecuteW on Windows,
// `xdg-open` started with the URL as its one argument elsewhere (not waited for). No shell is involved.
// Any other text (a bare path, a program name, an option) is refused with std::errc::invalid_argument;
// a handler that cannot be started throws OsError ("ShellExecuteW: [WinError N] ...", "[Errno 2] No such
// file or directory: 'xdg-open'").
void open_url(std::string_view url);
// Opens a folder in the system's file browser (Explorer, or xdg-open with the absolute path). A path
// that names no folder is refused with OsError naming the absolute path: outside Windows with the
// errno ENOTDIR (std::generic_category()), on Windows with ERROR_DIRECTORY for a file and
// ERROR_FILE_NOT_FOUND for nothing (std::system_category(): "[WinError 267] ...: 'C:\x'").
void open_folder(const fs::path& folder);
// Starts a program with an argument vector, without a shell and without waiting. An empty vector or
// program name, or an argument holding a NUL, is refused with std::errc::invalid_argument; a program
// that cannot be started throws OsError ("[Errno 2] No such file or directory: 'name'", on Windows
// "name: [WinError 2] ...").
void spawn_detached(const std::vector<std::string>& argv);

// ---- clipboard -----------------------------------------------------------------------------
// Puts a packed device-independent bitmap (BITMAPINFOHEADER + pixels) on the clipboard as CF_DIB.
// Throws OsError naming the failed call ("OpenClipboard: [WinError 5] ..."), std::errc::invalid_argument
// for data shorter than the header, and std::errc::operation_not_supported on systems without a
// Windows clipboard.
void set_clipboard_dib(std::string_view packed_dib);

// ---- console -------------------------------------------------------------------------------
// For a program built for the Windows GUI subsystem, which gets no console of its own: when it was
// started from a console (a terminal), attaches to that console (AttachConsole(ATTACH_PARENT_PROCESS))
// and points standard output and standard error that lead nowhere at it (CONOUT$), so that the C and
// C++ streams print into the terminal. Streams the parent redirected (a file, a pipe) are left as they
// are. Returns true when it attached (or was connected to a console already). Without a parent
// console, and on other systems, it does nothing and returns false.
bool attach_parent_console();

// ---- the running program -------------------------------------------------------------------
// The program's arguments after its name, as UTF-8: on Windows read again from the wide command line
// (argv there is in the console's code page and loses what it cannot spell), elsewhere argv as given.
std::vector<std::string> program_arguments(int argc, char** argv);
// Standard output and standard error write their bytes as given: on Windows the C runtime would
// otherwise turn every "\n" into "\r\n" behind the program's back. Nothing to do elsewhere.
void binary_standard_streams() noexcept;
// The folder that holds the running program's executable, or nullopt when the system does not tell.
std::optional<fs::path> executable_folder();

// ---- time and errors the C library and the system report differently ---------------------------
// The calendar time of `t` in the process's local time zone by the C library's rules (localtime_r,
// localtime_s on Windows); nullopt when the library cannot convert it.
std::optional<std::tm> local_calendar_time(std::time_t t) noexcept;
// Writes the folder's entries through to the disk (fsync of the folder), so that a rename inside it
// survives a crash; failures are ignored, as the caller could do nothing about them. Nothing on
// Windows, where a rename is made durable with the file (MoveFileEx with MOVEFILE_WRITE_THROUGH).
void sync_folder(const fs::path& folder) noexcept;
// True when `ec` (from std::filesystem or the platform layer) says that a path names nothing that
// exists: not found, a parent that is missing or no folder, a name too long or invalid, a loop of
// links, and on Windows also an unready drive and an unreachable share. Other errors (access denied)
// are real failures.
bool means_absent(const std::error_code& ec) noexcept;

// ---- code signatures -----------------------------------------------------------------------
enum class SystemTrust { trusted, untrusted, unavailable };
struct TrustAnswer {
  SystemTrust verdict = SystemTrust::unavailable;
  std::string detail;  // the system's words for untrusted or unavailable; empty when trusted
};
// Whether the system trusts the Authenticode signature of the file: WinVerifyTrust with the generic
// Authenticode policy, no user interface and no revocation lookups (which would reach the network).
// Never throws. On other systems the answer is `unavailable`.
TrustAnswer system_trust(const fs::path& file);

// ---- threads -------------------------------------------------------------------------------
// Names the calling thread for debuggers and process listings: pthread_setname_np (the first 15 bytes
// on Linux), SetThreadDescription on Windows where the system has it. Never fails; a system without
// thread names keeps the name it had.
void name_current_thread(std::string_view name) noexcept;

}  // namespace kelmora::platform
