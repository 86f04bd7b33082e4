#pragma once
// Turning what a widget shows on the screen into an image file or a clipboard bitmap. The picture is
// taken from the screen, so it holds exactly the pixels the user sees in the widget's rectangle,
// including a window that covers part of it. Call on the thread that owns the widget.
#include <QImage>
#include <filesystem>
#include <string_view>

class QWidget;

namespace kelmora::capture {

// Processes pending events (layout and drawing) and grabs the widget's screen rectangle as RGB.
QImage capture_widget(QWidget* widget);

// Captures the widget, then writes `target` as PNG, JPEG, BMP or SVG by its case-folded suffix.
// `title` becomes the SVG file's accessible label. Throws kelmora::Error ('.gif') for other suffixes
// and kelmora::FileError when the file cannot be written.
void save_widget(QWidget* widget, const std::filesystem::path& target, std::string_view title);

// Captures the widget and puts it on the Windows clipboard as CF_DIB. Elsewhere it throws
// kelmora::Error("Grafikkopieren ist derzeit nur unter Windows verfügbar.") before capturing.
void copy_widget(QWidget* widget);

}  // namespace kelmora::capture
