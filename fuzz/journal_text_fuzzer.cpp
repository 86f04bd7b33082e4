// The small text functions of the normalisation on any text: time stamps, the mojibake repair, program
// names and path components. None throws, and each keeps the promises its callers rely on.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/unicode.hpp"
#include "journal/normalise.hpp"

namespace {

constexpr kelmora::timeutil::Seconds NOW = 1765843200;  // 2025-12-16T00:00:00Z

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line is a title, the rest a path (infer_program takes both).
  const std::size_t cut = input.find('\n');
  const std::string_view first = input.substr(0, cut);
  const std::string_view rest = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  const bool utf8 = kelmora::text::is_valid_utf8(input);

  // Time stamps: every text gives a moment whose local date lies within the years 1..9999.
  const kelmora::timeutil::ZonedTime moment = kelmora::parse_timestamp(input, NOW);
  if (moment.local.year < 1 || moment.local.year > 9999) std::abort();
  if (kelmora::parse_timestamp(input, NOW).epoch != moment.epoch) std::abort();

  // The repair leaves text without its marker characters alone and keeps valid text valid.
  const std::string repaired = kelmora::detail::repair_mojibake(input);
  if (input.find("\xC3\x83") == std::string_view::npos && input.find("\xC3\x82") == std::string_view::npos &&
      repaired != input) {
    std::abort();
  }
  if (utf8 && !kelmora::text::is_valid_utf8(repaired)) std::abort();

  if (!utf8) return 0;
  if (kelmora::infer_program(rest, first).empty()) std::abort();
  if (kelmora::infer_program(input).empty()) std::abort();
  const std::string name = kelmora::normalise_program_name(input);
  if (!kelmora::text::is_valid_utf8(name)) std::abort();
  const std::string last = kelmora::detail::last_path_component(input);
  if (last.find('\\') != std::string::npos || last.find('/') != std::string::npos) std::abort();
  if (!kelmora::text::is_valid_utf8(kelmora::detail::normalise_artifact_path(input))) std::abort();
  return 0;
}
