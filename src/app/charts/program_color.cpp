/*
 * Derives a program's colour from a hash of its name, without any stored state: digest bytes
 * become hue, saturation and lightness, which hls_to_rgb mixes into three channels.
 */
#include "app/charts/program_color.hpp"

#include <cmath>
#include <cstdio>

#include "core/crypto.hpp"
#include "core/unicode.hpp"

namespace kelmora::charts {
namespace {

constexpr double ONE_THIRD = 1.0 / 3.0;
constexpr double ONE_SIXTH = 1.0 / 6.0;
constexpr double TWO_THIRDS = 2.0 / 3.0;

double channel(double m1, double m2, double hue) {
  // Wraps the hue into 0..1, because the callers shift it by a third either way: -0.25 becomes
  // 0.75.
  hue = hue - std::floor(hue);
  if (hue < ONE_SIXTH) return m1 + (m2 - m1) * hue * 6.0;
  if (hue < 0.5) return m2;
  if (hue < TWO_THIRDS) return m1 + (m2 - m1) * (TWO_THIRDS - hue) * 6.0;
  return m1;
}

int to_byte(double value) {
  // std::nearbyint rounds halves to even in the default rounding mode.
  return static_cast<int>(std::nearbyint(value * 255.0));
}

}  // namespace

Rgb hls_to_rgb(double hue, double lightness, double saturation) {
  if (saturation == 0.0) return {lightness, lightness, lightness};
  const double m2 =
      lightness <= 0.5 ? lightness * (1.0 + saturation) : lightness + saturation - lightness * saturation;
  const double m1 = 2.0 * lightness - m2;
  return {channel(m1, m2, hue + ONE_THIRD), channel(m1, m2, hue), channel(m1, m2, hue - ONE_THIRD)};
}

std::string program_color(std::string_view name) {
  // Case folding gives names that differ only in case the same colour.
  const std::string folded = text::casefold(name.empty() ? UNKNOWN_PROGRAM : name);
  const auto digest = crypto::sha256(folded);
  const double hue = (digest[0] * 256.0 + digest[1]) / 65535.0;
  const double saturation = 0.58 + digest[2] / 255.0 * 0.22;
  const double lightness = 0.56 + digest[3] / 255.0 * 0.1;
  // If the first four digest bytes were 0, hue 0, saturation 0.58 and lightness 0.56 would give m2
  // = 0.8152 and m1 = 0.3048, hence "#d04e4e".
  const Rgb rgb = hls_to_rgb(hue, lightness, saturation);
  char out[8];
  std::snprintf(out, sizeof out, "#%02x%02x%02x", to_byte(rgb.r), to_byte(rgb.g), to_byte(rgb.b));
  return out;
}

}  // namespace kelmora::charts
