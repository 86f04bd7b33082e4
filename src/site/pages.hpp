#pragma once
// Bodies of the fixed pages of the local website: home, help, command line, versions, imprint and
// privacy. Texts taken from data are escaped here; the frame (frame.hpp) wraps each body into a page.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelmora::site {

// `cards` is finished HTML (summary_cards); `status_message` and `coverage_note` are plain texts.
std::string home_body(std::string_view lang, std::string_view cards, std::string_view status_message,
                      std::string_view coverage_note);
// `source_root` and `workspace` are the paths' plain texts as passed or defaulted.
std::string help_body(std::string_view lang, std::string_view source_root, std::string_view workspace);
std::string cli_body(std::string_view lang);
// One paragraph per version-history line (plain texts).
std::string versions_body(std::string_view lang, const std::vector<std::string>& lines);
std::string imprint_body(std::string_view lang);
std::string privacy_body(std::string_view lang);

// The lines of a version-history text: UTF-8 (a leading byte-order mark is skipped), split at every
// Unicode line break, each line trimmed, empty lines dropped. Throws EncodingError for text that is
// not UTF-8.
std::vector<std::string> version_lines(std::string_view bytes);

// Street and "postcode town" of the provider's postal address setting ("Street 1, 12345 Town[, Country]").
struct PostalAddress {
  std::string street;
  std::string town;
};
PostalAddress provider_address();

}  // namespace kelmora::site
