#pragma once
// JSON text read the strict way the stored files and the version document demand: valid UTF-8, no
// byte-order mark in front (the parser would otherwise skip one silently).
#include <optional>
#include <string>
#include <string_view>

#include "core/json_writer.hpp"

namespace kelmora::update {

// The value, or nullopt for invalid UTF-8, a leading byte-order mark or invalid JSON. `error`, when
// given, receives a short description of the problem.
std::optional<json::Value> parse_strict_json(std::string_view text, std::string* error = nullptr);

}  // namespace kelmora::update
