/*
 * Turns the colour constants into the application's look along two routes: a palette for what Qt's
 * style draws, and a style sheet whose colour placeholders are filled in at run time.
 * apply_theme() installs both for the whole application, while set_style() marks single widgets
 * with a property holding the style's name. Both routes read the same constants, so a colour
 * changed there reaches palette and sheet together.
 */
#include "app/ui/theme.hpp"

#include <QApplication>
#include <QFile>
#include <QPalette>
#include <QStyleFactory>
#include <QWidget>
#include <utility>

// Resources of a static library must be registered explicitly.
static void init_ui_resources() { Q_INIT_RESOURCE(ui_resources); }

namespace kelmora::ui {

namespace {

// Runs again with every app_font() call. Qt skips families already in the list, so repeating it
// does not make the list grow.
void register_font_substitutes() {
  // "Segoe UI" exists on Windows only; elsewhere fall back to the common sans-serif families.
  QFont::insertSubstitutions(QString::fromLatin1(FONT_FAMILY),
                             {QStringLiteral("Noto Sans"), QStringLiteral("DejaVu Sans"),
                              QStringLiteral("Liberation Sans"), QStringLiteral("Arial")});
}

// Active and Inactive get identical colours, so a window looks the same when it loses the focus.
QPalette dark_palette() {
  QPalette p;
  const QColor window = qcolour(colour::WINDOW);
  const QColor panel = qcolour(colour::PANEL);
  const QColor text = qcolour(colour::TEXT);
  const QColor secondary = qcolour(colour::TEXT_SECONDARY);
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    p.setColor(group, QPalette::Window, window);
    p.setColor(group, QPalette::WindowText, text);
    p.setColor(group, QPalette::Base, qcolour(colour::FIELD));
    p.setColor(group, QPalette::AlternateBase, panel);
    p.setColor(group, QPalette::Text, text);
    p.setColor(group, QPalette::Button, qcolour(colour::BUTTON));
    p.setColor(group, QPalette::ButtonText, Qt::white);
    p.setColor(group, QPalette::BrightText, Qt::white);
    p.setColor(group, QPalette::Highlight, qcolour(colour::TABLE_SELECTED));
    p.setColor(group, QPalette::HighlightedText, Qt::white);
    p.setColor(group, QPalette::ToolTipBase, qcolour(colour::TIP_BACKGROUND));
    p.setColor(group, QPalette::ToolTipText, Qt::black);
    p.setColor(group, QPalette::Link, qcolour(colour::ACCENT));
    p.setColor(group, QPalette::LinkVisited, qcolour(colour::ACCENT));
    p.setColor(group, QPalette::PlaceholderText, secondary);
    p.setColor(group, QPalette::Light, qcolour(colour::HEADING));
    p.setColor(group, QPalette::Midlight, panel);
    p.setColor(group, QPalette::Mid, qcolour(colour::HEADING));
    p.setColor(group, QPalette::Dark, window);
    p.setColor(group, QPalette::Shadow, Qt::black);
  }
  // Disabled is filled separately, with dimmed text. darker(140) divides the brightness by 1.4, so
  // the secondary colour's strongest channel drops from 219 to about 156. Roles not set here for
  // Disabled keep the default palette's values.
  p.setColor(QPalette::Disabled, QPalette::Window, window);
  p.setColor(QPalette::Disabled, QPalette::WindowText, secondary.darker(140));
  p.setColor(QPalette::Disabled, QPalette::Text, secondary.darker(140));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, secondary.darker(140));
  p.setColor(QPalette::Disabled, QPalette::Button, panel);
  p.setColor(QPalette::Disabled, QPalette::Base, qcolour(colour::FIELD));
  return p;
}

}  // namespace

// Registers the substitutes itself, so a font requested before apply_theme() still has its
// fallbacks.
QFont app_font(int point_size, bool bold) {
  register_font_substitutes();
  QFont font(QString::fromLatin1(FONT_FAMILY), point_size, bold ? QFont::Bold : QFont::Normal);
  font.setStyleHint(QFont::SansSerif);
  return font;
}

// The switch has no default, so compilers can warn when a new Style lacks a case. The return after
// it covers values outside the enum. The texts must match the property values the style sheet
// selects on.
const char* style_name(Style style) {
  switch (style) {
    case Style::Plain:
      return "Plain";
    case Style::Frame:
      return "Frame";
    case Style::Panel:
      return "Panel";
    case Style::Title:
      return "Title";
    case Style::Sub:
      return "Sub";
    case Style::Card:
      return "Card";
    case Style::CardCaption:
      return "CardCaption";
    case Style::Link:
      return "Link";
  }
  return "Plain";
}

// Call this before the widget is first shown: Qt evaluates property selectors when it polishes a
// widget, and a later property change does not restyle it by itself. Styles without a case below
// leave the font alone, so a caller can give such a widget its own, as the verify window does for
// its heading. For Title, Sub and Card, a different font has to be set after this call.
void set_style(QWidget* widget, Style style) {
  widget->setProperty("kstyle", QString::fromLatin1(style_name(style)));
  switch (style) {
    case Style::Title:
      widget->setFont(app_font(20, true));
      break;
    case Style::Sub:
      widget->setFont(app_font(10));
      break;
    case Style::Card:
      widget->setFont(app_font(24, true));
      break;
    default:
      break;
  }
  // A plain QWidget does not paint a background from the style sheet unless this attribute is set.
  if (style == Style::Frame || style == Style::Panel) widget->setAttribute(Qt::WA_StyledBackground, true);
}

QString style_sheet() {
  // Pairs each placeholder name with its colour. A new constant needs a row here before the sheet
  // can use it, because a name without one stays in the text as it is.
  static constexpr std::pair<const char*, const char*> COLOURS[] = {
      {"WINDOW", colour::WINDOW},
      {"PANEL", colour::PANEL},
      {"FIELD", colour::FIELD},
      {"TEXT", colour::TEXT},
      {"TEXT_SECONDARY", colour::TEXT_SECONDARY},
      {"ACCENT", colour::ACCENT},
      {"BUTTON", colour::BUTTON},
      {"BUTTON_ACTIVE", colour::BUTTON_ACTIVE},
      {"BUTTON_PRESSED", colour::BUTTON_PRESSED},
      {"TABLE", colour::TABLE},
      {"TABLE_SELECTED", colour::TABLE_SELECTED},
      {"HEADING", colour::HEADING},
      {"COMBO_SELECTION", colour::COMBO_SELECTION},
      {"TIP_BACKGROUND", colour::TIP_BACKGROUND},
      {"LINK", colour::LINK},
      {"MENU_BAR", colour::MENU_BAR},
      {"HEADING_HOVER", colour::HEADING_HOVER},
      {"HEADING_RULE", colour::HEADING_RULE},
      {"DISABLED_TEXT", colour::DISABLED_TEXT},
      {"COMBO_BORDER", colour::COMBO_BORDER},
      {"WHITE", colour::WHITE},
      {"BLACK", colour::BLACK},
  };
  // Has to come before the file is opened. It is repeated here so that the sheet can also be built
  // without apply_theme(); registering twice does no harm.
  init_ui_resources();
  QFile file(QStringLiteral(":/kelmora/kelmora.qss"));
  // A compiled-in resource: it can only be missing if the build is broken.
  if (!file.open(QIODevice::ReadOnly)) qFatal("style sheet resource missing");
  QString sheet = QString::fromUtf8(file.readAll());
  // Both at signs belong to the search text, so @BUTTON@ cannot match inside @BUTTON_ACTIVE@ and
  // the order of the rows does not matter. For example, @PANEL@ becomes #102944.
  for (const auto& [name, hex] : COLOURS)
    sheet.replace(QLatin1Char('@') + QLatin1String(name) + QLatin1Char('@'), QLatin1String(hex));
  return sheet;
}

// The palette follows the style because switching styles can reset the application's colours. The
// application takes ownership of the created style.
void apply_theme(QApplication& app) {
  init_ui_resources();
  register_font_substitutes();
  app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  app.setPalette(dark_palette());
  app.setFont(app_font());
  app.setStyleSheet(style_sheet());
}

}  // namespace kelmora::ui
