#pragma once
// Private to the platform layer: the system's text for a Windows error code, which error_message()
// puts behind "[WinError N] ". Defined in platform_win32.cpp.
#include <string>

namespace kelmora::platform::detail {

// FormatMessageW's text in UTF-8 without the closing line break and full stop; "Windows-Fehler" when
// the system has none.
std::string windows_error_text(unsigned long code);

}  // namespace kelmora::platform::detail
