#pragma once
// Pieces the Azure dialog and the wrapper assistant are both built from (private to kelmora_dialogs).
#include <QString>

#include "app/dialogs/dialog_context.hpp"

class QLabel;
class QWidget;

namespace kelmora::app {

// A selectable, word-wrapped paragraph in the plain style, at most `wrap` pixels wide. A non-empty
// `style_sheet` is set on the label (the margins around it, see vertical_margins).
QLabel* text_label(const QString& text, int wrap, QWidget* parent, const QString& style_sheet = {});

// "margin-top: <above>px; margin-bottom: <below>px;"
QString vertical_margins(int above, int below);

// Hands a link to the system's handler; when that cannot be started the reason goes to the log (a
// warning), never into a box: the dialog stays as it is.
void open_link(const DialogContext& context, const QString& url);

}  // namespace kelmora::app
