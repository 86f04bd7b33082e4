/*
 * Implements the main window's desktop requests with real Qt dialogs, the application clipboard
 * and the desktop opener functions. The dialog calls block in a nested event loop until the user
 * answers, then reduce the answer to a plain value. No state is kept between calls, so one shared
 * object serves every caller.
 */
#include "app/main/window_dialogs.hpp"

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <string>

#include "app/dialogs/desktop.hpp"

namespace kelmora::app {

namespace {

class DesktopDialogs final : public WindowDialogs {
 public:
  void information(QWidget* owner, const QString& title, const QString& text) override {
    QMessageBox box(QMessageBox::Information, title, text, QMessageBox::Ok, owner);
    // The label is set by hand, so it does not depend on a Qt translation being loaded.
    box.button(QMessageBox::Ok)->setText(QStringLiteral("OK"));
    box.exec();
  }
  void error(QWidget* owner, const QString& title, const QString& text) override {
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, owner);
    box.button(QMessageBox::Ok)->setText(QStringLiteral("OK"));
    box.exec();
  }
  void warning(QWidget* owner, const QString& title, const QString& text) override {
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, owner);
    box.button(QMessageBox::Ok)->setText(QStringLiteral("OK"));
    box.exec();
  }
  bool ask_yes_no(QWidget* owner, const QString& title, const QString& text) override {
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, owner);
    box.button(QMessageBox::Yes)->setText(QStringLiteral("Ja"));
    box.button(QMessageBox::No)->setText(QStringLiteral("Nein"));
    // Enter answers Yes, so a caller should word its question with that in mind.
    box.setDefaultButton(QMessageBox::Yes);
    // Escape or closing the box counts as No, because only an explicit Yes yields true.
    return box.exec() == QMessageBox::Yes;
  }
  QString save_file_name(QWidget* owner, const SaveDialogRequest& request) override {
    QFileDialog dialog(owner, request.title);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(request.default_suffix);
    // A label "CSV-Datei" with the pattern "*.csv" becomes "CSV-Datei (*.csv)", the form in which
    // Qt reads the pattern from the parentheses.
    dialog.setNameFilter(request.type_label + QStringLiteral(" (") + request.type_pattern +
                         QStringLiteral(")"));
    dialog.selectFile(request.initial_name);
    // An accepted dialog without a selection is treated like a cancelled one, which also keeps
    // constFirst() from running on an empty list.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().constFirst();
  }
  QStringList open_file_names(QWidget* owner, const QString& title) override {
    QFileDialog dialog(owner, title);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setNameFilter(QStringLiteral("Alle Dateien (*)"));
    if (dialog.exec() != QDialog::Accepted) return {};
    return dialog.selectedFiles();
  }
  void set_clipboard_text(const QString& text) override {
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text);
  }
  void open_url(const QString& url) override { desktop::open_url(url.toStdString()); }
  void open_folder(const std::filesystem::path& folder) override { desktop::open_folder(folder); }
};

}  // namespace

WindowDialogs& desktop_dialogs() {
  // Created on the first call and kept until the program ends, so callers may hold the reference
  // but must not delete the object.
  static DesktopDialogs dialogs;
  return dialogs;
}

}  // namespace kelmora::app
