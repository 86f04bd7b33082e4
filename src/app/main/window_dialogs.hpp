#pragma once
// Everything the main window asks of the desktop outside its own widgets: message boxes, the save
// dialog, the clipboard and the system's opener. Tests replace it with scripted answers.
#include <QString>
#include <QStringList>
#include <filesystem>
#include <optional>

class QWidget;

namespace kelmora::app {

struct SaveDialogRequest {
  QString title;
  QString default_suffix;  // without the dot; appended to a name typed without one
  QString initial_name;
  QString type_label;    // the single file type, e.g. "CSV-Datei"
  QString type_pattern;  // e.g. "*.csv"
};

class WindowDialogs {
 public:
  virtual ~WindowDialogs() = default;
  virtual void information(QWidget* owner, const QString& title, const QString& text) = 0;
  virtual void error(QWidget* owner, const QString& title, const QString& text) = 0;
  virtual void warning(QWidget* owner, const QString& title, const QString& text) = 0;
  virtual bool ask_yes_no(QWidget* owner, const QString& title, const QString& text) = 0;
  // The chosen path as the dialog returned it, or an empty text when cancelled.
  virtual QString save_file_name(QWidget* owner, const SaveDialogRequest& request) = 0;
  // Existing files chosen in the open dialog (any type, several at once), or an empty list when cancelled.
  virtual QStringList open_file_names(QWidget* owner, const QString& title) = 0;
  virtual void set_clipboard_text(const QString& text) = 0;
  // Hands a URL (https:, mailto:, file:) to the system's default handler; throws kelmora::Error when
  // it cannot be started.
  virtual void open_url(const QString& url) = 0;
  // Opens a folder (absolute path) in the system's file browser; throws kelmora::Error on failure.
  virtual void open_folder(const std::filesystem::path& folder) = 0;
};

// Qt message boxes with German buttons, the Qt save dialog, the application clipboard and the
// platform's opener (no shell).
WindowDialogs& desktop_dialogs();

}  // namespace kelmora::app
