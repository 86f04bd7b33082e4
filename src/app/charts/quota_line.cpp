/*
 * Joins the meter's lines into one text; the loop bound i + 1 < size() spares the last line and
 * also copes with an empty list, which gives an empty text.
 */
#include "app/charts/quota_line.hpp"

#include <vector>

namespace kelmora::charts {

std::string quota_line_text(const azure::QuotaMeter& meter) {
  const std::vector<std::string> lines = azure::quota_lines_de(meter);
  std::string text;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (!line.empty() && line.back() == '.') line.remove_suffix(1);
    if (i > 0) text += " · ";
    text += line;
  }
  if (!lines.empty()) text += "\n" + lines.back();
  return text;
}

}  // namespace kelmora::charts
