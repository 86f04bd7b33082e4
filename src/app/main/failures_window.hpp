#pragma once
// The window "Fehlschläge": the wrapper's failed signing attempts of the last refresh in a table with
// the main table's filters (month, program, live search), the explanation of the selected attempt
// (cause, what to do, the logged details) and a copy button; Ctrl+C on the table copies too. The
// window only shows what the main window hands in (set_failures() after every refresh); it reads no
// file. Object names: "failures_month_box", "failures_program_box", "failures_search",
// "failures_table", "failure_explanation", "failures_status", "button_copy_failures".
#include <QDialog>
#include <QString>
#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "app/main/failures_view.hpp"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QTableWidget;

namespace kelmora::app {

class Dialogs;

class FailuresWindow : public QDialog {
  Q_OBJECT
 public:
  // Non-modal, deleted when closed; `dialogs` gives the clipboard.
  FailuresWindow(QWidget* owner, Dialogs& dialogs);

  // Replaces the attempts; filter choices survive as in the main window (a month or program that is
  // gone falls back to "Alle"), and so does the selected attempt (same_attempt()) while it is still
  // shown, with its explanation. A change of filter clears the selection, as in the main table.
  void set_failures(FailureList failures);
  void apply_filters();
  // The attempt of the selected row, if any.
  const FailureRecord* selected_failure() const;
  // Copies the selected attempt, or all shown ones when none is selected.
  void copy_selected();

  QComboBox* month_box() const { return month_box_; }
  QComboBox* program_box() const { return program_box_; }
  QLineEdit* search_field() const { return search_field_; }
  QTableWidget* table() const { return table_; }
  QPlainTextEdit* explanation() const { return explanation_; }
  QString status_text() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Filters and fills the table from the cells derived by set_failures(); the selection is cleared.
  void fill_table();
  void show_selected();

  Dialogs& dialogs_;
  FailureList failures_;
  std::vector<std::string> haystacks_;
  // The cell texts of each attempt, made once per list: a keystroke only hands them to the table.
  std::vector<std::array<QString, 6>> cells_;
  FilterState filter_;
  std::vector<std::size_t> shown_;
  QComboBox* month_box_ = nullptr;
  QComboBox* program_box_ = nullptr;
  QLineEdit* search_field_ = nullptr;
  QTableWidget* table_ = nullptr;
  QPlainTextEdit* explanation_ = nullptr;
  QLabel* status_ = nullptr;
};

}  // namespace kelmora::app
