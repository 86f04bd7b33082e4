#pragma once
// Text for a terminal. The journal tool prints paths and values from raw logs that anybody with write
// access to the signing folder can choose; a control character among them would be obeyed by the
// terminal (an escape sequence can move the cursor, rewrite what was printed before or set the
// window's title). Every human-readable text the tool prints goes through terminal_safe(); JSON
// output and files keep values exactly as they are (JSON escapes the C0 characters itself).
//
// Form: the C0 control characters U+0000 to U+001F (tab, CR and LF included, except the line ends
// given), DEL and every byte that is not part of valid UTF-8 become "\xHH" (two lower-case
// hexadecimal digits of the byte: ESC reads "\x1b"); the C1 control characters U+0080 to U+009F become
// "\u009b"-style (four lower-case hexadecimal digits of the code point). A backslash stays as it is.
// Everything else is copied unchanged.
#include <string>
#include <string_view>

namespace kelmora::tools {

// `text` with its control characters escaped; each occurrence of `newline` (the tool's own line end,
// "\n" or "\r\n") stays as it is.
std::string terminal_safe(std::string_view text, std::string_view newline);

}  // namespace kelmora::tools
