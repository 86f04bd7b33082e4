#pragma once
// A hover tip: a small borderless window with a pale yellow label that opens 12 px right of the widget's
// left edge and 6 px below its bottom edge while the pointer is over the widget. It watches the
// widget's events without taking any of them away from the widget.
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QString>

class QWidget;

namespace kelmora::ui {

class Tooltip : public QObject {
  Q_OBJECT
 public:
  // Attaches the tip to `widget`; the tip lives as long as the widget.
  Tooltip(QWidget* widget, QString text);
  ~Tooltip() override;

  QWidget* widget() const { return widget_; }
  const QString& text() const { return text_; }
  // The open tip window, or nullptr.
  QLabel* window() const { return window_; }

  // Opens the tip window unless one is open already.
  void show();
  // Closes the tip window when one is open.
  void hide();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* widget_;
  QString text_;
  QPointer<QLabel> window_;
};

}  // namespace kelmora::ui
