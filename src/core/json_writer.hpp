#pragma once
// JSON text in the exact layouts Kelmora writes. nlohmann::ordered_json is the value model and the
// parser; the writer is ours because the library's number and layout rules differ from the files
// users and other tools already hold. Text is read by core/json_reader.hpp.
//
// Only the value type's name comes with this header (nlohmann's json_fwd.hpp), so that the many
// headers that pass values along do not pull the library into every file that includes them; a file
// that builds or looks into values includes <nlohmann/json.hpp> itself.
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace kelmora::json {

using Value = nlohmann::ordered_json;

struct WriteOptions {
  int indent = 2;             // spaces per level; negative writes everything on one line (", " and ": ")
  bool ensure_ascii = false;  // escape every non-ASCII character as \uXXXX (surrogate pairs above U+FFFF)
  std::string_view newline = "\n";  // line end between lines; no line end after the last one
};

// Items separated by "," and a line end, keys by ": ", empty containers as {} and [].
// Strings escape \" \\ \b \f \n \r \t and other control characters as lower-case \u00xx.
// Integers are written as they are; doubles by format_double().
std::string write(const Value& value, const WriteOptions& options = {});

// Appends `text` as a JSON string the way write() spells it without ensure_ascii: in double quotes,
// \" \\ \b \f \n \r \t escaped, other control characters as lower-case \u00xx, everything else (all
// non-ASCII text included) as it stands. For writers that build large JSON texts themselves.
void append_string(std::string& out, std::string_view text);

// Shortest text that reads back as the same double, with at least one digit after the point in fixed
// notation (2.0, 0.1); scientific as 1e+16 or 1.5e-05 when the decimal exponent is below -4 or at least
// 16; NaN and infinities as NaN, Infinity, -Infinity.
std::string format_double(double value);

// True for null, false, 0, 0.0, "", [] and {}: the values the stored files treat as "not given".
bool is_falsy(const Value& value);

}  // namespace kelmora::json
