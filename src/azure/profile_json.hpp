#pragma once
// Reading helpers for the metadata file: the text form of stray values and the credential guard on
// key names. The text itself is read by json::read (core/json_reader.hpp).
#include <string>
#include <string_view>

#include "core/json_writer.hpp"

namespace kelmora::azure {

// A non-text value on one line (JSON notation).
std::string compact_text(const json::Value& value);
// True when the key, case-folded and reduced to the letters a to z, contains "password", "secret" or
// "token".
bool looks_like_credential(std::string_view key);

}  // namespace kelmora::azure
