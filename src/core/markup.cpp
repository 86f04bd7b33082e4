#include "core/markup.hpp"

#include <array>

namespace kelmora::markup {

namespace {

// Bytes the escaper stops at: the five escaped characters; for XML also the control characters XML 1.0
// forbids and 0xEF, the lead byte of U+FFFE and U+FFFF.
constexpr std::array<bool, 256> special_table(bool xml) {
  std::array<bool, 256> table{};
  for (unsigned char c : std::string_view("&<>\"'")) table[c] = true;
  if (xml) {
    for (int c = 0; c < 0x20; ++c) table[c] = c != '\t' && c != '\n' && c != '\r';
    table[0xEF] = true;
  }
  return table;
}
constexpr auto HTML_SPECIAL = special_table(false);
constexpr auto XML_SPECIAL = special_table(true);

void append_with(std::string& out, std::string_view text, const std::array<bool, 256>& special) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!special[c]) continue;
    std::size_t skip = 1;
    if (c == 0xEF) {
      // U+FFFE and U+FFFF (EF BF BE, EF BF BF) are left out; every other character starting with 0xEF stays.
      if (i + 2 >= text.size() || text[i + 1] != '\xBF' || (text[i + 2] != '\xBE' && text[i + 2] != '\xBF'))
        continue;
      skip = 3;
    }
    out.append(text, run, i - run);
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        break;  // a character XML cannot carry: left out
    }
    run = i + skip;
    i += skip - 1;
  }
  out.append(text, run, text.size() - run);
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) { append_with(out, text, HTML_SPECIAL); }

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  append_escaped(out, text);
  return out;
}

void append_escaped_xml(std::string& out, std::string_view text) { append_with(out, text, XML_SPECIAL); }

std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  append_escaped_xml(out, text);
  return out;
}

}  // namespace kelmora::markup
