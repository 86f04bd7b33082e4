#include "azure/profile_json.hpp"

#include <nlohmann/json.hpp>

#include "core/unicode.hpp"

namespace kelmora::azure {

std::string compact_text(const json::Value& value) {
  json::WriteOptions options;
  options.indent = -1;
  return json::write(value, options);
}

namespace {

constexpr int MAX_DEPTH = 256;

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
  if (!json::nesting_within(text, MAX_DEPTH)) {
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
