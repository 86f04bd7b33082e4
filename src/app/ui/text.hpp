#pragma once
// The one conversion of UTF-8 text from the layers below the desktop program (std::string,
// std::string_view, the string literals of the text tables) into QString, and the one conversion of
// paths in each direction. Invalid UTF-8 becomes U+FFFD, as QString::fromUtf8 does everywhere.
// Paths go through the platform's text form (platform::path_text, platform::path_from_text), so that
// a path the window shows reads exactly as the journal tool prints it, and a chosen or typed path is
// read as the tools read one; neither direction throws.
#include <QString>
#include <filesystem>
#include <string_view>

#include "platform/platform.hpp"

namespace kelmora::ui {

inline QString qs(std::string_view utf8) { return QString::fromUtf8(utf8); }

// A path as the user reads it, in the platform's separator form.
inline QString qpath(const std::filesystem::path& path) { return qs(platform::path_text(path)); }

// The path a text names (a file chosen in a dialog, a dropped file, a folder typed in).
inline std::filesystem::path path_of(const QString& text) {
  return platform::path_from_text(text.toStdString());
}

}  // namespace kelmora::ui
