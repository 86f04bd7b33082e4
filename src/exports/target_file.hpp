#pragma once
// Writing an export target. The target is the user's choice, so it may already hold an earlier export
// that must survive a failed write: the bytes go to a temporary file beside it, which then replaces it
// (files::AtomicWriter). A device or pipe named as target (/dev/stdout) is written straight into.
#include <filesystem>
#include <string_view>

namespace kelmora::exports::detail {

// Writes `content` to `target`, replacing an existing file. Throws kelmora::FileError with the
// system's message ("[Errno 13] Permission denied: '....tmp'"); the previous target is then unchanged.
void write_target(const std::filesystem::path& target, std::string_view content);

}  // namespace kelmora::exports::detail
