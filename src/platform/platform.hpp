#pragma once
// The operating-system services Kelmora needs, behind one small interface. platform_win32.cpp holds
// the real Windows code, platform_posix.cpp the behaviour on other systems. This layer depends on the
// C++ standard library only, so it also builds with MinGW-w64.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
// A file: URI of the absolute, normalised form of `path` (file:///tmp/a%20b, file:///C:/a%20b on
// Windows): every byte of its UTF-8 text other than A-Z a-z 0-9 - . _ ~ / and a drive's colon is
// percent-encoded, so "#" and "?" stay part of the name.
std::string file_uri(const fs::path& path);

// ---- files ---------------------------------------------------------------------------------
// Renames `from` over `to` in one step, replacing an existing target (MoveFileExW with
// MOVEFILE_REPLACE_EXISTING on Windows, rename(2) elsewhere). Returns false and sets `error` (the
// system's message) on failure.
bool replace_file(const fs::path& from, const fs::path& to, std::string& error);

// A file opened for writing by create_new_file or open_existing_for_writing. Every failure returns
// false and sets `error` to the system's message naming the file: "[Errno 28] No space left on
// device: '/x/a.tmp'" (on Windows the common causes map to the same errno texts, others read
// "[WinError N] ...: 'path'"). The destructor closes a file that was not closed.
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
  bool write(std::string_view data, std::string& error);
  // Forces the written bytes to the disk (fsync, FlushFileBuffers). Devices and pipes that cannot be
  // synchronised count as success.
  bool sync(std::string& error);
  bool close(std::string& error);

 private:
  static constexpr std::intptr_t INVALID = -1;
  OutputFile(std::intptr_t handle, fs::path path) : handle_(handle), path_(std::move(path)) {}
  friend OutputFile create_new_file(const fs::path& path, bool owner_only, std::string& error);
  friend OutputFile open_existing_for_writing(const fs::path& path, std::string& error);
  std::intptr_t handle_ = INVALID;  // a file descriptor, or a HANDLE on Windows
  fs::path path_;
};

// Creates `path` as a new, empty file for writing. A file or link already standing at that name (a
// temporary file left by an interrupted run, or one planted there) is removed first, never followed;
// the file is then created exclusively (O_CREAT|O_EXCL|O_NOFOLLOW, CREATE_NEW), so nothing that appears
// under the name in between is written through either: the creation fails instead. A folder under the
// name is not removed and makes the creation fail. `owner_only` creates it readable and writable by
// its owner only (mode 0600 from the first moment on POSIX; on Windows the file inherits the folder's
// access list). Otherwise the mode is 0666 less the umask. Returns a closed OutputFile and sets `error`
// on failure.
OutputFile create_new_file(const fs::path& path, bool owner_only, std::string& error);
// Opens an existing file, device or pipe for writing, following links, without creating anything;
// a regular file is truncated. For targets that cannot be replaced by a rename (/dev/stdout).
OutputFile open_existing_for_writing(const fs::path& path, std::string& error);

// ---- environment ---------------------------------------------------------------------------
// The variable's value, or nullopt when it is unset. An empty value is returned as "".
std::optional<std::string> get_env(std::string_view name);
// The user's home folder.
fs::path home_folder();

// ---- registry (current user's hive) ----------------------------------------------------------
class Registry {
 public:
  virtual ~Registry() = default;
  // A REG_SZ or REG_EXPAND_SZ value (unexpanded), nullopt when the key or value is missing, has another
  // type or cannot be read.
  virtual std::optional<std::string> read_string(std::string_view subkey, std::string_view name) = 0;
  // Creates the key as needed and writes a REG_SZ value. Returns false on failure.
  virtual bool write_string(std::string_view subkey, std::string_view name, std::string_view value) = 0;
};
// HKEY_CURRENT_USER on Windows; elsewhere a registry that reads as absent and writes nothing.
Registry& user_registry();

// ---- single instance -----------------------------------------------------------------------
class NamedMutex {
 public:
  virtual ~NamedMutex() = default;
};
// Creates the named mutex. `already_exists` is true when another process holds one of that name
// (GetLastError() == ERROR_ALREADY_EXISTS). Returns nullptr where the platform has none (non-Windows).
std::unique_ptr<NamedMutex> create_named_mutex(std::string_view name, bool& already_exists);
// Finds a top-level window by its exact title, restores it and brings it to the front. False when none.
bool bring_window_to_front(std::string_view title);

// ---- opening things with the desktop ---------------------------------------------------------
// Hands a URL (https:, mailto:, file:) to the default handler: ShellExecuteW on Windows, `xdg-open`
// started with the URL as its one argument elsewhere (not waited for). No shell is involved.
// Returns false and sets `error` when it could not be started.
bool open_url(std::string_view url, std::string& error);
// Opens a folder in the system's file browser (Explorer, or xdg-open with the absolute path).
bool open_folder(const fs::path& folder, std::string& error);
// Starts a program with an argument vector, without a shell and without waiting.
bool spawn_detached(const std::vector<std::string>& argv, std::string& error);

// ---- clipboard -----------------------------------------------------------------------------
// Puts a packed device-independent bitmap (BITMAPINFOHEADER + pixels) on the clipboard as CF_DIB.
// Returns false and sets `error` on failure; on systems without a Windows clipboard `error` is
// "Grafikkopieren ist derzeit nur unter Windows verfügbar."
bool set_clipboard_dib(std::string_view packed_dib, std::string& error);

// ---- console -------------------------------------------------------------------------------
// For a program built for the Windows GUI subsystem, which gets no console of its own: when it was
// started from a console (a terminal), attaches to that console (AttachConsole(ATTACH_PARENT_PROCESS))
// and points standard output and standard error that lead nowhere at it (CONOUT$), so that the C and
// C++ streams print into the terminal. Streams the parent redirected (a file, a pipe) are left as they
// are. Returns true when it attached (or was connected to a console already). Without a parent
// console, and on other systems, it does nothing and returns false.
bool attach_parent_console();

}  // namespace kelmora::platform
