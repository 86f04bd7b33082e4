#pragma once
// The table of the main window as a Qt model over the JournalView: headings only, seven columns, one
// row per shown record or the single placeholder row of an empty journal. Cell texts are formed when
// the view asks for them, so a reset costs nothing per row.
#include <QAbstractTableModel>
#include <array>
#include <optional>
#include <string>

#include "app/main/journal_view.hpp"

namespace kelmora::app {

class JournalTableModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  explicit JournalTableModel(const JournalView& view, QObject* parent = nullptr);

  // Shows the view's rows (after JournalView::apply).
  void show_rows();
  // Shows only the placeholder row.
  void show_placeholder(std::array<std::string, 7> values);
  bool showing_placeholder() const { return placeholder_.has_value(); }

  // The displayed texts of a row (empty for a row that does not exist).
  std::array<std::string, 7> row_texts(int row) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  const JournalView& view_;
  std::optional<std::array<std::string, 7>> placeholder_;
};

}  // namespace kelmora::app
