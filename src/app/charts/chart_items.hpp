#pragma once
// What a chart is made of: a flat list of canvas items in drawing order plus an optional scroll region.
// The chart layouts produce these lists without any toolkit; scene_renderer puts them on a canvas.
// Coordinates are canvas pixels from the top-left corner, x to the right and y downwards.
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kelmora::charts {

// Every chart text uses the "Segoe UI" family; only size and weight vary.
struct Font {
  double points = 10;
  bool bold = false;
  friend bool operator==(const Font&, const Font&) = default;
};

// Where the text's bounding box sits relative to its point, named like compass directions.
enum class Anchor { NW, N, NE, W, Center, E, SW, S, SE };

struct RectItem {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  std::string fill;     // "#rrggbb"
  std::string outline;  // "#rrggbb", or empty for no outline
};

struct LineItem {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  std::string color;
};

struct TextItem {
  double x = 0, y = 0;
  std::string text;
  Anchor anchor = Anchor::Center;
  std::string color;
  Font font;
  double wrap_width = 0;  // 0: no wrapping; otherwise lines break at this many pixels
  double angle = 0;       // degrees, counter-clockwise (90 reads upwards)
};

using Item = std::variant<RectItem, LineItem, TextItem>;

struct ScrollRegion {
  double width = 0;
  double height = 0;
  friend bool operator==(const ScrollRegion&, const ScrollRegion&) = default;
};

struct Drawing {
  std::vector<Item> items;
  std::optional<ScrollRegion> scroll_region;  // absent: the canvas does not scroll

  template <typename T>
  std::vector<const T*> all() const {
    std::vector<const T*> out;
    for (const auto& item : items)
      if (const auto* p = std::get_if<T>(&item)) out.push_back(p);
    return out;
  }
};

}  // namespace kelmora::charts
