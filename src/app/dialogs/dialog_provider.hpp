#pragma once
// Message boxes, file dialogs and the desktop's default handler behind one small interface, so that
// the commands of the statistics window and the set-up dialogs can be exercised with scripted answers.
// standard_dialogs() is the real thing (Qt message boxes and file dialogs, the platform's URL opener).
#include <QList>
#include <QString>

class QWidget;

namespace kelmora::app {

// One entry of a file dialog's type list, e.g. {"JSON-Datei", "*.json"}.
struct FileFilter {
  QString name;
  QString pattern;
};

class DialogProvider {
 public:
  virtual ~DialogProvider() = default;
  // Yes/no question; true for yes.
  virtual bool ask_yes_no(QWidget* owner, const QString& title, const QString& text) = 0;
  virtual void show_info(QWidget* owner, const QString& title, const QString& text) = 0;
  virtual void show_error(QWidget* owner, const QString& title, const QString& text) = 0;
  // The chosen file, or an empty text when the dialog was cancelled.
  virtual QString open_file_name(QWidget* owner, const QString& title, const QList<FileFilter>& filters) = 0;
  // `default_suffix` without the dot ("png") is appended to a name typed without one.
  virtual QString save_file_name(QWidget* owner, const QString& title, const QString& default_suffix,
                                 const QList<FileFilter>& filters) = 0;
  // Hands a URL (https:, mailto:) to the system's default handler. False with `error` set on failure.
  virtual bool open_url(const QString& url, QString& error) = 0;
};

// Modal Qt message boxes with German button texts, Qt file dialogs and platform::open_url.
DialogProvider& standard_dialogs();

// The name filter text Qt expects for one entry: "PNG (*.png)".
QString filter_text(const FileFilter& filter);

}  // namespace kelmora::app
