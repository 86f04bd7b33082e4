/*
 * Sets up a graphics view that acts as a fixed drawing surface and connects its hidden vertical
 * scrolling to a bar elsewhere. Drawings are rendered for the current viewport size, and a resize
 * only emits a signal, so whoever listens has to lay out and show the drawing again.
 */
#include "app/charts/chart_canvas.hpp"

#include <QResizeEvent>
#include <QScrollBar>

#include "app/charts/chart_palette.hpp"
#include "app/charts/scene_renderer.hpp"

namespace kelmora::charts {

ChartCanvas::ChartCanvas(QWidget* parent) : QGraphicsView(parent) {
  // Every draw replaces all items, so an item index would only cost time.
  scene_.setItemIndexMethod(QGraphicsScene::NoIndex);
  setScene(&scene_);
  setFrameShape(QFrame::NoFrame);
  setFocusPolicy(Qt::NoFocus);
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The policy only hides the bar. It still keeps range and value, which link_vertical_scroll_bar
  // relies on.
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setRenderHint(QPainter::Antialiasing, false);
  setRenderHint(QPainter::TextAntialiasing, true);
  setTransformationAnchor(QGraphicsView::NoAnchor);
  setResizeAnchor(QGraphicsView::NoAnchor);
  const QColor background(
      QString::fromLatin1(palette::CANVAS_BACKGROUND.data(), palette::CANVAS_BACKGROUND.size()));
  setBackgroundBrush(background);
  scene_.setBackgroundBrush(background);
  setStyleSheet(QStringLiteral("QGraphicsView { background: %1; border: none; }").arg(background.name()));
  // Charts wider than the canvas are cut off at the right; a sideways wheel or drag must not move them.
  connect(horizontalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
    // Setting the minimum emits valueChanged again; the check ends that second call.
    if (value != horizontalScrollBar()->minimum())
      horizontalScrollBar()->setValue(horizontalScrollBar()->minimum());
  });
}

CanvasSize ChartCanvas::canvas_size() const {
  return {static_cast<double>(viewport()->width()), static_cast<double>(viewport()->height())};
}

void ChartCanvas::show_drawing(const Drawing& drawing) {
  const CanvasSize size = canvas_size();
  render_drawing(scene_, drawing, QSizeF(size.width, size.height));
}

void ChartCanvas::link_vertical_scroll_bar(QScrollBar* bar) {
  QScrollBar* inner = verticalScrollBar();
  // The range comes before the value because setValue clamps: a value of 300 on a bar still at the
  // default 0 to 99 would become 99.
  bar->setRange(inner->minimum(), inner->maximum());
  bar->setPageStep(inner->pageStep());
  bar->setSingleStep(inner->singleStep());
  bar->setValue(inner->value());
  // With the bar as context object, the connection ends when the bar is destroyed. The steps are
  // copied here too because they have no change signal of their own.
  connect(inner, &QScrollBar::rangeChanged, bar, [bar, inner](int min, int max) {
    bar->setRange(min, max);
    bar->setPageStep(inner->pageStep());
    bar->setSingleStep(inner->singleStep());
  });
  connect(inner, &QScrollBar::valueChanged, bar, &QScrollBar::setValue);
  // The two links do not loop, since setValue emits nothing when the value is unchanged.
  connect(bar, &QScrollBar::valueChanged, inner, &QScrollBar::setValue);
}

void ChartCanvas::resizeEvent(QResizeEvent* event) {
  // The base class updates its scroll ranges first, so slots of resized() find the view already
  // adjusted.
  QGraphicsView::resizeEvent(event);
  emit resized();
}

}  // namespace kelmora::charts
