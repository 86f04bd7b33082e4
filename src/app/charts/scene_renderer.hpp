#pragma once
// Puts a chart drawing on a QGraphicsScene with the semantics of a classic drawing canvas: texts are
// placed by an anchor point, wrap at a pixel width and rotate counter-clockwise about that point.
#include <QSizeF>

#include "app/charts/chart_items.hpp"

class QFont;
class QGraphicsScene;

namespace kelmora::charts {

// Deletes every item of the scene and adds the drawing's items in order. The scene rectangle becomes
// the drawing's scroll region, or the visible area when the drawing does not scroll.
void render_drawing(QGraphicsScene& scene, const Drawing& drawing, QSizeF visible_size);

// The chart font of that size and weight.
QFont chart_font(const Font& font);

}  // namespace kelmora::charts
