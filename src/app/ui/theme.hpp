#pragma once
// The one dark look of every Kelmora window: colours, fonts, the Fusion palette and the style sheet.
// Widgets pick a named style with set_style(); everything else follows from apply_theme(), which the
// program calls once before it builds its first window.
#include <QColor>
#include <QFont>
#include <QString>

#include "app/ui/colours.hpp"

class QApplication;
class QWidget;

namespace kelmora::ui {

inline QColor qcolour(const char* hex) { return QColor(QString::fromLatin1(hex)); }

// The font family of every window; where it is not installed Qt substitutes a sans-serif family.
inline constexpr const char* FONT_FAMILY = "Segoe UI";
// Point size of the default font (the size Windows uses for dialog text).
inline constexpr int DEFAULT_POINT_SIZE = 9;

// A font of the application's family; `bold` selects the bold weight.
QFont app_font(int point_size = DEFAULT_POINT_SIZE, bool bold = false);

// Named styles. A widget without one uses the application's defaults.
enum class Style {
  Plain,        // labels with the default panel colours (filter captions)
  Frame,        // every frame: window background
  Panel,        // card boxes
  Title,        // "Segoe UI" 20 bold, main text on window background
  Sub,          // "Segoe UI" 10, secondary text on window background
  Card,         // "Segoe UI" 24 bold, accent on panel background
  CardCaption,  // default font, secondary text on panel background
  Link,         // default font, link colour on panel background
};

// The name a style has in the style sheet (the value of the widget's "kstyle" property).
const char* style_name(Style style);
// Gives the widget the named style (and the style's font, so size hints are right at once).
void set_style(QWidget* widget, Style style);

// The application style sheet (one text for every window): the resource :/kelmora/kelmora.qss with its
// colour names replaced.
QString style_sheet();

// Fusion style, the dark palette, the default font and the style sheet, set once for the application.
void apply_theme(QApplication& app);

}  // namespace kelmora::ui
