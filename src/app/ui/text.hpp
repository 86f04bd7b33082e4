#pragma once
// The one conversion of UTF-8 text from the layers below the desktop program (std::string,
// std::string_view, the string literals of the text tables) into QString. Invalid UTF-8 becomes U+FFFD,
// as QString::fromUtf8 does everywhere.
#include <QString>
#include <string_view>

namespace kelmora::ui {

inline QString qs(std::string_view utf8) { return QString::fromUtf8(utf8); }

}  // namespace kelmora::ui
