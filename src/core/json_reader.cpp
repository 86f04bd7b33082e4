/*
 * Sorts refusals by cause: each check in read() throws its own ReadError kind, and text that
 * passes them all goes to the library parser. The nesting scan needs only a counter, so text that
 * is too deep is refused before a value is built from it.
 */
#include "core/json_reader.hpp"

#include <nlohmann/json.hpp>

#include "core/unicode.hpp"

namespace kelmora::json {

namespace {

// Counts brackets without judging the grammar. A stray closer can push depth below zero, but the
// parser refuses the text at that closer. With max_depth 2, "[[1]]" passes and "[[[" stops at the
// third bracket.
bool nesting_within(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// The parser's message without its "[json.exception.parse_error.101] " tag.
std::string parser_message(const std::exception& e) {
  std::string message = e.what();
  if (!message.empty() && message.front() == '[') {
    const auto end = message.find("] ");
    if (end != std::string::npos) message.erase(0, end + 2);
  }
  return message;
}

}  // namespace

Value read(std::string_view text, int max_depth) {
  using Kind = ReadError::Kind;
  if (!text::is_valid_utf8(text)) throw ReadError(Kind::invalid_utf8, "kein gültiges UTF-8");
  if (text.substr(0, 3) == "\xEF\xBB\xBF")
    throw ReadError(Kind::byte_order_mark, "unerwartete Byte-Reihenfolge-Markierung am Anfang");
  if (!nesting_within(text, max_depth)) throw ReadError(Kind::too_deep, "JSON ist zu tief verschachtelt");
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const Value::exception& e) {
    throw ReadError(Kind::malformed, parser_message(e));
  }
}

}  // namespace kelmora::json
