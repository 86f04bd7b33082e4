/*
 * Takes the picture of a widget from the screen and passes it on to a file or the clipboard. Both
 * outputs start with the same capture, which first lets pending layout and painting finish and
 * then grabs the widget's rectangle. Because the event loop runs during a capture, other queued
 * handlers can run before it returns.
 */
#include "app/capture/widget_capture.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

#include "app/capture/image_files.hpp"
#include "core/error.hpp"
#include "platform/platform.hpp"

namespace kelmora::capture {

QImage capture_widget(QWidget* widget) {
  if (widget == nullptr) throw Error("Kein Fenster zum Aufnehmen.");
  // Let pending geometry changes and repaints reach the screen first.
  QCoreApplication::sendPostedEvents();
  // User input is held back, so a click or key press cannot start another action in the middle of
  // the capture.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  widget->repaint();
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);

  const QPoint top_left = widget->mapToGlobal(QPoint(0, 0));
  QScreen* screen = QGuiApplication::screenAt(top_left);
  // screenAt finds nothing when the corner lies outside every screen, for example after the window
  // was dragged past the left edge; the widget's own screen is tried next.
  if (screen == nullptr) screen = widget->screen();
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) throw Error("Kein Bildschirm zum Aufnehmen gefunden.");
  // Grabbing "window 0" takes coordinates relative to the screen's own origin.
  const QPoint origin = screen->geometry().topLeft();
  // With a second screen starting at x = 1920 and the widget at global x = 2000, the grab starts
  // at x = 80.
  const QPixmap shot = screen->grabWindow(0, top_left.x() - origin.x(), top_left.y() - origin.y(),
                                          widget->width(), widget->height());
  if (shot.isNull()) throw Error("Der Bildschirm konnte nicht aufgenommen werden.");
  return to_rgb(shot.toImage());
}

void save_widget(QWidget* widget, const std::filesystem::path& target, std::string_view title) {
  const QImage image = capture_widget(widget);
  write_image_file(image, target, title);
}

void copy_widget(QWidget* widget) {
  if (!platform::is_windows()) throw Error("Grafikkopieren ist derzeit nur unter Windows verfügbar.");
  const std::string dib = packed_dib(capture_widget(widget));
  try {
    platform::set_clipboard_dib(dib);
  } catch (const platform::OsError& e) {
    // The message is kept and only the type changes, so this failure reaches callers as the same
    // Error as the others here.
    throw Error(e.what());
  }
}

}  // namespace kelmora::capture
