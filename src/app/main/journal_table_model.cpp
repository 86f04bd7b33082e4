/*
 * Answers a Qt view's questions about rows, cells and headings straight from the JournalView,
 * without keeping cell texts. While placeholder_ is set it replaces the journal's rows entirely.
 * Either show method wraps its switch in a model reset, which makes attached views ask for
 * everything again.
 */
#include "app/main/journal_table_model.hpp"

#include "app/main/main_texts.hpp"
#include "app/ui/text.hpp"

namespace kelmora::app {

using ui::qs;

// Only a reference to `view` is kept, so it must outlive the model.
JournalTableModel::JournalTableModel(const JournalView& view, QObject* parent)
    : QAbstractTableModel(parent), view_(view) {}

// Needed after each change of the shown rows, since rowCount() reads the JournalView live and
// attached views learn of a new count only through the reset.
void JournalTableModel::show_rows() {
  beginResetModel();
  placeholder_.reset();
  endResetModel();
}

void JournalTableModel::show_placeholder(std::array<std::string, 7> values) {
  beginResetModel();
  placeholder_ = std::move(values);
  endResetModel();
}

std::array<std::string, 7> JournalTableModel::row_texts(int row) const {
  // A row out of range gives seven empty strings.
  if (row < 0 || row >= rowCount()) return {};
  if (placeholder_) return *placeholder_;
  return row_values(view_.shown_record(static_cast<std::size_t>(row)));
}

int JournalTableModel::rowCount(const QModelIndex& parent) const {
  // A table's cells have no children, so a valid parent has no rows.
  if (parent.isValid()) return 0;
  return placeholder_ ? 1 : static_cast<int>(view_.shown_count());
}

int JournalTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(TABLE_COLUMNS.size());
}

QVariant JournalTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const auto column = static_cast<std::size_t>(index.column());
  if (role == Qt::DisplayRole) {
    if (placeholder_) return qs((*placeholder_)[column]);
    const auto& record = view_.shown_record(static_cast<std::size_t>(index.row()));
    // Only the first column is reformatted for display; the others show the field as it is
    // recorded.
    if (column == 0) return qs(display_timestamp(record[Field::TimestampLocal]));
    return qs(record[TABLE_COLUMNS[column].field]);
  }
  // The placeholder row stands for no record and so yields no tag.
  if (role == Qt::UserRole && !placeholder_) {
    // The row's tag: the record's identity.
    return qs(view_.shown_record(static_cast<std::size_t>(index.row()))[Field::RecordId]);
  }
  if (role == Qt::TextAlignmentRole) return QVariant(Qt::AlignLeft | Qt::AlignVCenter);
  return {};
}

QVariant JournalTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || section >= columnCount()) return {};
  if (role == Qt::DisplayRole) return qs(TABLE_COLUMNS[static_cast<std::size_t>(section)].heading);
  if (role == Qt::TextAlignmentRole) return QVariant(Qt::AlignLeft | Qt::AlignVCenter);
  return {};
}

}  // namespace kelmora::app
