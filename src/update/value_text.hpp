#pragma once
// The text form in which stored and downloaded values are read.
#include <string>

#include "core/json_writer.hpp"

namespace kelmora::update {

// The text form in which the update check reads a state or document value: empty for a missing value
// and for null, false, 0, 0.0, "", [] and {}; strings as they are; other values as Python prints them.
std::string value_text(const json::Value* value);

}  // namespace kelmora::update
