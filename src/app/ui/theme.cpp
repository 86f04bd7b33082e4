#include "app/ui/theme.hpp"

#include <QApplication>
#include <QPalette>
#include <QStyleFactory>
#include <QWidget>

// Resources of a static library must be registered explicitly.
static void init_ui_resources() { Q_INIT_RESOURCE(ui_resources); }

namespace kelmora::ui {

namespace {

void register_font_substitutes() {
  // "Segoe UI" exists on Windows only; elsewhere fall back to the common sans-serif families.
  QFont::insertSubstitutions(QString::fromLatin1(FONT_FAMILY),
                             {QStringLiteral("Noto Sans"), QStringLiteral("DejaVu Sans"),
                              QStringLiteral("Liberation Sans"), QStringLiteral("Arial")});
}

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
  p.setColor(QPalette::Disabled, QPalette::Window, window);
  p.setColor(QPalette::Disabled, QPalette::WindowText, secondary.darker(140));
  p.setColor(QPalette::Disabled, QPalette::Text, secondary.darker(140));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, secondary.darker(140));
  p.setColor(QPalette::Disabled, QPalette::Button, panel);
  p.setColor(QPalette::Disabled, QPalette::Base, qcolour(colour::FIELD));
  return p;
}

}  // namespace

QFont app_font(int point_size, bool bold) {
  register_font_substitutes();
  QFont font(QString::fromLatin1(FONT_FAMILY), point_size, bold ? QFont::Bold : QFont::Normal);
  font.setStyleHint(QFont::SansSerif);
  return font;
}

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
  }
  return "Plain";
}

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
  if (style == Style::Frame || style == Style::Panel) widget->setAttribute(Qt::WA_StyledBackground, true);
}

QString style_sheet() {
  // Fonts of the named label styles are set by set_style(); the sheet holds colours, paddings and
  // borders only, so it never fights a widget's own font.
  return QString::fromUtf8(R"CSS(
QMainWindow, QDialog { background-color: #071320; }
QWidget[kstyle="Frame"] { background-color: #071320; }
QWidget[kstyle="Panel"] { background-color: #102944; }
QLabel[kstyle="Plain"] { background-color: #102944; color: #f4f8fc; }
QLabel[kstyle="Title"] { background-color: #071320; color: #f4f8fc; }
QLabel[kstyle="Sub"] { background-color: #071320; color: #b5c9db; }
QLabel[kstyle="Card"] { background-color: #102944; color: #4fc3a1; }
QLabel[kstyle="CardCaption"] { background-color: #102944; color: #b5c9db; }

QPushButton {
  background-color: #21689a; color: #ffffff;
  border: 1px solid #1a5580; border-radius: 2px;
  padding: 6px 10px;
}
QPushButton:hover { background-color: #2d7eb4; border-color: #2d7eb4; }
QPushButton:pressed { background-color: #1a5580; }
QPushButton:focus { border-color: #4fc3a1; }
QPushButton:disabled { background-color: #102944; color: #6f8aa3; border-color: #163a5e; }

QComboBox {
  background-color: #ffffff; color: #000000;
  selection-background-color: #d9edf9; selection-color: #000000;
  border: 1px solid #9fb3c6; border-radius: 2px; padding: 5px;
}
QComboBox:focus { border-color: #4fc3a1; }
QComboBox::drop-down { border: none; width: 20px; }
QComboBox::down-arrow { image: url(:/kelmora/combo-arrow.png); width: 10px; height: 6px; }
QComboBox QAbstractItemView {
  background-color: #ffffff; color: #000000;
  selection-background-color: #d9edf9; selection-color: #000000;
  border: 1px solid #9fb3c6; outline: 0;
}

QLineEdit {
  background-color: #071a2c; color: #f4f8fc;
  selection-background-color: #21689a; selection-color: #ffffff;
  border: 1px solid #163a5e; border-radius: 2px; padding: 4px 5px;
}
QLineEdit:focus { border-color: #4fc3a1; }

QTableView {
  background-color: #081a2b; color: #f4f8fc;
  alternate-background-color: #081a2b;
  selection-background-color: #21689a; selection-color: #ffffff;
  gridline-color: #102944; border: 1px solid #163a5e; outline: 0;
}
QTableView::item { padding-left: 4px; padding-right: 4px; border: none; }
QTableView::item:selected { background-color: #21689a; color: #ffffff; }
QHeaderView { background-color: #163a5e; }
QHeaderView::section {
  background-color: #163a5e; color: #ffffff; padding: 6px;
  border: none; border-right: 1px solid #0d2a45; border-bottom: 1px solid #0d2a45;
}
QHeaderView::section:hover { background-color: #1e4a74; }
QTableCornerButton::section { background-color: #163a5e; border: none; }

QScrollBar:vertical { background: #071a2c; width: 14px; margin: 0; }
QScrollBar:horizontal { background: #071a2c; height: 14px; margin: 0; }
QScrollBar::handle:vertical { background: #21689a; min-height: 28px; border-radius: 3px; margin: 2px; }
QScrollBar::handle:horizontal { background: #21689a; min-width: 28px; border-radius: 3px; margin: 2px; }
QScrollBar::handle:hover { background: #2d7eb4; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; background: none; }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }

QMenuBar { background-color: #0b1d30; color: #f4f8fc; }
QMenuBar::item { background: transparent; padding: 4px 10px; }
QMenuBar::item:selected { background-color: #21689a; }
QMenu { background-color: #102944; color: #f4f8fc; border: 1px solid #163a5e; }
QMenu::item { padding: 5px 24px 5px 18px; }
QMenu::item:selected { background-color: #21689a; color: #ffffff; }
QMenu::separator { height: 1px; background: #163a5e; margin: 4px 8px; }

QTabWidget::pane { border: 1px solid #163a5e; background-color: #071320; }
QTabBar::tab { background-color: #102944; color: #b5c9db; padding: 6px 14px; border: 1px solid #163a5e; border-bottom: none; }
QTabBar::tab:selected { background-color: #163a5e; color: #ffffff; }
QTabBar::tab:hover { color: #ffffff; }

QMessageBox QLabel { color: #f4f8fc; }
QToolTip { background-color: #fffbd5; color: #000000; border: 1px solid #000000; padding: 3px 6px; }
)CSS");
}

void apply_theme(QApplication& app) {
  init_ui_resources();
  register_font_substitutes();
  app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  app.setPalette(dark_palette());
  app.setFont(app_font());
  app.setStyleSheet(style_sheet());
}

}  // namespace kelmora::ui
