// The main window's table model under Qt's QAbstractItemModelTester, fed with the records of the demo
// signing folder: every reset the window makes (new records, filters, sorting, the placeholder row of an
// empty journal) must leave a model that the views can rely on.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QString>
#include <string>
#include <string_view>
#include <vector>

#include "app/main/journal_table_model.hpp"
#include "app/main/journal_view.hpp"
#include "app/main/main_texts.hpp"
#include "journal/journal_test_util.hpp"
#include "journal/sync.hpp"
#include "support/matchers.hpp"
#include "support/test_support.hpp"

namespace kelmora::app {
namespace {

// The tester reports what it finds as warnings of the category "qt.modeltest"; they are collected here
// and become test failures, instead of aborting the program as the fatal mode would.
std::vector<std::string> tester_findings;

void collect_findings(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtDebugMsg && type != QtInfoMsg && context.category &&
      std::string_view(context.category) == "qt.modeltest")
    tester_findings.push_back(message.toStdString());
}

QString text(const JournalTableModel& model, int row, int column, int role = Qt::DisplayRole) {
  return model.data(model.index(row, column), role).toString();
}

TEST(JournalModelTester, EveryResetOfTheWindowKeepsTheModelConsistent) {
  testing::TempDir dir;
  fs::copy(testing::source_dir() / "examples" / "demo-signing", dir / "signing", fs::copy_options::recursive);
  fs::remove(dir / "signing" / "kelmora.csv");
  const RecordList demo = sync_journal(dir / "journal", dir / "signing", true, testing::NOW);
  ASSERT_GT(demo.size(), 100u);

  tester_findings.clear();
  const QtMessageHandler previous = qInstallMessageHandler(collect_findings);
  {
    JournalView view;
    JournalTableModel model(view);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);

    // An empty journal: the single placeholder row.
    model.show_placeholder(placeholder_row(false, ""));
    EXPECT_EQ(model.rowCount(), 1);
    EXPECT_EQ(model.columnCount(), 7);
    EXPECT_EQ(text(model, 0, 1), QString::fromUtf8(placeholder_row(false, "")[1]));
    EXPECT_FALSE(model.data(model.index(0, 0), Qt::UserRole).isValid()) << "the placeholder is no record";

    // The records arrive, as a refresh hands them over: newest first.
    FilterState filter;
    SortState sort;
    view.set_records(demo);
    view.apply(filter, sort);
    model.show_rows();
    ASSERT_EQ(model.rowCount(), static_cast<int>(demo.size()));
    EXPECT_EQ(text(model, 0, 0),
              QString::fromUtf8(display_timestamp(view.shown_record(0)[Field::TimestampLocal])));
    EXPECT_EQ(text(model, 0, 0, Qt::UserRole), QString::fromUtf8(view.shown_record(0)[Field::RecordId]));
    EXPECT_EQ(model.headerData(6, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Qualität"));

    // Filters narrow the rows; a search that finds nothing leaves an empty table, not the placeholder.
    const std::vector<std::string> months = month_choices(demo);
    ASSERT_GT(months.size(), 2u);
    for (const FilterState& narrowed :
         {FilterState{months[2], std::string(ALL_CHOICE), ""},
          FilterState{std::string(ALL_CHOICE), "Quillo", ""},
          FilterState{std::string(ALL_CHOICE), std::string(ALL_CHOICE), "prüfstand"},
          FilterState{std::string(ALL_CHOICE), std::string(ALL_CHOICE), "kein solcher Eintrag"}}) {
      SCOPED_TRACE(narrowed.month + " / " + narrowed.program + " / " + narrowed.search);
      view.apply(narrowed, sort);
      model.show_rows();
      EXPECT_EQ(model.rowCount(), static_cast<int>(view.shown_count()));
      EXPECT_LT(model.rowCount(), static_cast<int>(demo.size()));
      EXPECT_FALSE(model.showing_placeholder());
    }
    EXPECT_EQ(model.rowCount(), 0);

    // Sorting by every column, in both directions, reorders the same rows.
    for (const TableColumn& column : TABLE_COLUMNS) {
      for (int click = 0; click < 2; ++click) {
        sort.click(column.field);
        view.apply(filter, sort);
        model.show_rows();
        EXPECT_EQ(model.rowCount(), static_cast<int>(demo.size()));
      }
    }

    // A refresh that finds no records any more, then the records again.
    view.set_records({});
    view.apply(filter, sort);
    model.show_placeholder(placeholder_row(true, "Lokaler Wrapper erkannt."));
    EXPECT_EQ(model.rowCount(), 1);
    view.set_records(demo);
    view.apply(filter, sort);
    model.show_rows();
    EXPECT_EQ(model.rowCount(), static_cast<int>(demo.size()));
  }
  qInstallMessageHandler(previous);
  EXPECT_THAT(tester_findings, IsEmpty());
}

}  // namespace
}  // namespace kelmora::app
