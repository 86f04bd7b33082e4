/*
 * Lays out one horizontal bar per program, in the order of counts.programs, with the name to its
 * left and the count behind its end. The rows have a fixed height, so the drawing grows with their
 * number and sets a scroll region.
 */
#include <algorithm>

#include "app/charts/chart_data.hpp"
#include "app/charts/chart_layouts.hpp"
#include "app/charts/chart_palette.hpp"
#include "app/charts/program_color.hpp"

namespace kelmora::charts {

Drawing program_chart(const ChartCounts& counts, std::string_view empty_message_de, CanvasSize canvas) {
  if (counts.records == 0) return empty_chart(empty_message_de, canvas);
  const auto& rows = counts.programs;

  const double W = std::max(PROGRAM_MIN_WIDTH, canvas.width);
  const double left = 250, top = 70, row_height = 30;
  const double PW = W - 325;
  // The first row sets the scale, so the rows must not be empty and must start with the largest
  // count; a larger one further down would run past PW. With PW = 675 and M = 40, a count of 10 is
  // 168.75 wide.
  const double M = static_cast<double>(rows.front().second);
  const double content_height = top + row_height * static_cast<double>(rows.size()) + 45;

  Drawing d;
  d.items.reserve(1 + 3 * rows.size());
  d.items.emplace_back(
      TextItem{24, 24, "Signaturen je Programm", Anchor::W, std::string(palette::TITLE), {18, true}});
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [name, count] = rows[i];
    const double y = top + row_height * static_cast<double>(i);
    const double b = PW * static_cast<double>(count) / M;
    d.items.emplace_back(
        TextItem{238, y + 10, name, Anchor::E, std::string(palette::PROGRAM_NAME), {9, false}});
    d.items.emplace_back(RectItem{left, y, left + b, y + 20, program_color(name), ""});
    d.items.emplace_back(TextItem{
        left + b + 8, y + 10, std::to_string(count), Anchor::W, std::string(palette::TITLE), {9, true}});
  }
  d.scroll_region = ScrollRegion{W, content_height};
  return d;
}

}  // namespace kelmora::charts
