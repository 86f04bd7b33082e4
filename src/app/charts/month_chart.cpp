/*
 * Turns monthly counts into a bar chart, described as a list of drawing items for a canvas of a
 * given size. month_chart picks the layout: paired bars as soon as there is a failure month, the
 * notice drawing when there are no months at all, single bars otherwise. Both bar layouts use the
 * same margins and scale the bars so that the highest count fills the plot height. Y grows
 * downwards, so a bar rises by subtracting its height from the base line.
 */
#include <algorithm>
#include <map>

#include "app/charts/chart_data.hpp"
#include "app/charts/chart_layouts.hpp"
#include "app/charts/chart_palette.hpp"

namespace kelmora::charts {

namespace {

// Signatures and failures per month side by side: see chart_layouts.hpp.
Drawing month_chart_with_failures(const ChartCounts& counts, CanvasSize canvas) {
  // Joins both lists by month: a month found in just one list keeps 0 for the other, and the map
  // puts the months in text order.
  std::map<std::string, std::pair<std::size_t, std::size_t>> months;
  for (const auto& [month, count] : counts.months) months[month].first = count;
  for (const auto& [month, count] : counts.failure_months) months[month].second = count;

  const double W = std::max(MONTH_MIN_WIDTH, canvas.width);
  const double H = std::max(MONTH_MIN_HEIGHT, canvas.height);
  const double left = 80, top = 70;
  const double PW = W - 115;
  const double PH = H - 155;
  const double base = top + PH;
  std::size_t M = 0;
  // One maximum over both series, so that signature and failure bars share a scale and can be
  // compared.
  for (const auto& [month, pair] : months) M = std::max({M, pair.first, pair.second});
  const double S = PW / static_cast<double>(months.size());
  // Four months in PW = 1000 give slots of S = 250 and a pair width of 165, unless MAX_BAR_WIDTH
  // is smaller.
  const double B = std::min(MAX_BAR_WIDTH, 0.66 * S);

  Drawing d;
  d.items.emplace_back(TextItem{
      left, 25, "Signaturen und Fehlschläge je Monat", Anchor::W, std::string(palette::TITLE), {18, true}});
  const double legend_right = W - 35;
  const std::pair<std::string_view, std::string_view> legend[] = {{"Signaturen", palette::MONTH_BAR_FILL},
                                                                  {"Fehlschläge", palette::FAILURE_BAR_FILL}};
  for (std::size_t k = 0; k < 2; ++k) {
    // The two legend entries start at W - 265 and W - 150, counted from the right edge so that
    // they follow the window width.
    const double x = legend_right - 230 + 115 * static_cast<double>(k);
    d.items.emplace_back(RectItem{x, 19, x + 13, 32, std::string(legend[k].second), ""});
    d.items.emplace_back(TextItem{
        x + 19, 25.5, std::string(legend[k].first), Anchor::W, std::string(palette::LABEL), {10, false}});
  }
  d.items.emplace_back(LineItem{left, top, left, base, std::string(palette::AXIS)});
  d.items.emplace_back(LineItem{left, base, left + PW, base, std::string(palette::AXIS)});
  std::size_t i = 0;
  for (const auto& [month, pair] : months) {
    const double C = left + S * (static_cast<double>(i++) + 0.5);
    const auto bar = [&](std::size_t count, double x1, double x2, std::string_view fill,
                         std::string_view outline) {
      // A zero count gets neither bar nor label. Returning here also keeps the division below from
      // running with M = 0.
      if (count == 0) return;
      const double h = PH * static_cast<double>(count) / static_cast<double>(M);
      d.items.emplace_back(RectItem{x1, base - h, x2, base, std::string(fill), std::string(outline)});
      d.items.emplace_back(TextItem{(x1 + x2) / 2,
                                    base - h - 10,
                                    std::to_string(count),
                                    Anchor::Center,
                                    std::string(palette::TITLE),
                                    {11, true}});
    };
    // The pair meets at the slot centre C: signatures take the left half of B, failures the right
    // half.
    bar(pair.first, C - B / 2, C, palette::MONTH_BAR_FILL, palette::MONTH_BAR_OUTLINE);
    bar(pair.second, C, C + B / 2, palette::FAILURE_BAR_FILL, palette::FAILURE_BAR_OUTLINE);
    d.items.emplace_back(
        TextItem{C, base + 20, month, Anchor::Center, std::string(palette::LABEL), {10, false}});
  }
  TextItem caption{18,         top + PH / 2, "Anzahl", Anchor::Center, std::string(palette::AXIS_CAPTION),
                   {10, false}};
  caption.angle = 90;
  d.items.emplace_back(std::move(caption));
  return d;
}

}  // namespace

Drawing month_chart(const ChartCounts& counts, std::string_view empty_message_de, CanvasSize canvas) {
  // Tested before the empty case, so that failures without a single signature still give a chart.
  // It also guarantees the helper at least one month, by whose number it divides.
  if (!counts.failure_months.empty()) return month_chart_with_failures(counts, canvas);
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
  // Title and two axes, three items per month and the caption: 12 months make 40 items.
  d.items.reserve(3 + 3 * months.size() + 1);
  d.items.emplace_back(
      TextItem{left, 25, "Signaturen je Monat", Anchor::W, std::string(palette::TITLE), {18, true}});
  d.items.emplace_back(LineItem{left, top, left, base, std::string(palette::AXIS)});
  d.items.emplace_back(LineItem{left, base, left + PW, base, std::string(palette::AXIS)});
  for (std::size_t i = 0; i < months.size(); ++i) {
    const auto& [month, count] = months[i];
    // The bar sits in the middle of its slot: with S = 250 the second month (i = 1) is centred at
    // 80 + 375 = 455.
    const double C = left + S * (static_cast<double>(i) + 0.5);
    // With PH = 400 and M = 20, a count of 5 gives a bar 100 high.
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
