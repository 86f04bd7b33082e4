/*
 * Draws one column per month, split into a coloured segment for each program, under a legend that
 * may take several rows. stacked_frame settles the geometry first, because the number of legend
 * rows decides where the plot begins and how high the whole drawing is. stacked_chart then scales
 * by the largest monthly total and stacks the segments upwards from the base line. With no records
 * it returns the notice drawing instead.
 */
#include <algorithm>

#include "app/charts/chart_data.hpp"
#include "app/charts/chart_layouts.hpp"
#include "app/charts/chart_palette.hpp"

namespace kelmora::charts {

StackedFrame stacked_frame(std::size_t program_count, CanvasSize canvas) {
  StackedFrame f;
  f.width = std::max(STACKED_MIN_WIDTH, canvas.width);
  const double visible_height = std::max(STACKED_MIN_HEIGHT, canvas.height);
  f.legend_columns = std::clamp(static_cast<int>(f.width / 245), 1, 4);
  const auto columns = static_cast<std::size_t>(f.legend_columns);
  // Rounds up: 9 programs in 4 columns need 3 rows, which puts plot_top at 72 + 66 = 138. No
  // programs give 0 rows.
  f.legend_rows = static_cast<int>((program_count + columns - 1) / columns);
  f.plot_top = 72 + 22.0 * f.legend_rows;
  // At least 450 below plot_top, of which 90 go to the month labels and the margin, so the plot is
  // never lower than 360 however long the legend is.
  f.height = std::max(visible_height, f.plot_top + 450);
  f.plot_width = f.width - 115;
  f.plot_height = f.height - f.plot_top - 90;
  return f;
}

Drawing stacked_chart(const ChartCounts& counts, std::string_view empty_message_de, CanvasSize canvas) {
  if (counts.records == 0) return empty_chart(empty_message_de, canvas);
  const ChartData& data = counts.data;
  const StackedFrame f = stacked_frame(data.programs.size(), canvas);
  const double left = 80, T = f.plot_top, PW = f.plot_width, PH = f.plot_height, base = T + PH;

  std::size_t M = 0;
  // The scale needs the sum of each month, not the largest single count, or a full stack would
  // rise above the plot.
  for (const auto& [month, counts] : data.monthly_programs) {
    std::size_t total = 0;
    for (const auto& [program, count] : counts) total += count;
    M = std::max(M, total);
  }

  Drawing d;
  d.items.emplace_back(TextItem{
      left, 25, "Monatliche Signaturen nach Programm", Anchor::W, std::string(palette::TITLE), {18, true}});

  for (std::size_t k = 0; k < data.programs.size(); ++k) {
    const auto& name = data.programs[k];
    const auto columns = static_cast<std::size_t>(f.legend_columns);
    // The legend fills row by row: with 4 columns, entry k = 5 is in column 1 of row 1, at x = 325
    // and y = 84.
    const double x = left + 245.0 * static_cast<double>(k % columns);
    const double y = 62 + 22.0 * static_cast<double>(k / columns);
    d.items.emplace_back(RectItem{x, y, x + 13, y + 13, data.color_map.at(name), ""});
    d.items.emplace_back(TextItem{x + 19, y + 7, name, Anchor::W, std::string(palette::LABEL), {8, false}});
  }

  d.items.emplace_back(LineItem{left, T, left, base, std::string(palette::AXIS)});
  d.items.emplace_back(LineItem{left, base, left + PW, base, std::string(palette::AXIS)});

  // The lower bound of 1 avoids a division by zero when there are no months.
  const double S = PW / static_cast<double>(std::max<std::size_t>(1, data.monthly_programs.size()));
  const double B = std::min(MAX_BAR_WIDTH, 0.66 * S);
  std::size_t i = 0;
  for (const auto& [month, counts] : data.monthly_programs) {
    const double C = left + S * (static_cast<double>(i++) + 0.5);
    double Y = base;
    std::size_t total = 0;
    // Walking the common program list instead of the month's own map keeps each program at the
    // same place in the stacking order and in line with the legend.
    for (const auto& name : data.programs) {
      const auto it = counts.find(name);
      if (it == counts.end()) continue;
      const std::size_t v = it->second;
      total += v;
      const double s = PH * static_cast<double>(v) / static_cast<double>(M);
      d.items.emplace_back(RectItem{C - B / 2, Y - s, C + B / 2, Y, data.color_map.at(name),
                                    std::string(palette::CANVAS_BACKGROUND)});
      // Thinner segments go without their number, which would not fit. With PH = 360 and M = 30, a
      // count of 1 is 12 high and stays bare, a count of 2 is 24 high and gets its label.
      if (s >= 18)
        d.items.emplace_back(TextItem{
            C, Y - s / 2, std::to_string(v), Anchor::Center, std::string(palette::SEGMENT_COUNT), {8, true}});
      // The next segment starts on top of this one; after the loop Y is the top of the stack,
      // where the total is placed.
      Y -= s;
    }
    d.items.emplace_back(
        TextItem{C, Y - 10, std::to_string(total), Anchor::Center, std::string(palette::TITLE), {10, true}});
    d.items.emplace_back(
        TextItem{C, base + 20, month, Anchor::Center, std::string(palette::LABEL), {10, false}});
  }
  d.scroll_region = ScrollRegion{f.width, f.height};
  return d;
}

}  // namespace kelmora::charts
