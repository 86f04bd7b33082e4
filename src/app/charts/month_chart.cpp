#include <algorithm>

#include "app/charts/chart_data.hpp"
#include "app/charts/chart_layouts.hpp"
#include "app/charts/chart_palette.hpp"

namespace kelmora::charts {

Drawing month_chart(const ChartCounts& counts, std::string_view empty_message_de, CanvasSize canvas) {
  const auto& months = counts.months;
  if (months.empty()) return empty_chart(empty_message_de, canvas);

  const double W = std::max(MONTH_MIN_WIDTH, canvas.width);
  const double H = std::max(MONTH_MIN_HEIGHT, canvas.height);
  const double left = 80, top = 70;
  const double PW = W - 115;
  const double PH = H - 155;
  const double base = top + PH;
  std::size_t M = 0;
  for (const auto& [month, count] : months) M = std::max(M, count);
  const double S = PW / static_cast<double>(months.size());
  const double B = std::min(MAX_BAR_WIDTH, 0.66 * S);

  Drawing d;
  d.items.reserve(3 + 3 * months.size() + 1);
  d.items.emplace_back(
      TextItem{left, 25, "Signaturen je Monat", Anchor::W, std::string(palette::TITLE), {18, true}});
  d.items.emplace_back(LineItem{left, top, left, base, std::string(palette::AXIS)});
  d.items.emplace_back(LineItem{left, base, left + PW, base, std::string(palette::AXIS)});
  for (std::size_t i = 0; i < months.size(); ++i) {
    const auto& [month, count] = months[i];
    const double C = left + S * (static_cast<double>(i) + 0.5);
    const double h = PH * static_cast<double>(count) / static_cast<double>(M);
    d.items.emplace_back(RectItem{C - B / 2, base - h, C + B / 2, base, std::string(palette::MONTH_BAR_FILL),
                                  std::string(palette::MONTH_BAR_OUTLINE)});
    d.items.emplace_back(TextItem{
        C, base - h - 10, std::to_string(count), Anchor::Center, std::string(palette::TITLE), {11, true}});
    d.items.emplace_back(
        TextItem{C, base + 20, month, Anchor::Center, std::string(palette::LABEL), {10, false}});
  }
  TextItem caption{18,         top + PH / 2, "Anzahl", Anchor::Center, std::string(palette::AXIS_CAPTION),
                   {10, false}};
  caption.angle = 90;
  d.items.emplace_back(std::move(caption));
  return d;
}

}  // namespace kelmora::charts
