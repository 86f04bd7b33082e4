/*
 * Translates toolkit-free drawing items into Qt graphics items. render_drawing empties the scene,
 * adds rectangles and lines directly and hands texts to add_text, which measures each text first
 * and then shifts it so that its anchor lands on the given point. Fonts are kept in a static list
 * shared by all calls, and the scene rectangle is set last.
 */
#include "app/charts/scene_renderer.hpp"

#include <QBrush>
#include <QColor>
#include <QFont>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QGraphicsTextItem>
#include <QPen>
#include <QTextDocument>
#include <QTextOption>
#include <utility>
#include <vector>

#include "app/ui/theme.hpp"

namespace kelmora::charts {
namespace {

QColor colour(const std::string& hex) { return QColor(QString::fromStdString(hex)); }

// Charts use a handful of fonts; building a QFont for every text would dominate large charts.
const QFont& cached_font(const Font& font) {
  static std::vector<std::pair<Font, QFont>> cache;
  for (const auto& [key, value] : cache)
    if (key == font) return value;
  // The returned reference lasts only until the list grows again, so callers pass it straight on
  // to setFont instead of keeping it.
  cache.emplace_back(font, chart_font(font));
  return cache.back().second;
}

// Offset of the box's top-left corner from the anchor point.
QPointF anchor_offset(Anchor anchor, QSizeF box) {
  double dx = 0, dy = 0;
  switch (anchor) {
    case Anchor::NW:
    case Anchor::W:
    case Anchor::SW:
      dx = 0;
      break;
    case Anchor::N:
    case Anchor::Center:
    case Anchor::S:
      dx = -box.width() / 2;
      break;
    case Anchor::NE:
    case Anchor::E:
    case Anchor::SE:
      dx = -box.width();
      break;
  }
  switch (anchor) {
    case Anchor::NW:
    case Anchor::N:
    case Anchor::NE:
      dy = 0;
      break;
    case Anchor::W:
    case Anchor::Center:
    case Anchor::E:
      dy = -box.height() / 2;
      break;
    case Anchor::SW:
    case Anchor::S:
    case Anchor::SE:
      dy = -box.height();
      break;
  }
  // The offsets are zero or negative: a centred box of 40 by 20 gives (-20, -10), an E anchor
  // (-40, -10).
  return {dx, dy};
}

void add_text(QGraphicsScene& scene, const TextItem& t) {
  const QString text = QString::fromStdString(t.text);
  QGraphicsItem* item = nullptr;
  QSizeF box;
  if (t.wrap_width > 0) {
    auto* wrapped = new QGraphicsTextItem;
    wrapped->setFont(cached_font(t.font));
    wrapped->setDefaultTextColor(colour(t.color));
    QTextDocument* doc = wrapped->document();
    // Without this the document's default margin would push the text away from its anchor.
    doc->setDocumentMargin(0);
    QTextOption option = doc->defaultTextOption();
    // Breaks inside a word when it is too long for a line, so that long names or paths stay within
    // the wrap width.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    doc->setDefaultTextOption(option);
    wrapped->setPlainText(text);
    wrapped->setTextWidth(t.wrap_width);
    // Measured after the width is set, since wrapping decides the height. The ideal width is that
    // of the text itself, so a short text is anchored by what is visible and not by the full wrap
    // width.
    box = QSizeF(doc->idealWidth(), doc->size().height());
    item = wrapped;
  } else {
    auto* simple = new QGraphicsSimpleTextItem(text);
    simple->setFont(cached_font(t.font));
    simple->setBrush(colour(t.color));
    box = simple->boundingRect().size();
    item = simple;
  }
  const QPointF offset = anchor_offset(t.anchor, box);
  item->setPos(QPointF(t.x, t.y) + offset);
  if (t.angle != 0) {
    // The origin is in item coordinates, where the anchor lies at -offset because the item was
    // moved by offset. Qt turns clockwise for positive angles, hence the minus sign below.
    item->setTransformOriginPoint(-offset);
    item->setRotation(-t.angle);
  }
  // The scene takes ownership here and deletes the item at the next clear().
  scene.addItem(item);
}

}  // namespace

QFont chart_font(const Font& font) {
  QFont f(QString::fromLatin1(ui::FONT_FAMILY));
  f.setPointSizeF(font.points);
  f.setBold(font.bold);
  return f;
}

void render_drawing(QGraphicsScene& scene, const Drawing& drawing, QSizeF visible_size) {
  scene.clear();
  for (const auto& item : drawing.items) {
    if (const auto* r = std::get_if<RectItem>(&item)) {
      const QRectF rect(QPointF(r->x1, r->y1), QPointF(r->x2, r->y2));
      const QPen pen = r->outline.empty() ? QPen(Qt::NoPen) : QPen(colour(r->outline), 1);
      // Normalising allows corners in either order, since Qt does not draw a rectangle of negative
      // size reliably.
      scene.addRect(rect.normalized(), pen, QBrush(colour(r->fill)));
    } else if (const auto* l = std::get_if<LineItem>(&item)) {
      scene.addLine(l->x1, l->y1, l->x2, l->y2, QPen(colour(l->color), 1));
    } else if (const auto* t = std::get_if<TextItem>(&item)) {
      add_text(scene, *t);
    }
  }
  // Setting the rectangle explicitly stops the scene from deriving it from the items, which would
  // shift the origin with their extent.
  if (drawing.scroll_region)
    scene.setSceneRect(0, 0, drawing.scroll_region->width, drawing.scroll_region->height);
  else
    scene.setSceneRect(QRectF(QPointF(0, 0), visible_size));
}

}  // namespace kelmora::charts
