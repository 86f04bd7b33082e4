#pragma once
// The one reader of JSON text that comes from outside the program: stored files, the version answer,
// ledger lines, rows of the team database. It demands what the stored files and peers promise:
//   - valid UTF-8 (checked first, so that the cause is named rather than left to the parser);
//   - no byte-order mark in front (the library would skip one silently; JSON text must not carry one);
//   - arrays and objects nested at most `max_depth` levels (texts inside strings do not count), checked
//     before parsing, so that nothing that walks the value later recurses without bound;
//   - one JSON value, with nothing but white space around it.
// Every refusal throws json::ReadError (a kelmora::Error) whose kind() names the cause and whose what()
// is a short German description ("JSON ist zu tief verschachtelt"), or for malformed text the parser's
// own description without its "[json.exception...]" tag. Nothing else escapes except std::bad_alloc.
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json_writer.hpp"

namespace kelmora::json {

// Deep enough for every file Kelmora reads (they nest two or three levels), far too shallow to exhaust
// the stack of anything that walks the value.
inline constexpr int DEFAULT_MAX_DEPTH = 256;

class ReadError : public Error {
 public:
  enum class Kind { invalid_utf8, byte_order_mark, too_deep, malformed };
  ReadError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// The value of `text`; throws ReadError as described above.
Value read(std::string_view text, int max_depth = DEFAULT_MAX_DEPTH);

}  // namespace kelmora::json
