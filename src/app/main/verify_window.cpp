/*
 * Builds the window that shows the outcome of a file lookup, and supplies the two pure helpers
 * that turn the results into a heading and into a digest list. The window is filled once, from
 * results the caller has already computed, so later changes to the results or records do not reach
 * it. Control goes back to the caller through the callback it passed in, which runs on a button
 * press.
 */
#include "app/main/verify_window.hpp"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "app/main/guard.hpp"
#include "app/ui/theme.hpp"
#include "journal/verify_report.hpp"

namespace kelmora::app {

// The singular sentences need exactly one result. Two results with one match give "1 von 2 Dateien
// ...", and an empty list gives "0 von 0 Dateien ...".
std::string verify_heading(const std::vector<FileVerification>& results) {
  const auto found = static_cast<std::size_t>(
      std::count_if(results.begin(), results.end(), [](const FileVerification& r) { return r.found(); }));
  if (results.size() == 1)
    return found == 1 ? "Die Datei ist im Journal verzeichnet."
                      : "Die Datei ist nicht im Journal verzeichnet.";
  return std::to_string(found) + " von " + std::to_string(results.size()) +
         " Dateien sind im Journal verzeichnet.";
}

// Two files with the same content share a digest, so the output is searched before each append.
// That search is linear, but it keeps the order of the files, which a set would lose.
std::vector<std::string> found_digests(const std::vector<FileVerification>& results) {
  std::vector<std::string> out;
  for (const auto& r : results)
    if (r.found() && std::find(out.begin(), out.end(), r.digest) == out.end()) out.push_back(r.digest);
  return out;
}

QDialog* show_verify_window(QWidget* owner, const std::vector<FileVerification>& results,
                            const RecordList& records, std::function<void()> select_entries,
                            const std::vector<std::vector<std::string>>& signature_lines) {
  auto* dialog = new QDialog(owner);
  // Closing destroys the dialog and its children, so a caller that keeps the returned pointer must
  // track its lifetime, for example with a QPointer.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setObjectName(QStringLiteral("verify"));
  dialog->setWindowTitle(QString::fromUtf8(VERIFY_WINDOW_TITLE));
  dialog->setModal(false);
  dialog->resize(820, 420);
  dialog->setMinimumSize(560, 300);
  dialog->setSizeGripEnabled(true);

  auto* layout = new QVBoxLayout(dialog);
  layout->setContentsMargins(18, 18, 18, 18);
  layout->setSpacing(0);

  auto* heading = new QLabel(QString::fromStdString(verify_heading(results)), dialog);
  heading->setObjectName(QStringLiteral("verify_heading"));
  ui::set_style(heading, ui::Style::Plain);
  heading->setFont(ui::app_font(16, true));
  layout->addWidget(heading, 0, Qt::AlignLeft);
  layout->addSpacing(12);

  auto* text = new QPlainTextEdit(dialog);
  text->setObjectName(QStringLiteral("verify_text"));
  text->setReadOnly(true);
  text->setLineWrapMode(QPlainTextEdit::NoWrap);
  text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  text->setPlainText(QString::fromStdString(verification_text(results, records, "\n", signature_lines)));
  layout->addWidget(text, 1);
  layout->addSpacing(12);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  auto* select = new QPushButton(QString::fromUtf8(VERIFY_SELECT_BUTTON), dialog);
  select->setObjectName(QStringLiteral("verify_select"));
  select->setEnabled(
      std::any_of(results.begin(), results.end(), [](const FileVerification& r) { return r.found(); }));
  // The lambda owns the callback, so it outlives this function. With the dialog as context object,
  // the connection ends when the dialog is destroyed.
  QObject::connect(select, &QPushButton::clicked, dialog, [select_entries = std::move(select_entries)] {
    run_guarded("Datei prüfen", select_entries);
  });
  auto* close = new QPushButton(QStringLiteral("Schließen"), dialog);
  QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::close);
  // Push buttons inside a QDialog are auto-default, so Enter could press one of them. Switching
  // that off leaves both to an explicit press.
  for (auto* b : {select, close}) b->setAutoDefault(false);
  buttons->addWidget(select);
  buttons->addStretch(1);
  buttons->addWidget(close);
  layout->addLayout(buttons);

  dialog->show();
  return dialog;
}

}  // namespace kelmora::app
