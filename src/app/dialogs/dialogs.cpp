/*
 * Puts the Dialogs interface on top of Qt's modal windows. The three message boxes differ only in
 * their icon and share one helper, while the file dialogs turn their FileFilter entries into Qt's
 * filter texts through filter_text(). Each box or dialog runs its own event loop until the user
 * answers, so a call returns only after that. URLs and folders are passed on to the desktop
 * functions. The implementing class holds no data, so one shared instance serves every caller.
 */
#include "app/dialogs/dialogs.hpp"

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <string>

#include "app/dialogs/desktop.hpp"

namespace kelmora::app {
namespace {

void show_box(QWidget* owner, QMessageBox::Icon icon, const QString& title, const QString& text) {
  QMessageBox box(icon, title, text, QMessageBox::NoButton, owner);
  // The box is created without standard buttons, so its label is this fixed text and not one Qt
  // translates. As the only button it also answers Escape.
  box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
  box.exec();
}

QStringList filter_list(const QList<FileFilter>& filters) {
  QStringList out;
  for (const auto& f : filters) out << filter_text(f);
  return out;
}

class DesktopDialogs final : public Dialogs {
 public:
  void information(QWidget* owner, const QString& title, const QString& text) override {
    show_box(owner, QMessageBox::Information, title, text);
  }
  void warning(QWidget* owner, const QString& title, const QString& text) override {
    show_box(owner, QMessageBox::Warning, title, text);
  }
  void error(QWidget* owner, const QString& title, const QString& text) override {
    show_box(owner, QMessageBox::Critical, title, text);
  }
  bool ask_yes_no(QWidget* owner, const QString& title, const QString& text) override {
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, owner);
    QPushButton* yes = box.addButton(QStringLiteral("Ja"), QMessageBox::YesRole);
    QPushButton* no = box.addButton(QStringLiteral("Nein"), QMessageBox::NoRole);
    box.setDefaultButton(yes);
    box.setEscapeButton(no);
    box.exec();
    // Compared by pointer, because exec() returns no useful code for custom buttons. Escape and
    // closing the window count as a click on the escape button, which gives false.
    return box.clickedButton() == yes;
  }

  QString open_file_name(QWidget* owner, const QString& title, const QList<FileFilter>& filters) override {
    // This static call takes all filters in one string split by ";;", as in "JSON-Datei
    // (*.json);;PNG (*.png)"; the dialogs built by hand below take a list.
    return QFileDialog::getOpenFileName(owner, title, QString(),
                                        filter_list(filters).join(QStringLiteral(";;")));
  }
  QStringList open_file_names(QWidget* owner, const QString& title,
                              const QList<FileFilter>& filters) override {
    QFileDialog dialog(owner, title);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setNameFilters(filter_list(filters));
    // The result code has to be checked first: selectedFiles() can name a path even when the user
    // cancelled.
    if (dialog.exec() != QDialog::Accepted) return {};
    return dialog.selectedFiles();
  }
  QString save_file_name(QWidget* owner, const SaveDialogRequest& request) override {
    QFileDialog dialog(owner, request.title);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(request.default_suffix);
    dialog.setNameFilters(filter_list(request.filters));
    if (!request.initial_name.isEmpty()) dialog.selectFile(request.initial_name);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    // constFirst() refers into a temporary list; returning by value copies the string before that
    // list is gone.
    return dialog.selectedFiles().constFirst();
  }
  QString existing_folder(QWidget* owner, const QString& title) override {
    QFileDialog dialog(owner, title);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().constFirst();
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

QString filter_text(const FileFilter& filter) {
  // A pattern may hold several globs split by blanks, such as "*.png *.jpg"; Qt reads them from
  // between the parentheses.
  return filter.name + QStringLiteral(" (") + filter.pattern + QStringLiteral(")");
}

Dialogs& desktop_dialogs() {
  // Built on the first call and kept until the program ends, so callers may hold the reference but
  // never delete it.
  static DesktopDialogs instance;
  return instance;
}

}  // namespace kelmora::app
