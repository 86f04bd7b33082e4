// The text form in which stored and downloaded values are read: the way the state file's earlier
// writers printed a value, so files carried over from them keep their meaning.
#include <unicode/uchar.h>

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/unicode.hpp"
#include "update/value_text.hpp"

namespace kelmora::update {

namespace {

// Follows Python's rule for printable characters by Unicode category. Of the space separators only
// the ordinary space counts, so a no-break space gets escaped.
bool printable(char32_t cp) {
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    case U_SPACE_SEPARATOR:
      return cp == U' ';
    default:
      return true;
  }
}

void append_escape(std::string& out, const char* format, unsigned value) {
  // The longest escape, \U with eight digits, takes 10 characters and the terminator.
  char buf[16];
  std::snprintf(buf, sizeof buf, format, value);
  out += buf;
}

// Writes a string as Python's repr does. Single quotes are the default, and double quotes are used
// when the text holds a single quote but no double one: it's becomes "it's".
std::string quoted(const std::string& s) {
  const bool has_single = s.find('\'') != std::string::npos;
  const bool has_double = s.find('"') != std::string::npos;
  const char32_t quote = (has_single && !has_double) ? U'"' : U'\'';
  std::string out(1, static_cast<char>(quote));
  // Works on code points and not bytes, because the printable test and the escape widths depend on
  // the whole character.
  for (const char32_t cp : text::decode(s)) {
    // Only the quote character in use needs a backslash; the other kind stays as it is.
    if (cp == quote || cp == U'\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == U'\t') {
      out += "\\t";
    } else if (cp == U'\n') {
      out += "\\n";
    } else if (cp == U'\r') {
      out += "\\r";
    } else if (cp < 0x20 || cp == 0x7F) {
      append_escape(out, "\\x%02x", static_cast<unsigned>(cp));
    } else if (cp < 0x7F || printable(cp)) {
      text::append_utf8(out, cp);
    } else if (cp <= 0xFF) {
      append_escape(out, "\\x%02x", static_cast<unsigned>(cp));
    } else if (cp <= 0xFFFF) {
      append_escape(out, "\\u%04x", static_cast<unsigned>(cp));
    } else {
      append_escape(out, "\\U%08x", static_cast<unsigned>(cp));
    }
  }
  out += static_cast<char>(quote);
  return out;
}

std::string float_text(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  return json::format_double(d);
}

// Declared ahead because str falls back on it.
std::string repr(const json::Value& v);

// A string at the top level is returned bare. Inside an array or object repr handles it and adds
// quotes, as Python does.
std::string str(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::string:
      return v.get_ref<const std::string&>();
    default:
      return repr(v);
  }
}

// Calls itself for nested values, so the depth of the value is the depth of the recursion. The
// array ["1.2", true, null] becomes ['1.2', True, None].
std::string repr(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null:
      return "None";
    case json::Value::value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    case json::Value::value_t::number_integer:
      return std::to_string(v.get<std::int64_t>());
    // The JSON library keeps unsigned integers as a type of their own, so values above the signed
    // 64-bit range print in full.
    case json::Value::value_t::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case json::Value::value_t::number_float:
      return float_text(v.get<double>());
    case json::Value::value_t::string:
      return quoted(v.get_ref<const std::string&>());
    case json::Value::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        out += repr(item);
      }
      return out + "]";
    }
    case json::Value::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += quoted(key) + ": " + repr(item);
      }
      return out + "}";
    }
    default:
      return {};
  }
}

}  // namespace

std::string value_text(const json::Value* value) {
  // Tested before str, which would turn null into None and false into False. Callers can therefore
  // treat empty text as "not set".
  if (value == nullptr || json::is_falsy(*value)) return {};
  return str(*value);
}

}  // namespace kelmora::update
