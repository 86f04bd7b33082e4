#pragma once
// Everything a window asks of the desktop outside its own widgets, behind one interface: message boxes
// and yes/no questions, the file-open, file-save and folder dialogs, the text clipboard and the system's
// opener for URLs and folders. The main window, the statistics window, the set-up dialogs and the
// update notices receive a Dialogs (by reference, or a pointer where nullptr means desktop_dialogs()),
// so every command can be run with scripted answers (tests/app/scripted_dialogs.hpp).
//
// Texts are QString: this is the Qt boundary; UTF-8 from the layers below goes through ui::qs().
// Every box and dialog is modal to `owner`; a null owner leaves it without a parent window.
//
// Failure rule: the boxes, questions and file dialogs cannot fail (closing a question answers "no",
// closing a file dialog cancels it). open_url and open_folder throw kelmora::Error carrying the system's
// reason when the handler cannot be started. A command that reports failures lets the error reach its
// error box (the local website, the help); a caller for which the opener is a courtesy catches it (the
// links of the set-up dialogs and the statistics window log it, the update notices drop it).
#include <QList>
#include <QString>
#include <QStringList>
#include <filesystem>

class QWidget;

namespace kelmora::app {

// One entry of a file dialog's type list, e.g. {"JSON-Datei", "*.json"}.
struct FileFilter {
  QString name;
  QString pattern;
};

// The name filter text Qt expects for one entry: "PNG (*.png)".
QString filter_text(const FileFilter& filter);

struct SaveDialogRequest {
  QString title;
  QString default_suffix;  // without the dot ("csv"); appended to a name typed without one
  QString initial_name;    // the name proposed in the dialog; empty proposes none
  QList<FileFilter> filters;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;

  // ---- message boxes (one "OK" button) and the yes/no question ("Ja" is the default, Escape is "Nein")
  virtual void information(QWidget* owner, const QString& title, const QString& text) = 0;
  virtual void warning(QWidget* owner, const QString& title, const QString& text) = 0;
  virtual void error(QWidget* owner, const QString& title, const QString& text) = 0;
  // True for yes.
  virtual bool ask_yes_no(QWidget* owner, const QString& title, const QString& text) = 0;

  // ---- file dialogs: an empty answer means cancelled
  // One existing file.
  virtual QString open_file_name(QWidget* owner, const QString& title, const QList<FileFilter>& filters) = 0;
  // One or more existing files, in the order the dialog returned them.
  virtual QStringList open_file_names(QWidget* owner, const QString& title,
                                      const QList<FileFilter>& filters) = 0;
  // The chosen path as the dialog returned it.
  virtual QString save_file_name(QWidget* owner, const SaveDialogRequest& request) = 0;
  // One existing folder.
  virtual QString existing_folder(QWidget* owner, const QString& title) = 0;

  // ---- the desktop
  // Replaces the text on the clipboard.
  virtual void set_clipboard_text(const QString& text) = 0;
  // Hands a URL (https:, mailto:, file:) to the system's default handler, without a shell. Throws
  // kelmora::Error with the system's reason when it cannot be started.
  virtual void open_url(const QString& url) = 0;
  // Shows a folder (absolute path) in the system's file browser. Throws kelmora::Error with the system's
  // reason when it cannot be started.
  virtual void open_folder(const std::filesystem::path& folder) = 0;
};

// Modal Qt message boxes with German button texts, Qt file dialogs, the application clipboard and the
// platform's opener.
Dialogs& desktop_dialogs();

}  // namespace kelmora::app
