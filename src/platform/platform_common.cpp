// The parts of the platform layer that are the same code on every system.
#include "platform/platform.hpp"

#include <cstring>
#include <utility>

#ifdef _WIN32
#include "platform/windows_error_text.hpp"
#endif

namespace kelmora::platform {

// On Windows a system-category code fills the text first, so the errno block below is passed over.
// Any other code leaves the text empty and gets the errno form there; a category that is neither
// generic nor system supplies its own message, since strerror() knows errno values only.
std::string error_message(const std::error_code& code, const fs::path& path) {
  std::string text;
#ifdef _WIN32
  if (code.category() == std::system_category()) {
    text = "[WinError " + std::to_string(code.value()) + "] " +
           detail::windows_error_text(static_cast<unsigned long>(code.value()));
  }
#endif
  if (text.empty()) {
    const bool is_errno =
        code.category() == std::generic_category() || code.category() == std::system_category();
    text = "[Errno " + std::to_string(code.value()) + "] " +
           (is_errno ? std::string(std::strerror(code.value())) : code.message());
  }
  if (!path.empty()) text += ": '" + path_text(path) + "'";
  return text;
}

std::string error_message(int errno_value, const fs::path& path) {
  return error_message(std::error_code(errno_value, std::generic_category()), path);
}

OsError::OsError(std::error_code code, const fs::path& path)
    : std::system_error(code), path_(path), message_(error_message(code, path)) {}

OsError::OsError(std::error_code code, const fs::path& from, const fs::path& to)
    : std::system_error(code),
      path_(from),
      message_(error_message(code, from) + " -> '" + path_text(to) + "'") {}

// path_ stays empty here, and error_message() with its default path adds no quoted name.
OsError::OsError(std::string_view what_failed, std::error_code code)
    : std::system_error(code), message_(std::string(what_failed) + ": " + error_message(code)) {}

bool is_windows() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

std::string_view newline() { return is_windows() ? "\r\n" : "\n"; }

// The two library calls take their arguments in opposite order and report failure differently:
// localtime_s by a nonzero result, localtime_r by a null pointer.
std::optional<std::tm> local_calendar_time(std::time_t t) noexcept {
  std::tm local{};
#ifdef _WIN32
  if (localtime_s(&local, &t) != 0) return std::nullopt;
#else
  if (localtime_r(&t, &local) == nullptr) return std::nullopt;
#endif
  return local;
}

bool means_absent(const std::error_code& ec) noexcept {
  // Comparing with std::errc goes through the category's mapping, so a system code can match as
  // well as a plain errno value. A code of 0 matches nothing and ends as false.
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
      ec == std::errc::filename_too_long || ec == std::errc::too_many_symbolic_link_levels ||
      ec == std::errc::invalid_argument) {
    return true;
  }
#ifdef _WIN32
  // The category must be checked before the number: 21 is ERROR_NOT_READY here, but as an errno
  // value it is EISDIR, which names something that exists.
  if (ec.category() == std::system_category()) {
    switch (ec.value()) {
      case 2:     // ERROR_FILE_NOT_FOUND
      case 3:     // ERROR_PATH_NOT_FOUND
      case 15:    // ERROR_INVALID_DRIVE
      case 21:    // ERROR_NOT_READY
      case 53:    // ERROR_BAD_NETPATH
      case 67:    // ERROR_BAD_NET_NAME
      case 123:   // ERROR_INVALID_NAME
      case 161:   // ERROR_BAD_PATHNAME
      case 1921:  // ERROR_CANT_RESOLVE_FILENAME
        return true;
      default:
        break;
    }
  }
#endif
  return false;
}

std::string file_uri(const fs::path& path) {
  // The normalising is purely lexical, so links stay unresolved; fs::absolute() may throw.
  const std::u8string generic = fs::absolute(path).lexically_normal().generic_u8string();
  const std::string text(generic.begin(), generic.end());
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  if (!text.empty() && text.front() != '/') out.push_back('/');  // C:/... on Windows
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because a UTF-8 byte above 127 could otherwise be negative and index outside hex.
    // A space (0x20) becomes %20, and the bytes C3 A9 become %C3%A9.
    const auto c = static_cast<unsigned char>(text[i]);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || (c == ':' && i == 1);
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : handle_(std::exchange(other.handle_, INVALID)), path_(std::move(other.path_)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    // The old file must be closed before its handle is overwritten, or it would leak; a failure of
    // that close is dropped. The self-check keeps an object from closing the very file it is to
    // keep.
    release();
    handle_ = std::exchange(other.handle_, INVALID);
    path_ = std::move(other.path_);
  }
  return *this;
}

OutputFile::~OutputFile() { release(); }

InputFile::InputFile(InputFile&& other) noexcept
    : handle_(std::exchange(other.handle_, INVALID)), path_(std::move(other.path_)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    // The temporary takes over the old handle and closes it at the end of this block, after the
    // new one is in place.
    InputFile gone(std::move(*this));
    handle_ = std::exchange(other.handle_, INVALID);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, INVALID)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, INVALID);
  }
  return *this;
}

void OutputFile::close() {
  // path_ outlives the release, so the error can still name the file.
  if (const std::error_code code = release()) throw OsError(code, path_);
}

std::string path_text(const fs::path& path) {
  fs::path preferred = path;
  preferred.make_preferred();
  const std::u8string u = preferred.u8string();
  return std::string(u.begin(), u.end());
}

fs::path path_from_text(std::string_view utf8) {
  // Going through char8_t makes the path read the bytes as UTF-8 instead of the narrow encoding,
  // which on Windows may be a code page.
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

// Works on the text alone and never asks the file system. ".." is kept because dropping it with
// the name before it could lead elsewhere when that name is a link. A trailing separator goes:
// "a/b/" becomes "a/b".
std::string normal_path_text(std::string_view utf8) {
  const bool windows = is_windows();
  std::string s(utf8);
  if (windows) {
    for (char& c : s) {
      if (c == '/') c = '\\';
    }
  }
  const char sep = windows ? '\\' : '/';

  // Prefix that the clean-up must not touch: a drive ("C:") on Windows, then the leading separators.
  std::string prefix;
  std::size_t pos = 0;
  if (windows && s.size() >= 2 && s[1] == ':' &&
      ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'))) {
    prefix = s.substr(0, 2);
    pos = 2;
  }
  std::size_t leading = 0;
  while (pos + leading < s.size() && s[pos + leading] == sep) ++leading;
  // A network path (\\server\share) keeps its two separators; POSIX keeps exactly two leading slashes
  // as well, because they may have a meaning of their own there. Any other run becomes one separator.
  if (leading == 2 && prefix.empty()) {
    // Only without a drive: "C:\\x" (two separators) takes the other branch and becomes "C:\x", as
    // "///a" becomes "/a". "C:a" has no leading separator and gains none, so it stays relative to
    // the drive's current folder.
    prefix.append(2, sep);
  } else if (leading > 0) {
    prefix.push_back(sep);
  }
  pos += leading;

  std::string body;
  while (pos < s.size()) {
    std::size_t next = s.find(sep, pos);
    if (next == std::string::npos) next = s.size();
    const std::string_view part(s.data() + pos, next - pos);
    // "a//./b" splits into "a", "", "." and "b"; only the first and last are kept, joined by one
    // separator.
    if (!part.empty() && part != ".") {
      if (!body.empty()) body.push_back(sep);
      body.append(part);
    }
    pos = next + 1;
  }
  std::string out = prefix + body;
  // Input such as "" or "./" leaves nothing over, and "." still names the current folder.
  if (out.empty()) return ".";
  return out;
}

}  // namespace kelmora::platform
