/*
 * Escapes text for HTML by copying unchanged stretches in one piece and putting an entity in place
 * of each special character.
 */
#include "site/html.hpp"

namespace kelmora::site {

void append_escaped(std::string& out, std::string_view text) {
  // First byte not yet copied. For "a<b" the loop appends "a" and the entity and sets this to 2;
  // the last append adds "b".
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view entity;
    switch (text[i]) {
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '"':
        entity = "&quot;";
        break;
      case '\'':
        entity = "&#x27;";
        break;
      default:
        // Goes on with the loop, not just out of the switch.
        continue;
    }
    out.append(text, start, i - start);
    out.append(entity);
    start = i + 1;
  }
  out.append(text, start, std::string_view::npos);
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  append_escaped(out, text);
  return out;
}

}  // namespace kelmora::site
