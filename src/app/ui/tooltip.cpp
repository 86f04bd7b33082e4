/*
 * Shows a text label near a widget, driven by the events that an event filter sees on that widget.
 * Entering opens the label; leaving, hiding or pressing a mouse button closes it.
 */
#include "app/ui/tooltip.hpp"

#include <QEvent>
#include <QLabel>
#include <QWidget>

#include "app/ui/theme.hpp"

namespace kelmora::ui {

// The widget becomes the QObject parent and therefore deletes the tip; it must not be null, since
// the filter is installed at once.
Tooltip::Tooltip(QWidget* widget, QString text) : QObject(widget), widget_(widget), text_(std::move(text)) {
  widget_->installEventFilter(this);
}

Tooltip::~Tooltip() { hide(); }

void Tooltip::show() {
  if (window_) return;
  // The label has no parent, so nothing else closes it when the tip goes away; the destructor does
  // that through hide().
  auto* label = new QLabel(text_, nullptr, Qt::ToolTip | Qt::FramelessWindowHint);
  label->setAttribute(Qt::WA_DeleteOnClose);
  label->setAttribute(Qt::WA_ShowWithoutActivating);
  label->setObjectName(QStringLiteral("KelmoraTooltip"));
  label->setFont(app_font());
  label->adjustSize();
  label->move(widget_->mapToGlobal(QPoint(0, widget_->height())) + QPoint(12, 6));
  label->show();
  window_ = label;
}

void Tooltip::hide() {
  if (!window_) return;
  window_->close();
  // Deletion on close is deferred to the event loop, so the pointer is cleared by hand; otherwise
  // a show() straight after would find the old window and do nothing.
  window_ = nullptr;
}

bool Tooltip::eventFilter(QObject* watched, QEvent* event) {
  if (watched == widget_) {
    switch (event->type()) {
      case QEvent::Enter:
        show();
        break;
      case QEvent::Leave:
      case QEvent::Hide:
      case QEvent::MouseButtonPress:
        hide();
        break;
      default:
        break;
    }
  }
  return false;  // the widget's own handling always runs
}

}  // namespace kelmora::ui
