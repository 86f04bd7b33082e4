// Windows implementation of the platform layer. Every text crosses the Win32 boundary as UTF-16 and
// comes back as UTF-8; no shell is ever involved in starting a program.
#include "platform/platform.hpp"
#include "platform/whole_pages.hpp"
#include "platform/windows_command_line.hpp"
#include "platform/windows_error_text.hpp"

#include <windows.h>

#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <softpub.h>
#include <wintrust.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

namespace kelmora::platform {

namespace {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
  DWORD flags = MB_ERR_INVALID_CHARS;
  if (n <= 0) {
    // Invalid UTF-8: take it with replacement characters rather than losing the whole text.
    flags = 0;
    n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    if (n <= 0) return {};
  }
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, flags, utf8.data(), size, out.data(), n);
  return out;
}

std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

std::string detail::windows_error_text(unsigned long code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n && buffer) {
    std::wstring_view view(buffer, n);
    while (!view.empty() &&
           (view.back() == L'\r' || view.back() == L'\n' || view.back() == L' ' || view.back() == L'.')) {
      view.remove_suffix(1);
    }
    text = narrow(view);
  }
  if (buffer) LocalFree(buffer);
  if (text.empty()) text = "Windows-Fehler";
  return text;
}

namespace {

std::error_code windows_code(DWORD code) { return {static_cast<int>(code), std::system_category()}; }

class Key {
 public:
  Key() = default;
  ~Key() {
    if (key_) RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

class Win32Registry final : public Registry {
 public:
  std::optional<std::string> read_string(std::string_view subkey, std::string_view name) override {
    Key key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, widen(subkey).c_str(), 0, KEY_QUERY_VALUE, key.out()) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    const std::wstring value_name = widen(name);
    // The value may change between asking for its size and reading it; try a few times.
    for (int attempt = 0; attempt < 4; ++attempt) {
      DWORD type = 0;
      DWORD bytes = 0;
      if (RegQueryValueExW(key.get(), value_name.c_str(), nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS) {
        return std::nullopt;
      }
      if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
      std::wstring data(bytes / sizeof(wchar_t) + 1, L'\0');
      DWORD size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
      LONG rc = RegQueryValueExW(key.get(), value_name.c_str(), nullptr, &type,
                                 reinterpret_cast<BYTE*>(data.data()), &size);
      if (rc == ERROR_MORE_DATA) continue;
      if (rc != ERROR_SUCCESS) return std::nullopt;
      if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
      data.resize(size / sizeof(wchar_t));
      // Stored strings need not carry their terminator; the text ends at the first NUL if they do.
      if (auto nul = data.find(L'\0'); nul != std::wstring::npos) data.resize(nul);
      return narrow(data);
    }
    return std::nullopt;
  }

  void write_string(std::string_view subkey, std::string_view name, std::string_view value) override {
    Key key;
    // The registry functions return their error code instead of setting the last error.
    LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, widen(subkey).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_SET_VALUE, nullptr, key.out(), nullptr);
    if (rc != ERROR_SUCCESS) throw OsError("RegCreateKeyExW", windows_code(static_cast<DWORD>(rc)));
    const std::wstring data = widen(value);
    const DWORD bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
    rc = RegSetValueExW(key.get(), widen(name).c_str(), 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(data.c_str()), bytes);
    if (rc != ERROR_SUCCESS) throw OsError("RegSetValueExW", windows_code(static_cast<DWORD>(rc)));
  }
};

class Win32Mutex final : public NamedMutex {
 public:
  explicit Win32Mutex(HANDLE handle) : handle_(handle) {}
  ~Win32Mutex() override { CloseHandle(handle_); }

 private:
  HANDLE handle_;
};

bool has_url_scheme(std::string_view url, std::initializer_list<std::string_view> schemes) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return std::find(schemes.begin(), schemes.end(), scheme) != schemes.end();
}

void shell_open(const std::wstring& target) {
  // Shell extensions that handle the open action may need COM on this thread; the headless modes have
  // none yet. A thread that already runs COM in another mode keeps it.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  auto rc = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  const DWORD last_error = GetLastError();
  if (SUCCEEDED(com)) CoUninitialize();
  if (rc > 32) return;
  // ShellExecuteW returns an old-style code; the last error holds the real reason.
  throw OsError("ShellExecuteW", windows_code(last_error ? last_error : static_cast<DWORD>(rc)));
}

// Finds a program named without a folder in the folders of PATH only: unlike CreateProcessW's own
// search, this never picks up a program of that name from the current folder.
std::optional<std::wstring> find_program(const std::wstring& name) {
  DWORD path_size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (path_size == 0) return std::nullopt;
  std::wstring path(path_size, L'\0');
  path.resize(GetEnvironmentVariableW(L"PATH", path.data(), path_size));
  std::wstring found(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = SearchPathW(path.c_str(), name.c_str(), L".exe", static_cast<DWORD>(found.size()), found.data(),
                          nullptr);
    if (n == 0) return std::nullopt;
    if (n < found.size()) {
      found.resize(n);
      return found;
    }
    found.assign(n, L'\0');
  }
}

}  // namespace

bool is_link(const fs::path& path, std::error_code& error) {
  error.clear();
  // The reparse tag comes only with the directory entry (dwReserved0), not with the attributes.
  WIN32_FIND_DATAW entry{};
  HANDLE found = FindFirstFileExW(path.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
  if (found == INVALID_HANDLE_VALUE) {
    error = std::error_code(static_cast<int>(GetLastError()), std::system_category());
    return false;
  }
  FindClose(found);
  return (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         IsReparseTagNameSurrogate(entry.dwReserved0);
}

bool same_folder(const fs::path& a, const fs::path& b) {
  // Two existing folders are the same when they are the same file-system object (same volume and
  // file index), however they are named: other letter case, short names, junctions or links.
  auto open_folder_handle = [](const fs::path& p) {
    return CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  };
  HANDLE ha = open_folder_handle(a);
  HANDLE hb = open_folder_handle(b);
  std::optional<bool> by_identity;
  if (ha != INVALID_HANDLE_VALUE && hb != INVALID_HANDLE_VALUE) {
    BY_HANDLE_FILE_INFORMATION ia{};
    BY_HANDLE_FILE_INFORMATION ib{};
    if (GetFileInformationByHandle(ha, &ia) && GetFileInformationByHandle(hb, &ib) &&
        (ia.nFileIndexHigh | ia.nFileIndexLow) != 0) {
      by_identity = ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
                    ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
    }
  }
  if (ha != INVALID_HANDLE_VALUE) CloseHandle(ha);
  if (hb != INVALID_HANDLE_VALUE) CloseHandle(hb);
  if (by_identity) return *by_identity;

  // Otherwise compare the absolute, resolved texts, ignoring letter case as the file system does.
  auto resolved = [](const fs::path& p) {
    std::error_code ec;
    fs::path full = fs::weakly_canonical(fs::absolute(p, ec), ec);
    if (ec) full = fs::absolute(p, ec).lexically_normal();
    std::wstring text = path_from_text(normal_path_text(narrow(full.wstring()))).wstring();
    while (text.size() > 3 && text.back() == L'\\') text.pop_back();
    return text;
  };
  std::wstring ta = resolved(a);
  std::wstring tb = resolved(b);
  return CompareStringOrdinal(ta.c_str(), static_cast<int>(ta.size()), tb.c_str(),
                              static_cast<int>(tb.size()), TRUE) == CSTR_EQUAL;
}

// Large pages on Windows need the "Lock pages in memory" privilege and memory of their own; an
// ordinary block cannot be switched over.
void prefer_huge_pages(void*, std::size_t) noexcept {}

// The heap takes blocks of about a megabyte and more from the system and gives them back when freed.
void return_large_blocks_to_the_system() noexcept {}

std::size_t discard_pages(void* address, std::size_t bytes) noexcept {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  const auto page = static_cast<std::uintptr_t>(info.dwPageSize);
  if (page == 0) return 0;
  const detail::WholePages pages = detail::whole_pages(address, bytes, page);
  if (pages.empty() || VirtualAlloc(pages.address(), pages.size(), MEM_RESET, PAGE_READWRITE) == nullptr)
    return 0;
  return pages.last - reinterpret_cast<std::uintptr_t>(address);
}

void replace_file(const fs::path& from, const fs::path& to) {
  // A reader that holds the target open without delete sharing (a virus scanner, the indexer, an
  // editor that just looked at it) blocks the rename for a moment; wait a little before giving up.
  // The old target stays intact in every case until the one-step move succeeds.
  constexpr int attempts = 10;
  DWORD code = 0;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return;
    code = GetLastError();
    if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION && code != ERROR_LOCK_VIOLATION) break;
    // An access error also comes from a read-only target or a folder in the way; those do not pass.
    DWORD attributes = GetFileAttributesW(to.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25 * (attempt + 1)));
  }
  throw OsError(windows_code(code), from, to);
}

// Nothing is held: an open file would keep it from being replaced.
FileHold::FileHold(const fs::path& /*path*/) noexcept {}
FileHold::FileHold(FileHold&& other) noexcept : handle_(std::exchange(other.handle_, INVALID)) {}
FileHold& FileHold::operator=(FileHold&& other) noexcept {
  handle_ = std::exchange(other.handle_, INVALID);
  return *this;
}
void FileHold::release() noexcept { handle_ = INVALID; }
void FileHold::forget_cached_contents() const noexcept {}
void release_in_background(FileHold /*hold*/) noexcept {}

namespace {

// The C runtime's errno for the usual causes, so that a failed file reads as it does everywhere
// ("[Errno 13] Permission denied: '...'"); the rest keeps the Windows code and the system's own text.
std::error_code file_code(DWORD code) {
  int err = 0;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      err = ENOENT;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      err = EACCES;
      break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      err = EEXIST;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      err = ENOSPC;
      break;
    default:
      break;
  }
  if (err == 0) return windows_code(code);
  return {err, std::generic_category()};
}

}  // namespace

OutputFile create_new_file(const fs::path& path, bool) {
  // Owner-only needs nothing extra: files below the user's profile inherit an access list for the
  // owner (and the system and administrators) only. CREATE_NEW fails on any name that exists, a link
  // included, so nothing is ever written through one.
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw OsError(file_code(GetLastError()), path);
  return OutputFile(reinterpret_cast<std::intptr_t>(handle), path);
}

namespace {

// What the handle is; false when the system cannot say.
bool handle_facts(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
  return GetFileInformationByHandle(handle, &info) != 0;
}

// Opens `path` for reading or locking. A reparse point under the name (a symbolic link, a junction)
// is opened itself when it must not be followed, and refused as ELOOP; folders open too
// (FILE_FLAG_BACKUP_SEMANTICS), so that the caller learns what stands there from the handle.
HANDLE open_handle(const fs::path& path, DWORD access, DWORD disposition, bool follow_links) {
  const DWORD flags =
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE handle = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, disposition, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw OsError(file_code(GetLastError()), path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!follow_links && handle_facts(handle, info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    CloseHandle(handle);
    throw OsError(std::error_code(ELOOP, std::generic_category()), path);
  }
  return handle;
}

}  // namespace

InputFile open_for_reading(const fs::path& path, bool follow_links) {
  // Named pipes live in their own name space (\\.\pipe\), so nothing here can wait for a writer.
  HANDLE handle = open_handle(path, GENERIC_READ, OPEN_EXISTING, follow_links);
  return InputFile(reinterpret_cast<std::intptr_t>(handle), path);
}

FileFacts InputFile::facts() const {
  HANDLE handle = reinterpret_cast<HANDLE>(handle_);
  FileFacts facts;
  if (GetFileType(handle) != FILE_TYPE_DISK) return facts;  // a device or pipe: other
  BY_HANDLE_FILE_INFORMATION info{};
  if (!handle_facts(handle, info)) throw OsError(file_code(GetLastError()), path_);
  facts.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::folder : FileKind::regular;
  facts.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  facts.modified =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                info.ftLastWriteTime.dwLowDateTime);
  return facts;
}

std::size_t InputFile::read_at(char* into, std::size_t n, std::uint64_t offset) const {
  HANDLE handle = reinterpret_cast<HANDLE>(handle_);
  constexpr std::size_t MOST = std::size_t{1} << 30;
  std::size_t done = 0;
  while (done < n) {
    OVERLAPPED at{};
    const std::uint64_t position = offset + done;
    at.Offset = static_cast<DWORD>(position & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    DWORD got = 0;
    if (!ReadFile(handle, into + done, static_cast<DWORD>(std::min(n - done, MOST)), &got, &at)) {
      const DWORD code = GetLastError();
      if (code == ERROR_HANDLE_EOF) break;
      throw OsError(file_code(code), path_);
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

InputFile::~InputFile() {
  if (is_open()) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

FileLock try_lock_file(const fs::path& path) {
  // Read access is enough for LockFileEx, and lets a lock file that another user created serve too.
  HANDLE handle = open_handle(path, GENERIC_READ, OPEN_ALWAYS, false);
  BY_HANDLE_FILE_INFORMATION info{};
  int refusal = 0;
  if (GetFileType(handle) != FILE_TYPE_DISK)
    refusal = EINVAL;
  else if (handle_facts(handle, info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    refusal = EISDIR;
  if (refusal != 0) {
    CloseHandle(handle);
    throw OsError(std::error_code(refusal, std::generic_category()), path);
  }
  OVERLAPPED first_byte{};
  if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &first_byte))
    return FileLock(reinterpret_cast<std::intptr_t>(handle));
  const DWORD code = GetLastError();
  CloseHandle(handle);
  if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return {};
  throw OsError(file_code(code), path);
}

// Closing the handle releases its lock.
void FileLock::release() noexcept {
  if (held()) CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, INVALID)));
}

OutputFile open_existing_for_writing(const fs::path& path) {
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw OsError(file_code(GetLastError()), path);
  if (GetFileType(handle) == FILE_TYPE_DISK && !SetEndOfFile(handle)) {
    const DWORD code = GetLastError();
    CloseHandle(handle);
    throw OsError(file_code(code), path);
  }
  return OutputFile(reinterpret_cast<std::intptr_t>(handle), path);
}

void OutputFile::write(std::string_view data) {
  HANDLE handle = reinterpret_cast<HANDLE>(handle_);
  constexpr std::size_t MOST = std::size_t{1} << 30;
  while (!data.empty()) {
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(std::min(data.size(), MOST));
    if (!WriteFile(handle, data.data(), chunk, &wrote, nullptr) || wrote == 0) {
      const DWORD code = GetLastError();
      throw OsError(file_code(code != ERROR_SUCCESS ? code : ERROR_WRITE_FAULT), path_);
    }
    data.remove_prefix(wrote);
  }
}

void OutputFile::start_writeback(std::uint64_t /*offset*/, std::uint64_t /*length*/) noexcept {}

void OutputFile::sync() {
  if (FlushFileBuffers(reinterpret_cast<HANDLE>(handle_))) return;
  const DWORD code = GetLastError();
  // Consoles and pipes have nothing to flush.
  if (code == ERROR_INVALID_HANDLE || code == ERROR_INVALID_FUNCTION) return;
  throw OsError(file_code(code), path_);
}

std::error_code OutputFile::release() noexcept {
  if (!is_open()) return {};
  HANDLE handle = reinterpret_cast<HANDLE>(std::exchange(handle_, INVALID));
  if (CloseHandle(handle)) return {};
  return file_code(GetLastError());
}

std::string machine_name() {
  wchar_t name[256] = {};
  DWORD size = 255;
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
  return narrow(std::wstring_view(name, size));
}

std::optional<std::string> get_env(std::string_view name) {
  const std::wstring wide_name = widen(name);
  if (wide_name.empty() || wide_name.find(L'=') != std::wstring::npos) return std::nullopt;
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return narrow(value);
    }
    value.assign(n, L'\0');  // n includes the terminator when the buffer was too small
  }
}

fs::path home_folder() {
  if (auto profile = get_env("USERPROFILE"); profile && !profile->empty()) return path_from_text(*profile);
  auto drive = get_env("HOMEDRIVE");
  auto path = get_env("HOMEPATH");
  if (path && !path->empty()) return path_from_text(drive.value_or("") + *path);
  PWSTR known = nullptr;
  fs::path result;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &known)) && known)
    result = fs::path(known);
  if (known) CoTaskMemFree(known);
  return result;
}

Registry& user_registry() {
  static Win32Registry registry;
  return registry;
}

NamedMutexClaim create_named_mutex(std::string_view name) {
  HANDLE handle = CreateMutexW(nullptr, FALSE, widen(name).c_str());
  const DWORD code = GetLastError();
  if (!handle) return {};  // counts as the first instance, without a handle
  return {std::make_unique<Win32Mutex>(handle), code == ERROR_ALREADY_EXISTS};
}

bool bring_window_to_front(std::string_view title) {
  HWND window = FindWindowW(nullptr, widen(title).c_str());
  if (!window) return false;
  ShowWindow(window, SW_RESTORE);
  SetForegroundWindow(window);
  return true;
}

void open_url(std::string_view url) {
  // Only addresses: a bare path or a program name handed to the shell would be started.
  if (!has_url_scheme(url, {"http", "https", "mailto", "file"}))
    throw OsError(url, std::make_error_code(std::errc::invalid_argument));
  shell_open(widen(url));
}

void open_folder(const fs::path& folder) {
  std::error_code ec;
  fs::path absolute = fs::absolute(folder, ec);
  if (ec) absolute = folder;
  // The shell's open action starts programs and documents too; hand it folders only.
  if (!fs::is_directory(absolute, ec)) {
    throw OsError(windows_code(fs::exists(absolute, ec) ? ERROR_DIRECTORY : ERROR_FILE_NOT_FOUND), absolute);
  }
  shell_open(path_from_text(normal_path_text(narrow(absolute.wstring()))).wstring());
}

void spawn_detached(const std::vector<std::string>& argv) {
  const std::error_code refused = std::make_error_code(std::errc::invalid_argument);
  if (argv.empty() || argv.front().empty()) throw OsError("spawn", refused);
  for (const auto& arg : argv) {
    if (arg.find('\0') != std::string::npos) throw OsError(argv.front(), refused);
  }
  std::wstring program = widen(argv.front());
  if (program.find_first_of(L"\\/:") == std::wstring::npos) {
    auto found = find_program(program);
    if (!found) throw OsError(argv.front(), windows_code(ERROR_FILE_NOT_FOUND));
    program = *found;
  }
  std::wstring command = widen(windows::command_line(argv));
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE,
                      CREATE_NEW_PROCESS_GROUP | CREATE_DEFAULT_ERROR_MODE | DETACHED_PROCESS, nullptr,
                      nullptr, &startup, &info)) {
    throw OsError(argv.front(), windows_code(GetLastError()));
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

void set_clipboard_dib(std::string_view packed_dib) {
  if (packed_dib.size() < sizeof(BITMAPINFOHEADER))
    throw OsError("clipboard bitmap", std::make_error_code(std::errc::invalid_argument));
  if (!OpenClipboard(nullptr)) throw OsError("OpenClipboard", windows_code(GetLastError()));
  // From here on the clipboard is closed again on every path.
  const char* failed = nullptr;
  DWORD code = 0;
  if (!EmptyClipboard()) {
    failed = "EmptyClipboard";
    code = GetLastError();
  } else if (HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, packed_dib.size()); !memory) {
    failed = "GlobalAlloc";
    code = GetLastError();
  } else if (void* target = GlobalLock(memory); !target) {
    failed = "GlobalLock";
    code = GetLastError();
    GlobalFree(memory);
  } else {
    std::memcpy(target, packed_dib.data(), packed_dib.size());
    GlobalUnlock(memory);
    // On success the clipboard owns the memory.
    if (!SetClipboardData(CF_DIB, memory)) {
      failed = "SetClipboardData";
      code = GetLastError();
      GlobalFree(memory);
    }
  }
  CloseClipboard();
  if (failed) throw OsError(failed, windows_code(code));
}

// ---- code signatures -----------------------------------------------------------------------------

TrustAnswer system_trust(const fs::path& file) {
  WINTRUST_FILE_INFO info{};
  info.cbStruct = sizeof(info);
  info.pcwszFilePath = file.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &info;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  // No lookups on the network: the answer must come from what the machine holds.
  data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  if (status == ERROR_SUCCESS) return {SystemTrust::trusted, {}};
  const unsigned long code = static_cast<unsigned long>(status);
  std::string text;
  try {
    text = detail::windows_error_text(code);
  } catch (...) {
    // Without memory for the text the verdict still stands.
  }
  return {SystemTrust::untrusted, std::move(text)};
}

// ---- console ---------------------------------------------------------------------------------

namespace {

// A standard handle that leads somewhere: a console, a file or a pipe the parent handed over.
bool leads_somewhere(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

}  // namespace

std::vector<std::string> program_arguments(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::vector<std::string> out;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  for (int i = 1; wide && i < count; ++i) out.push_back(narrow(wide[i]));
  if (wide) LocalFree(wide);
  return out;
}

void sync_folder(const fs::path&) noexcept {}

void binary_standard_streams() noexcept {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

std::optional<fs::path> executable_folder() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) return fs::path(std::wstring(buffer.data(), n)).parent_path();
    if (buffer.size() > 32768) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

bool attach_parent_console() {
  const bool out_set = leads_somewhere(STD_OUTPUT_HANDLE);
  const bool err_set = leads_somewhere(STD_ERROR_HANDLE);
  // ERROR_ACCESS_DENIED: the process is connected to a console already (Wine hands a GUI program its
  // parent's); its unconnected streams are pointed at it all the same.
  if (!AttachConsole(ATTACH_PARENT_PROCESS) && GetLastError() != ERROR_ACCESS_DENIED) return false;
  // The C runtime opened stdout and stderr at start-up, before there was a console: reopen the
  // unconnected ones onto it. std::cout and std::cerr write through them.
  if (!out_set && std::freopen("CONOUT$", "w", stdout) != nullptr) {
    SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout))));
  }
  if (!err_set && std::freopen("CONOUT$", "w", stderr) != nullptr) {
    SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stderr))));
  }
  return true;
}

void name_current_thread(std::string_view name) noexcept {
  // SetThreadDescription came with Windows 10 1607: looked up, so that older systems still start.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  auto set_description = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
  if (set_description == nullptr) return;
  try {
    const std::wstring wide(name.begin(), name.end());  // thread names are ASCII
    set_description(GetCurrentThread(), wide.c_str());
  } catch (...) {
    // No memory for the name: the thread keeps its own.
  }
}

}  // namespace kelmora::platform
