#pragma once
// Reading helpers for the metadata file: strict JSON text, the text form of stray values and the
// credential guard on key names.
#include <optional>
#include <string>
#include <string_view>

#include "core/json_writer.hpp"

namespace kelmora::azure {

// A non-text value on one line (JSON notation).
std::string compact_text(const json::Value& value);
// The JSON value of the text, or nullopt with `problem` describing the fault. A byte-order mark is
// not skipped, and nesting beyond a few hundred levels is refused.
std::optional<json::Value> parse_json_text(std::string_view text, std::string& problem);
// True when the key, case-folded and reduced to the letters a to z, contains "password", "secret" or
// "token".
bool looks_like_credential(std::string_view key);

}  // namespace kelmora::azure
