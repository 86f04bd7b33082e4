/*
 * Implements the dialog interface with modal Qt boxes and file dialogs. Messages go through
 * show_box(), file filters through filter_list() and filter_text(), and URLs through
 * desktop::open_url(), whose exceptions become a return value. The provider keeps no state between
 * calls, so one shared instance serves all callers.
 */
#include "app/dialogs/dialog_provider.hpp"

#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>

#include "app/dialogs/desktop.hpp"

namespace kelmora::app {
namespace {

void show_box(QWidget* owner, QMessageBox::Icon icon, const QString& title, const QString& text) {
  QMessageBox box(icon, title, text, QMessageBox::NoButton, owner);
  // Added by hand with its own text instead of a standard button, so the caption does not depend
  // on Qt's translations.
  box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
  box.exec();
}

QStringList filter_list(const QList<FileFilter>& filters) {
  QStringList out;
  for (const auto& f : filters) out << filter_text(f);
  return out;
}

class StandardDialogs final : public DialogProvider {
 public:
  bool ask_yes_no(QWidget* owner, const QString& title, const QString& text) override {
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, owner);
    QPushButton* yes = box.addButton(QStringLiteral("Ja"), QMessageBox::YesRole);
    QPushButton* no = box.addButton(QStringLiteral("Nein"), QMessageBox::NoRole);
    box.setDefaultButton(yes);
    // Enter answers yes. Escape or closing the window counts as "Nein", so the comparison below
    // gives false.
    box.setEscapeButton(no);
    box.exec();
    return box.clickedButton() == yes;
  }

  void show_info(QWidget* owner, const QString& title, const QString& text) override {
    show_box(owner, QMessageBox::Information, title, text);
  }

  void show_error(QWidget* owner, const QString& title, const QString& text) override {
    show_box(owner, QMessageBox::Critical, title, text);
  }

  QString open_file_name(QWidget* owner, const QString& title, const QList<FileFilter>& filters) override {
    // Qt separates filters with two semicolons: "JSON-Datei (*.json);;Alle Dateien (*)".
    return QFileDialog::getOpenFileName(owner, title, QString(),
                                        filter_list(filters).join(QStringLiteral(";;")));
  }

  QString save_file_name(QWidget* owner, const QString& title, const QString& default_suffix,
                         const QList<FileFilter>& filters) override {
    // Uses a dialog object because the static getSaveFileName() offers no way to set a default
    // suffix.
    QFileDialog dialog(owner, title);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilters(filter_list(filters));
    dialog.setDefaultSuffix(default_suffix);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().constFirst();
  }

  bool open_url(const QString& url, QString& error) override {
    try {
      desktop::open_url(url.toStdString());
      return true;
    } catch (const std::exception& e) {
      // Written only on failure; after a success the caller's text is unchanged.
      error = QString::fromStdString(e.what());
      return false;
    }
  }
};

}  // namespace

QString filter_text(const FileFilter& filter) {
  return filter.name + QStringLiteral(" (") + filter.pattern + QStringLiteral(")");
}

DialogProvider& standard_dialogs() {
  // Created on the first call and kept until the program ends, so callers may hold the reference
  // but must not delete it.
  static StandardDialogs instance;
  return instance;
}

}  // namespace kelmora::app
