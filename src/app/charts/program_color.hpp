#pragma once
// A colour of its own for every program name, derived from the name alone so that a program keeps its
// colour across refreshes, windows and program runs.
#include <string>
#include <string_view>

#include "journal/normalise.hpp"

namespace kelmora::charts {

// The name shown for records without a program.
inline constexpr std::string_view UNKNOWN_PROGRAM = UNKNOWN_TEXT;

// "#rrggbb" (lower-case hex). The case-folded name (or "Unbekannt" for an empty one) is hashed with
// SHA-256; the first two bytes give the hue, the third the saturation (0.58..0.80), the fourth the
// lightness (0.56..0.66), converted from HLS to RGB and rounded half to even.
std::string program_color(std::string_view name);

// The HLS-to-RGB step on its own: hue, lightness and saturation in 0..1, channels in 0..1.
struct Rgb {
  double r = 0, g = 0, b = 0;
};
Rgb hls_to_rgb(double hue, double lightness, double saturation);

}  // namespace kelmora::charts
