/*
 * Helpers for building dialog text and opening links, with text_label() taking the margins that
 * vertical_margins() formats.
 */
#include "app/dialogs/dialog_parts.hpp"

#include <QLabel>
#include <exception>

#include "app/ui/theme.hpp"

namespace kelmora::app {

QLabel* text_label(const QString& text, int wrap, QWidget* parent, const QString& style_sheet) {
  auto* label = new QLabel(text, parent);
  ui::set_style(label, ui::Style::Plain);
  label->setWordWrap(true);
  label->setMaximumWidth(wrap);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  if (!style_sheet.isEmpty()) label->setStyleSheet(style_sheet);
  return label;
}

// Qt box margins in a style sheet: 8 and 14 give "margin-top: 8px; margin-bottom: 14px;".
QString vertical_margins(int above, int below) {
  return QStringLiteral("margin-top: %1px; margin-bottom: %2px;").arg(above).arg(below);
}

void open_link(const DialogContext& context, const QString& url) {
  try {
    context.dialogs->open_url(url);
  } catch (const std::exception& e) {
    // Caught here because callers run this from button clicks, and exceptions must not pass
    // through Qt's signal delivery.
    qWarning("Link konnte nicht geöffnet werden: %s", qPrintable(QString::fromUtf8(e.what())));
  }
}

}  // namespace kelmora::app
