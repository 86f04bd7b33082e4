/*
 * Builds JSON text by appending to one string while walking a Value recursively. write() hands the
 * root to Writer::value(), which picks the spelling by type; object() and array() call it again
 * for their members with depth one higher. Strings take one of two paths: the plain one copies
 * bytes from 0x80 up as they stand, the ASCII-only one decodes them and throws EncodingError on
 * malformed UTF-8. format_double() lays out the digits that std::to_chars finds.
 */
#include "core/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace kelmora::json {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// Writes the low 16 bits only, so a caller must split code points above U+FFFF into surrogates
// first.
void append_u_escape(std::string& out, unsigned unit) {
  out.append("\\u");
  out.push_back(HEX[(unit >> 12) & 0xF]);
  out.push_back(HEX[(unit >> 8) & 0xF]);
  out.push_back(HEX[(unit >> 4) & 0xF]);
  out.push_back(HEX[unit & 0xF]);
}

// Decodes one UTF-8 sequence for the ASCII-only form; throws on bytes that are not UTF-8.
char32_t decode_at(std::string_view s, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  int extra = 0;
  char32_t cp = 0;
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms, and 0xF5 upwards would exceed
  // U+10FFFF; these and stray continuation bytes end in the throw below.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    extra = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    extra = 2;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    extra = 3;
    cp = b0 & 0x07;
  } else {
    throw EncodingError("JSON-Text ist kein gültiges UTF-8.");
  }
  if (pos + static_cast<std::size_t>(extra) >= s.size()) {
    throw EncodingError("JSON-Text ist kein gültiges UTF-8.");
  }
  for (int i = 1; i <= extra; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) throw EncodingError("JSON-Text ist kein gültiges UTF-8.");
    cp = (cp << 6) | (b & 0x3F);
  }
  const char32_t min = extra == 1 ? 0x80 : extra == 2 ? 0x800 : 0x10000;
  // Refuses overlong forms (E0 80 80 decodes to 0, below the minimum 0x800) and encoded surrogates
  // (ED A0 80 gives 0xD800).
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    throw EncodingError("JSON-Text ist kein gültiges UTF-8.");
  }
  // Moves past the whole sequence, so the loop in append_ascii_string() must not advance again.
  pos += static_cast<std::size_t>(extra) + 1;
  return cp;
}

// The short escape of a character below U+0020, a quote or a backslash; nullptr for \u00xx.
const char* short_escape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    default:
      return nullptr;
  }
}

void append_escape(std::string& out, unsigned char c) {
  if (const char* escape = short_escape(c)) {
    out.append(escape);
  } else {
    append_u_escape(out, c);
  }
}

void append_ascii_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto c = static_cast<unsigned char>(s[pos]);
    if (c >= 0x80) {
      const char32_t cp = decode_at(s, pos);
      if (cp >= 0x10000) {
        const char32_t v = cp - 0x10000;
        append_u_escape(out, 0xD800 + (v >> 10));
        append_u_escape(out, 0xDC00 + (v & 0x3FF));
      } else {
        append_u_escape(out, cp);
      }
      continue;
    }
    ++pos;
    if (c < 0x20 || c == '"' || c == '\\' || c == 0x7F) {
      append_escape(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t run = 0;  // start of the pending run of characters that need no escape
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes of multi-byte characters are 0x80 or above and never match, so no decoding is needed.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, run, i - run);
    run = i + 1;
    append_escape(out, c);
  }
  // When the last character was escaped, run equals text.size() and this appends nothing.
  out.append(text, run, text.size() - run);
  out += '"';
}

namespace {

// Keeps references to the options and the output, so both must outlive it. The depth passed around
// is the level of the value being written, 0 for the root.
class Writer {
 public:
  Writer(const WriteOptions& options, std::string& out) : options_(options), out_(out) {}

  void value(const Value& v, int depth) {
    switch (v.type()) {
      case Value::value_t::object:
        object(v, depth);
        break;
      case Value::value_t::array:
        array(v, depth);
        break;
      case Value::value_t::string:
        write_string(v.get_ref<const std::string&>());
        break;
      case Value::value_t::boolean:
        out_.append(v.get<bool>() ? "true" : "false");
        break;
      case Value::value_t::number_integer:
        out_.append(std::to_string(v.get<std::int64_t>()));
        break;
      // Kept apart from the signed case so that values above the int64 maximum come out exactly.
      case Value::value_t::number_unsigned:
        out_.append(std::to_string(v.get<std::uint64_t>()));
        break;
      case Value::value_t::number_float:
        out_.append(format_double(v.get<double>()));
        break;
      case Value::value_t::null:
        out_.append("null");
        break;
      case Value::value_t::binary:
      case Value::value_t::discarded:
        // Text appended before this throw stays in out_; write() loses it with its local string.
        throw Error("Dieser Wert lässt sich nicht als JSON schreiben.");
    }
  }

 private:
  void write_string(std::string_view s) {
    if (options_.ensure_ascii) {
      append_ascii_string(out_, s);
    } else {
      append_string(out_, s);
    }
  }

  // Requires a non-negative indent, as the cast would turn a negative one into a huge count.
  // Callers test for that first.
  void line_break(int depth) {
    out_.append(options_.newline);
    out_.append(static_cast<std::size_t>(depth) * static_cast<std::size_t>(options_.indent), ' ');
  }

  // Runs before each item, so no comma can trail the last one. An indent of 0 still breaks lines,
  // only without spaces.
  void separator(int depth, bool first) {
    if (options_.indent < 0) {
      if (!first) out_.append(", ");
      return;
    }
    if (!first) out_.push_back(',');
    line_break(depth);
  }

  void object(const Value& v, int depth) {
    // Returning early keeps the closing line break from splitting an empty pair of braces.
    if (v.empty()) {
      out_.append("{}");
      return;
    }
    out_.push_back('{');
    bool first = true;
    // ordered_json iterates in insertion order, so keys are written in the order they were added.
    for (auto it = v.begin(); it != v.end(); ++it) {
      separator(depth + 1, first);
      first = false;
      write_string(it.key());
      out_.append(": ");
      value(it.value(), depth + 1);
    }
    // The closing brace lines up with the line that opened the object, hence depth and not depth +
    // 1.
    if (options_.indent >= 0) line_break(depth);
    out_.push_back('}');
  }

  void array(const Value& v, int depth) {
    if (v.empty()) {
      out_.append("[]");
      return;
    }
    out_.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      separator(depth + 1, first);
      first = false;
      value(item, depth + 1);
    }
    if (options_.indent >= 0) line_break(depth);
    out_.push_back(']');
  }

  const WriteOptions& options_;
  std::string& out_;
};

}  // namespace

std::string format_double(double value) {
  // NaN and infinities must leave here, because the steps below rely on finding digits and an 'e'.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that round-trip. The longest results,
  // such as -2.2250738585072014e-308, take 24 characters, well within the buffer.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  // The sign goes out first so that digits holds digits alone; negative zero therefore becomes
  // "-0.0".
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  if (exponent >= -4 && exponent < 16) {
    if (exponent >= 0) {
      // 1500 arrives as 1.5e+03: digits "15" and int_len 4, so two zeros and ".0" are added. 12.5
      // has digits "125" and int_len 2, so the point falls after "12".
      const std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out.append(digits);
        out.append(int_len - digits.size(), '0');
        out.append(".0");
      } else {
        out.append(digits, 0, int_len);
        out.push_back('.');
        out.append(digits, int_len, std::string::npos);
      }
    } else {
      // 0.00015 has exponent -4 and digits "15": three zeros follow the point, then the digits.
      out.append("0.");
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits);
    }
    return out;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1, std::string::npos);
  }
  char exp_buf[16];
  // Pads the exponent to two digits, while three-digit ones keep their full length, as in 1e-300.
  std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+',
                exponent < 0 ? -exponent : exponent);
  out.append(exp_buf);
  return out;
}

std::string write(const Value& value, const WriteOptions& options) {
  std::string out;
  Writer(options, out).value(value, 0);
  return out;
}

bool is_falsy(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return true;
    case Value::value_t::boolean:
      return !value.get<bool>();
    case Value::value_t::number_integer:
      return value.get<std::int64_t>() == 0;
    case Value::value_t::number_unsigned:
      return value.get<std::uint64_t>() == 0;
    case Value::value_t::number_float:
      // Negative zero compares equal and counts as falsy; NaN does not.
      return value.get<double>() == 0.0;
    case Value::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case Value::value_t::array:
    case Value::value_t::object:
      return value.empty();
    // Reached by binary and discarded values, which value() refuses to write.
    default:
      return true;
  }
}

}  // namespace kelmora::json
