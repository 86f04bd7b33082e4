/*
 * Keeps three parallel structures per attempt list: the records, their search texts and their
 * ready-made cell texts, all addressed by the same index. Filtering yields shown_, which maps each
 * table row to such an index, and reading a selection goes back through it. A new list passes
 * through set_failures(), which derives the parallel data, refills the choices, fills the table
 * and then restores the selection. A changed filter takes the shorter path through
 * apply_filters(). Both end by bringing the explanation and the status line in step with the
 * table.
 */
#include "app/main/failures_window.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "app/dialogs/dialogs.hpp"
#include "app/main/guard.hpp"
#include "app/ui/text.hpp"
#include "app/ui/theme.hpp"

namespace kelmora::app {

namespace {

using ui::qs;

// Refills a choice box and keeps its choice where possible. `current` is corrected in place, so
// the caller's filter and the box agree: with the choices Alle, A, B and a `current` of C,
// `current` becomes Alle and index 0 is selected.
void set_choices(QComboBox* box, const std::vector<std::string>& choices, std::string& current) {
  if (std::find(choices.begin(), choices.end(), current) == choices.end()) current = std::string(ALL_CHOICE);
  const QSignalBlocker block(box);
  box->clear();
  for (const auto& c : choices) box->addItem(qs(c));
  box->setCurrentIndex(box->findText(qs(current), Qt::MatchExactly | Qt::MatchCaseSensitive));
}

}  // namespace

FailuresWindow::FailuresWindow(QWidget* owner, Dialogs& dialogs) : QDialog(owner), dialogs_(dialogs) {
  // Closing destroys the window, so a pointer to it kept elsewhere is invalid from then on.
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName(QStringLiteral("failures"));
  setWindowTitle(QString::fromUtf8(FAILURES_WINDOW_TITLE));
  setModal(false);
  resize(1040, 640);
  setMinimumSize(720, 460);
  setSizeGripEnabled(true);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(18, 18, 18, 18);
  layout->setSpacing(8);

  auto* filters = new QHBoxLayout;
  filters->setSpacing(5);
  const auto caption = [&](const char* text) {
    auto* label = new QLabel(QString::fromUtf8(text), this);
    ui::set_style(label, ui::Style::Plain);
    filters->addWidget(label);
  };
  const auto chooser = [&](const char* name, int chars) {
    auto* box = new QComboBox(this);
    box->setObjectName(QString::fromLatin1(name));
    box->setMinimumContentsLength(chars);
    box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    // The first item added becomes the current one, so the filter can be read before any list has
    // arrived.
    box->addItem(qs(ALL_CHOICE));
    return box;
  };
  caption("Monat:");
  month_box_ = chooser("failures_month_box", 12);
  filters->addWidget(month_box_);
  filters->addSpacing(11);
  caption("Programm:");
  program_box_ = chooser("failures_program_box", 24);
  filters->addWidget(program_box_);
  filters->addSpacing(11);
  caption("Suche:");
  search_field_ = new QLineEdit(this);
  search_field_->setObjectName(QStringLiteral("failures_search"));
  // Room for 28 digits in the field's own font, plus 16 pixels.
  search_field_->setFixedWidth(search_field_->fontMetrics().horizontalAdvance(QLatin1Char('0')) * 28 + 16);
  filters->addWidget(search_field_);
  filters->addStretch(1);
  layout->addLayout(filters);

  table_ = new QTableWidget(0, static_cast<int>(FAILURE_COLUMNS.size()), this);
  table_->setObjectName(QStringLiteral("failures_table"));
  QStringList headings;
  for (const auto& column : FAILURE_COLUMNS) headings << qs(column.heading);
  table_->setHorizontalHeaderLabels(headings);
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setShowGrid(false);
  table_->setWordWrap(false);
  table_->verticalHeader()->setVisible(false);
  table_->verticalHeader()->setDefaultSectionSize(25);
  table_->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  table_->horizontalHeader()->setStretchLastSection(true);
  for (std::size_t c = 0; c < FAILURE_COLUMNS.size(); ++c)
    table_->horizontalHeader()->resizeSection(static_cast<int>(c), FAILURE_COLUMNS[c].width);
  // Lets eventFilter() see key events before the table handles them.
  table_->installEventFilter(this);
  layout->addWidget(table_, 3);

  explanation_ = new QPlainTextEdit(this);
  explanation_->setObjectName(QStringLiteral("failure_explanation"));
  explanation_->setReadOnly(true);
  explanation_->setPlaceholderText(
      QStringLiteral("Einen Fehlschlag wählen, um Ursache und Abhilfe zu sehen."));
  layout->addWidget(explanation_, 2);

  auto* bottom = new QHBoxLayout;
  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("failures_status"));
  ui::set_style(status_, ui::Style::Plain);
  // Ignoring the text's width keeps a long status from widening the window; the stretch in the
  // layout gives the label the room left over.
  status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  auto* copy = new QPushButton(QStringLiteral("Kopieren"), this);
  copy->setObjectName(QStringLiteral("button_copy_failures"));
  auto* close_button = new QPushButton(QStringLiteral("Schließen"), this);
  // Buttons in a QDialog are auto-default, so without this Enter in the search field would press
  // one of them.
  for (auto* b : {copy, close_button}) b->setAutoDefault(false);
  bottom->addWidget(status_, 1);
  bottom->addWidget(copy);
  bottom->addSpacing(8);
  bottom->addWidget(close_button);
  layout->addLayout(bottom);

  // activated fires for the user's choice only, so refilling the boxes from code does not filter
  // again.
  connect(month_box_, &QComboBox::activated, this, guarded("Filter", [this] { apply_filters(); }));
  connect(program_box_, &QComboBox::activated, this, guarded("Filter", [this] { apply_filters(); }));
  connect(search_field_, &QLineEdit::textChanged, this, guarded("Suche", [this] { apply_filters(); }));
  connect(table_, &QTableWidget::itemSelectionChanged, this, [this] { show_selected(); });
  connect(copy, &QPushButton::clicked, this, guarded("Kopieren", [this] { copy_selected(); }));
  connect(close_button, &QPushButton::clicked, this, &QDialog::close);
  // Puts filter_ and the status line in their starting state while the list is still empty.
  apply_filters();
}

void FailuresWindow::set_failures(FailureList failures) {
  // A live refresh must not take away the attempt the user is reading.
  std::optional<FailureRecord> kept;
  // A copy, since the pointer leads into failures_, which is replaced next.
  if (const FailureRecord* selected = selected_failure()) kept = *selected;
  failures_ = std::move(failures);
  haystacks_ = failure_haystacks(failures_);
  // cells_ must be rebuilt together with failures_ and haystacks_, because one index is used for
  // all three.
  cells_.clear();
  cells_.reserve(failures_.size());
  for (const FailureRecord& f : failures_) {
    const auto row = failure_row(f);
    std::array<QString, 6>& cells = cells_.emplace_back();
    for (std::size_t c = 0; c < row.size(); ++c) cells[c] = qs(row[c]);
  }
  // Must precede fill_table(), which reads the month and program back from the boxes.
  set_choices(month_box_, failure_month_choices(failures_), filter_.month);
  set_choices(program_box_, failure_program_choices(failures_), filter_.program);
  fill_table();
  // The attempt is looked up by identity because its row may move: one newer attempt ahead of it
  // turns row 0 into row 1. If the filter hides it or it is gone, nothing is selected.
  if (kept) {
    const auto row = std::find_if(shown_.begin(), shown_.end(),
                                  [&](std::size_t i) { return same_attempt(failures_[i], *kept); });
    if (row != shown_.end()) {
      // The explanation is updated once below, not from the selection signal as well.
      const QSignalBlocker block(table_);
      table_->selectRow(static_cast<int>(row - shown_.begin()));
    }
  }
  show_selected();
  status_->setText(qs(failures_status(shown_.size(), failures_.size())));
}

void FailuresWindow::apply_filters() {
  fill_table();
  show_selected();
  status_->setText(qs(failures_status(shown_.size(), failures_.size())));
}

// Takes the filter from the controls, which hold the user's latest input, and rebuilds shown_. It
// leaves explanation and status to the caller.
void FailuresWindow::fill_table() {
  filter_.month =
      month_box_->currentIndex() >= 0 ? month_box_->currentText().toStdString() : std::string(ALL_CHOICE);
  filter_.program =
      program_box_->currentIndex() >= 0 ? program_box_->currentText().toStdString() : std::string(ALL_CHOICE);
  filter_.search = search_field_->text().toStdString();
  shown_ = filter_failures(failures_, haystacks_, filter_);
  // Without the block, clearing the selection would empty the explanation at once, and a refresh
  // that selects the same attempt again would lose its scroll position.
  const QSignalBlocker block(table_);
  table_->clearSelection();
  // Shrinking deletes the items of the surplus rows; growing adds rows without items, which are
  // created below.
  table_->setRowCount(static_cast<int>(shown_.size()));
  // Items stay where they are and only take new texts, so a keystroke allocates no cells.
  for (std::size_t row = 0; row < shown_.size(); ++row) {
    // With shown_ = {0, 2, 5}, table row 1 takes its texts from cells_[2].
    const auto& cells = cells_[shown_[row]];
    for (std::size_t c = 0; c < cells.size(); ++c) {
      QTableWidgetItem* item = table_->item(static_cast<int>(row), static_cast<int>(c));
      if (!item) {
        item = new QTableWidgetItem;
        table_->setItem(static_cast<int>(row), static_cast<int>(c), item);
      }
      // Text and tooltip are set together, so comparing the text covers both. A new item starts
      // empty and needs no write for an empty cell.
      if (item->text() != cells[c]) {
        item->setText(cells[c]);
        item->setToolTip(cells[c]);
      }
    }
  }
}

// The pointer leads into failures_ and holds only until the next set_failures().
const FailureRecord* FailuresWindow::selected_failure() const {
  const auto rows = table_->selectionModel() ? table_->selectionModel()->selectedRows() : QModelIndexList{};
  if (rows.isEmpty()) return nullptr;
  const auto row = static_cast<std::size_t>(rows.front().row());
  return row < shown_.size() ? &failures_[shown_[row]] : nullptr;
}

// Without a selection the text is empty, which lets the placeholder appear.
void FailuresWindow::show_selected() {
  const FailureRecord* failure = selected_failure();
  const QString text = failure ? qs(failure_explanation_text(*failure)) : QString();
  // Setting the same text again would scroll the explanation back to its top.
  if (explanation_->toPlainText() != text) explanation_->setPlainText(text);
}

// The pointers gathered here are used up before failures_ can change; without a selection the rows
// follow the table's order.
void FailuresWindow::copy_selected() {
  std::vector<const FailureRecord*> rows;
  if (const FailureRecord* failure = selected_failure())
    rows.push_back(failure);
  else
    for (std::size_t i : shown_) rows.push_back(&failures_[i]);
  // With nothing to copy, the clipboard keeps its content.
  if (rows.empty()) return;
  dialogs_.set_clipboard_text(qs(failures_copy_text(rows)));
  // This message stands until the next filter change or refresh writes the counts again.
  status_->setText(qs(failures_copied_status(rows.size())));
}

QString FailuresWindow::status_text() const { return status_->text(); }

bool FailuresWindow::eventFilter(QObject* watched, QEvent* event) {
  // Ctrl+C copies whole attempts, as in the main table, not the table's current cell.
  if (watched == table_ && (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress)) {
    auto* key = static_cast<QKeyEvent*>(event);
    // The keypad flag is ignored, but any further modifier, as in Ctrl+Shift+C, leaves the key to
    // the table.
    if (key->key() == Qt::Key_C && (key->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier) {
      // One press can arrive twice: accepting the ShortcutOverride claims the key from shortcuts,
      // and the KeyPress that follows does the copying.
      if (event->type() == QEvent::KeyPress) run_guarded("Kopieren", [this] { copy_selected(); });
      event->accept();
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

}  // namespace kelmora::app
