/*
 * Builds a drawing of one notice text, wrapped 80 narrower than the canvas but never below 500; an
 * empty message is replaced by EMPTY_DATA_DE.
 */
#include <algorithm>

#include "app/charts/chart_layouts.hpp"
#include "app/charts/chart_palette.hpp"

namespace kelmora::charts {

Drawing empty_chart(std::string_view message_de, CanvasSize canvas) {
  Drawing d;
  TextItem t;
  t.x = 40;
  t.y = 40;
  t.text = std::string(message_de.empty() ? EMPTY_DATA_DE : message_de);
  t.anchor = Anchor::NW;
  t.wrap_width = std::max(500.0, canvas.width - 80);
  t.color = palette::NOTICE;
  t.font = {12, false};
  d.items.emplace_back(std::move(t));
  return d;
}

}  // namespace kelmora::charts
