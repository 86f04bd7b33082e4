#include "azure/profile_json.hpp"

#include <nlohmann/json.hpp>

#include "core/unicode.hpp"

namespace kelmora::azure {

std::string compact_text(const json::Value& value) {
  json::WriteOptions options;
  options.indent = -1;
  return json::write(value, options);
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
