#pragma once
// Whole-file reading and writing. Files are always replaced whole: written completely under the
// target's name with ".tmp" appended, closed, then renamed over the target.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kelmora::files {

namespace fs = std::filesystem;

// The whole file as bytes. Throws FileError naming the file and the cause.
std::string read_file(const fs::path& path);
// Reads the file from start to end in pieces of at most 1 MiB and hands each to `consume`, so that a
// file of any size is read in constant memory. Throws FileError naming the file (also for a folder);
// an exception of `consume` propagates after the file is closed.
void read_chunks(const fs::path& path, const std::function<void(std::string_view)>& consume);
// True when path names an existing regular file (following links).
bool is_regular_file(const fs::path& path);
// Writes `content` to path + ".tmp", flushes and closes it, then replaces `path` atomically.
// Throws FileError; the previous file stays untouched on failure.
void write_file_atomic(const fs::path& path, std::string_view content);
// Creates the folder and its missing parents; an existing folder is fine. Throws FileError.
void create_directories(const fs::path& path);
// The message for an errno-style failure: "[Errno 2] No such file or directory: 'path'".
std::string error_message(int errno_value, const fs::path& path);
// The same for a std::error_code from <filesystem>.
std::string error_message(const std::error_code& ec, const fs::path& path);

}  // namespace kelmora::files
