#include "azure/profile_json.hpp"

#include "core/unicode.hpp"

namespace kelmora::azure {

bool is_falsy(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::null:
      return true;
    case json::Value::value_t::boolean:
      return !value.get<bool>();
    case json::Value::value_t::number_integer:
      return value.get<std::int64_t>() == 0;
    case json::Value::value_t::number_unsigned:
      return value.get<std::uint64_t>() == 0;
    case json::Value::value_t::number_float:
      return value.get<double>() == 0.0;
    case json::Value::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case json::Value::value_t::array:
    case json::Value::value_t::object:
      return value.empty();
    default:
      return true;
  }
}

std::string compact_text(const json::Value& value) {
  json::WriteOptions options;
  options.indent = -1;
  return json::write(value, options);
}

std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t len = 0;
    char32_t min = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2, min = 0x80, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, min = 0x800, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, min = 0x10000, cp = c & 0x07;
    } else {
      return i;
    }
    if (i + len > n) return i;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += len;
  }
  return std::nullopt;
}

namespace {

constexpr int MAX_DEPTH = 256;

bool nesting_within_limit(std::string_view text) {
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
      if (++depth > MAX_DEPTH) return false;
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

std::optional<json::Value> parse_json_text(std::string_view text, std::string& problem) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    problem = "unerwartete Byte-Reihenfolge-Markierung am Anfang";
    return std::nullopt;
  }
  if (!nesting_within_limit(text)) {
    problem = "JSON ist zu tief verschachtelt";
    return std::nullopt;
  }
  try {
    return json::Value::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    problem = parser_message(e);
    return std::nullopt;
  }
}

bool looks_like_credential(std::string_view key) {
  if (!text::is_valid_utf8(key)) return false;
  std::string letters;
  for (const char c : text::casefold(key)) {
    if (c >= 'a' && c <= 'z') letters += c;
  }
  for (const char* word : {"password", "secret", "token"}) {
    if (letters.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace kelmora::azure
