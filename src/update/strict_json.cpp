#include "update/strict_json.hpp"

#include <nlohmann/json.hpp>

#include "core/unicode.hpp"

namespace kelmora::update {

namespace {

// Nesting deeper than this is refused before parsing, so that no reader or writer of the value
// recurses without bound. Real files nest two levels at most.
constexpr int MAX_DEPTH = 256;

}  // namespace

std::optional<json::Value> parse_strict_json(std::string_view text, std::string* error) {
  auto fail = [&](std::string message) -> std::optional<json::Value> {
    if (error) *error = std::move(message);
    return std::nullopt;
  };
  if (!text::is_valid_utf8(text)) return fail("invalid UTF-8");
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return fail("unexpected byte-order mark");
  if (!json::nesting_within(text, MAX_DEPTH)) return fail("nested too deeply");
  try {
    return json::Value::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace kelmora::update
