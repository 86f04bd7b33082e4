#pragma once
// Writing an export target: created or truncated, written, closed. Not atomic by design — an export
// that fails half-way may leave a partial target, as users of the export commands expect from a plain
// "save as".
#include <filesystem>
#include <string_view>

namespace kelmora::exports::detail {

// Writes `content` to `target`, replacing an existing file. Throws kelmora::FileError with the
// system's message ("[Errno 13] Permission denied: '...'").
void write_target(const std::filesystem::path& target, std::string_view content);

}  // namespace kelmora::exports::detail
