#pragma once
// One drawing canvas of the statistics window: a frameless graphics view on the canvas background that
// shows its scene from the top-left corner, reports every size change, and scrolls only through an
// outside scroll bar linked to it.
#include <QGraphicsScene>
#include <QGraphicsView>

#include "app/charts/chart_items.hpp"
#include "app/charts/chart_layouts.hpp"

class QScrollBar;

namespace kelmora::charts {

class ChartCanvas : public QGraphicsView {
  Q_OBJECT
 public:
  explicit ChartCanvas(QWidget* parent = nullptr);

  // The size the charts are laid out for (the visible drawing area).
  CanvasSize canvas_size() const;
  // Replaces the canvas's content with the drawing.
  void show_drawing(const Drawing& drawing);
  // Links an outside vertical scroll bar to this canvas, both ways.
  void link_vertical_scroll_bar(QScrollBar* bar);

 signals:
  void resized();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QGraphicsScene scene_;
};

}  // namespace kelmora::charts
