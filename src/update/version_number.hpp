#pragma once
// Version numbers of Kelmora: dot-separated runs of decimal digits, compared part by part.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kelmora::update {

// One part of a version number: its decimal digits in ASCII without leading zeros ("0" for zero), so
// parts of any size compare correctly.
using VersionPart = std::string;
using VersionTuple = std::vector<VersionPart>;

// Thrown for a version text that is not one or more dot-separated runs of decimal digits (any Unicode
// decimal digit counts). what() is "Ungueltige Versionsnummer".
class InvalidVersion : public Error {
 public:
  InvalidVersion() : Error("Ungueltige Versionsnummer") {}
};

// The parts of a version text after trimming white space. Throws InvalidVersion.
VersionTuple version_tuple(std::string_view text);
// True when `candidate` is newer than `current` (shorter sequences are padded with zeros). Throws
// InvalidVersion when either is invalid.
bool is_newer(std::string_view candidate, std::string_view current);

}  // namespace kelmora::update
