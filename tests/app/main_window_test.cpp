// The main window on the offscreen platform: refresh, cards, filters, sorting by heading, details,
// copy, the error box of a failing refresh, and every command with its dialogs scripted.
#include <gtest/gtest.h>

#include <QApplication>

#include <QComboBox>
#include <QDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include "app/scripted_dialogs.hpp"
#include "app/themed_application.hpp"

#include "app/charts/statistics_window.hpp"
#include "app/dialogs/azure_dialog.hpp"
#include "app/main/background_work.hpp"
#include "app/main/failures_window.hpp"
#include "app/main/journal_table_model.hpp"
#include "app/main/kelmora_app.hpp"
#include "app/main/main_texts.hpp"
#include "app/main/release_window.hpp"
#include "app/main/verify_window.hpp"
#include "app/ui/theme.hpp"
#include "azure/quota.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "journal/journal_test_util.hpp"
#include "journal/sync.hpp"
#include "support/matchers.hpp"
#include "support/record_builder.hpp"
#include "support/test_support.hpp"

namespace kelmora::app {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedDialogs;
using testing::TempDir;

// Sets only the fields the window tests look at. The stamp carries its own UTC offset, so the
// expected local times do not depend on the time zone of the machine. No digest is set here; the
// verify tests put FileSha256 on a record afterwards.
JournalRecord make(std::string_view id, std::string_view stamp, std::string_view program,
                   std::string_view file = "a.exe") {
  return testing::RecordBuilder()
      .set(Field::RecordId, id)
      .stamped(stamp)
      .set(Field::Program, program)
      .set(Field::ArtifactName, file)
      .set(Field::Status, "Valid");
}

// Shared ground for the window tests. The services hand the window lambdas that read this object's
// members, so a test scripts the next refresh by changing `records`, `now` or one of the error
// texts and then calling refresh(). The lambdas hold `this`: a window must be destroyed before the
// fixture, which a local variable in the test body ensures. Change the members only while no work
// runs, or while the work is held at a gate, because they have no lock of their own.
class MainWindowTest : public ::testing::Test {
 protected:
  // The window watches the signing folder; a missing one would add a note to every status line.
  void SetUp() override { fs::create_directories(dir.path() / "signing"); }
  // Runs once per suite, and the derived fixtures inherit it, so it can run several times in one
  // process. The variables must be set before themed_application(), because Qt picks its platform
  // plugin when the application object is constructed.
  static void SetUpTestSuite() {
    // Chosen here as well, so the test also runs outside CTest.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Static, so the folder is made on the first call and stays until the process ends. A folder
    // with a shorter life would leave HOME and LOCALAPPDATA pointing at a deleted path while later
    // suites still run.
    static TempDir profile;
    qputenv("HOME", QByteArray::fromStdString((profile.path() / "home").string()));
    qputenv("LOCALAPPDATA", QByteArray::fromStdString((profile.path() / "localappdata").string()));
    kelmora::testing::themed_application();
  }

  // Services whose synchronisation returns `records` (a refresh reads them again every time).
  AppServices services() {
    // Starts from the real services and replaces only those the tests have to steer; whatever is
    // not assigned below keeps its default behaviour. Each call builds a fresh set, so a test can
    // wrap single entries further without touching another window's set.
    AppServices s = default_services();
    s.start_timers = false;
    s.now = [this] { return now; };
    // Ignores both paths and returns a copy of the fixture's list, so later edits to `records`
    // reach the window only through another refresh. The error is checked first: a failing
    // synchronisation hands over nothing at all.
    s.sync_journal = [this](const fs::path&, const fs::path&) {
      if (sync_error) throw Error(*sync_error);
      return records;
    };
    // A failure here comes from a step after the synchronisation, so a test can let the records
    // arrive and still make the refresh end in an error.
    s.detect_wrapper_status = [this](const fs::path&, const RecordList&) {
      if (status_error) throw Error(*status_error);
      return status;
    };
    // The error is thrown before the count is stored, so `site_records` keeps the number from the
    // last successful build. Only the folder is created; index.html is named in the result but
    // never written, which is enough because the scripted opener just notes the address.
    s.build_site = [this](const fs::path& workspace, const RecordList& r, const fs::path&) {
      if (site_error) throw Error(*site_error);
      site_records = r.size();
      fs::create_directories(workspace / "website-local");
      return workspace / "website-local" / "index.html";
    };
    return s;
  }
  // Constructing the window already starts a refresh on the work thread. Without the wait a test
  // would look at a window that still shows the placeholder of an empty journal. Tests that need
  // to see that early state construct KelmoraApp themselves.
  std::unique_ptr<KelmoraApp> open() {
    auto app = std::make_unique<KelmoraApp>(dir.path() / "journal", dir.path() / "signing", "id", services(),
                                            &dialogs);
    app->wait_for_background();
    return app;
  }
  // Reads the rows in the order the table shows them, after filtering and sorting, so one
  // comparison covers both content and order. Column 0 is the time, 1 the program and 2 the file.
  // With an empty journal the result holds the placeholder row's cell, not an empty list.
  static std::vector<std::string> column(const KelmoraApp& app, int col) {
    std::vector<std::string> out;
    auto* model = app.table_model();
    for (int r = 0; r < model->rowCount(); ++r)
      out.push_back(model->row_texts(r)[static_cast<std::size_t>(col)]);
    return out;
  }

  TempDir dir;
  ScriptedDialogs dialogs;
  // Newest first, two entries in August and two in July. "alpha" is in lower case beside "Beta"
  // and "Zeta", so an order that respects case would show up, and it occurs twice with different
  // files, so the order of equal keys can be seen. Many expected values below follow from this
  // list; a new entry shifts them.
  RecordList records = {make("r1", "2026-08-03T10:00:00+02:00", "Zeta", "z.exe"),
                        make("r2", "2026-08-02T09:00:00+02:00", "alpha", "a1.exe"),
                        make("r3", "2026-07-30T08:00:00+02:00", "Beta", "b.exe"),
                        make("r4", "2026-07-01T08:00:00+02:00", "alpha", "a2.exe")};
  // The window's clock: mid-August 2026, so the cards count August as this month and July as the last.
  timeutil::Seconds now = kelmora::testing::utc_seconds(2026, 8, 15, 12);
  wrapper::CaptureStatus status = initial_capture_status();
  // While one of these holds a text, the service belonging to it throws an Error with that text on
  // each call; reset() lets it succeed again. The work thread reads them without a lock, so set
  // them between pieces of work.
  std::optional<std::string> sync_error;
  std::optional<std::string> site_error;
  std::optional<std::string> status_error;
  // How many records the last successful website build received; 0 means none has run yet, which a
  // test uses to show that a website is still waiting for its turn.
  std::size_t site_records = 0;
};

TEST_F(MainWindowTest, BuildsTheWindowAndShowsTheJournal) {
  status.message_de = "Wrapper aktiv.";
  auto app = open();
  EXPECT_EQ(app->windowTitle(), "Kelmora");
  EXPECT_EQ(app->size(), QSize(1220, 760));
  EXPECT_EQ(app->minimumSize(), QSize(930, 600));
  // With the clock in mid-August, r1 and r2 count as the current month and r3 and r4 as the
  // previous one, giving 4, 2 and 2.
  EXPECT_EQ(app->card_value("total"), "4");
  EXPECT_EQ(app->card_value("current"), "2");
  EXPECT_EQ(app->card_value("previous"), "2");
  // Compared with calculate_stats() on the same records and clock instead of a literal, so the
  // check is that the card receives the figure, not how the average is worked out.
  EXPECT_EQ(app->card_value("average").toStdString(),
            calculate_stats(records, now).average_completed_months.text());
  EXPECT_EQ(app->table_model()->rowCount(), 4);
  EXPECT_EQ(column(*app, 0).front(), "2026-08-03 10:00:00");
  const std::string journal = (dir.path() / "journal" / "kelmora.csv").string();
  EXPECT_EQ(app->status_text().toStdString(), "Aktualisiert · 4 Einträge · " + journal);
  // Only the first 16 characters are compared: the 14 of the scripted message and the two blanks
  // that part it from whatever the window adds behind it.
  EXPECT_EQ(app->coverage_text().toStdString().substr(0, 16), "Wrapper aktiv.  ");
  QStringList months;
  for (int i = 0; i < app->month_box()->count(); ++i) months << app->month_box()->itemText(i);
  // Each month appears once although two records share it, newest first, behind the entry that
  // switches the filter off.
  EXPECT_EQ(months, (QStringList{"Alle", "2026-08", "2026-07"}));
  // Entry 0 is the one for all programs. "alpha" as the next one shows an alphabetical order that
  // ignores case: byte order would put "Beta" there, journal order "Zeta".
  EXPECT_EQ(app->program_box()->itemText(1), "alpha");

  auto* header = app->table_view()->horizontalHeader();
  QStringList headings;
  for (int i = 0; i < header->count(); ++i)
    headings << app->table_model()->headerData(i, Qt::Horizontal, Qt::DisplayRole).toString();
  EXPECT_EQ(headings, (QStringList{"Datum und Uhrzeit", "Programm", "Datei", "Erfassung", "Status", "Quelle",
                                   "Qualität"}));
  EXPECT_EQ(app->table_view()->verticalHeader()->defaultSectionSize(), 25);
  EXPECT_EQ(header->minimumSectionSize(), 70);

  // Menus and buttons in their order, every button with a hover tip.
  const auto menus = app->menuBar()->actions();
  ASSERT_EQ(menus.size(), 2);
  EXPECT_EQ(menus[0]->text(), "Datei");
  QStringList file_entries, help_entries, file_names, help_names;
  for (auto* a : menus[0]->menu()->actions()) {
    // A separator has no caption, so it is written as "-". The lists below therefore also fix
    // where the separators stand, and the captions and the object names stay aligned entry by
    // entry.
    file_entries << (a->isSeparator() ? "-" : a->text());
    file_names << (a->isSeparator() ? "-" : a->objectName());
  }
  for (auto* a : menus[1]->menu()->actions()) {
    help_entries << a->text();
    help_names << a->objectName();
  }
  EXPECT_EQ(file_entries,
            (QStringList{"Datei prüfen …", "Release prüfen …", "Fehlschläge …", "-", "CSV exportieren",
                         "TXT exportieren", "JSON exportieren", "XML exportieren", "ODS exportieren",
                         "XLS exportieren", "-", "Beenden"}));
  EXPECT_EQ(help_entries, (QStringList{"Hilfe", "Auf Updates prüfen", "Azure-Konfiguration",
                                       "Wrapper-Unterstützung", "Info"}));
  // Tests and tools find the entries by object names that do not change with the captions.
  EXPECT_EQ(file_names,
            (QStringList{"action_verify_files", "action_check_release", "action_failures", "-",
                         "action_export_csv", "action_export_txt", "action_export_json", "action_export_xml",
                         "action_export_ods", "action_export_xls", "-", "action_quit"}));
  EXPECT_EQ(help_names, (QStringList{"action_help", "action_check_updates", "action_azure_configuration",
                                     "action_wrapper_support", "action_about"}));
  QStringList buttons, button_names;
  // findChildren walks the object tree with siblings in the order they were added, so the expected
  // lists depend on the order in which the window creates its buttons. The cancel button sits in
  // the same tree and has to be skipped by name.
  for (auto* b : app->findChildren<QPushButton*>()) {
    if (b->objectName() == "button_cancel_work") continue;  // the status line's, not an action button
    buttons << b->text();
    button_names << b->objectName();
  }
  EXPECT_EQ(buttons,
            (QStringList{"Aktualisieren", "Lokale Webseite", "Statistikgrafiken", "Wrapper-Unterstützung",
                         "CSV exportieren", "TXT exportieren", "Signaturordner öffnen"}));
  EXPECT_EQ(button_names,
            (QStringList{"button_refresh", "button_local_site", "button_statistics", "button_wrapper_support",
                         "button_export_csv", "button_export_txt", "button_open_workspace"}));
  auto* refresh_button = app->findChild<QPushButton*>("button_refresh");
  ASSERT_NE(refresh_button, nullptr);
  app->show();
  // The hover is played by sending the event directly, as no real pointer moves here. sendEvent
  // returns after the event has been handled, so the tip can be looked for at once. The tip is a
  // top-level label, not a child of the button, hence the search through all top-level widgets.
  QEvent enter(QEvent::Enter);
  QApplication::sendEvent(refresh_button, &enter);
  QLabel* tip = nullptr;
  for (auto* w : QApplication::topLevelWidgets())
    if (auto* l = qobject_cast<QLabel*>(w); l && l->isVisible() && l->objectName() == "KelmoraTooltip")
      tip = l;
  ASSERT_NE(tip, nullptr);
  EXPECT_EQ(tip->text(), "Liest die zentralen Signaturprotokolle neu ein.");
  // The tip stands 12 pixels to the right of the button's lower left corner and 6 below it. A
  // button of height 30 at screen position (100, 200) has its tip at (112, 236).
  EXPECT_EQ(tip->pos(), refresh_button->mapToGlobal(QPoint(0, refresh_button->height())) + QPoint(12, 6));
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(refresh_button, &leave);
  EXPECT_FALSE(tip->isVisible());
}

// The attempts do not come through the scripted synchronisation, which ignores the signing folder;
// the window reads them from their own log there. That is why four records and three failures
// stand side by side in this test.
TEST_F(MainWindowTest, FailedAttemptsFillTheCardAndTheirWindow) {
  fs::create_directories(dir / "signing");
  const fs::path log = dir / "signing" / "manual-signature-failures.csv";
  kelmora::testing::write_bytes(
      log,
      "TimestampLocal,Program,ArtifactName,Phase,ExitCode,ErrorCode,Message\r\n"
      "2026-07-20T10:00:00+02:00,Beta,b.exe,sign,1,,Status: 403 (Forbidden)\r\n"
      "2026-08-02T10:00:00+02:00,alpha,a.exe,sign,1,0x80070020,being used by another process\r\n"
      "2026-08-03T10:00:00+02:00,alpha,c.exe,timestamp,1,,HTTP 429\r\n");
  auto app = open();
  // One attempt falls in July and two in August, and the card counts only the month of the
  // window's clock, so 2 and not 3.
  EXPECT_EQ(app->card_value("failures"), "2");  // August's
  EXPECT_EQ(app->failures().size(), 3u);
  EXPECT_EQ(app->records().size(), 4u);  // failures are no entries
  app->open_statistics();
  using MonthCounts = std::vector<std::pair<std::string, std::size_t>>;
  // The statistics get every month with its count, oldest first, while the table of the failures
  // window puts the newest attempt on top.
  EXPECT_EQ(app->statistics_window()->failure_months(), (MonthCounts{{"2026-07", 1}, {"2026-08", 2}}));

  QAction* action = nullptr;
  for (auto* a : app->findChildren<QAction*>())
    if (a->objectName() == "action_failures") action = a;
  ASSERT_NE(action, nullptr);
  // A click on the card opens the window; the menu entry raises the same one.
  auto* card = app->findChild<QWidget*>("card_box_failures");
  ASSERT_NE(card, nullptr);
  // The window is made on first use. Before the click the pointer is null; afterwards the click
  // and the menu entry must lead to one and the same object, or two windows would compete for the
  // refreshed attempts.
  EXPECT_EQ(app->failures_window(), nullptr);
  QTest::mouseClick(card, Qt::LeftButton);
  FailuresWindow* window = app->failures_window();
  ASSERT_NE(window, nullptr);
  action->trigger();
  EXPECT_EQ(app->failures_window(), window);
  EXPECT_EQ(window->windowTitle(), "Fehlschläge · Kelmora");
  EXPECT_EQ(window->table()->rowCount(), 3);
  EXPECT_EQ(window->table()->item(0, 2)->text(), "c.exe");  // newest first
  EXPECT_EQ(window->status_text(), "3 von 3 Fehlschlägen angezeigt");

  // August leaves c.exe and a.exe. The search word occurs nowhere in the log: it matches the
  // German cause worked out for a.exe, so the search covers derived texts as well as logged ones,
  // and it ignores case.
  window->month_box()->setCurrentText("2026-08");
  window->apply_filters();
  QTest::keyClicks(window->search_field(), "BENUTZUNG");
  ASSERT_EQ(window->table()->rowCount(), 1);
  EXPECT_EQ(window->table()->item(0, 5)->text(), "Datei in Benutzung");
  window->table()->selectRow(0);
  EXPECT_THAT(window->explanation()->toPlainText().toStdString(),
              StartsWith("Ursache: Datei in Benutzung (file-in-use)\n"));
  QTest::keyClick(window->table(), Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(dialogs.clipboard.count(QLatin1Char('\n')), 1);
  EXPECT_TRUE(dialogs.clipboard.contains("\tfile-in-use\t"));
  EXPECT_EQ(window->status_text(), "1 Fehlschlag kopiert");

  // A live refresh that brings a newer attempt on top keeps the selected one and its explanation.
  kelmora::testing::write_bytes(
      log,
      "TimestampLocal,Program,ArtifactName,Phase,ExitCode,ErrorCode,Message\r\n"
      "2026-07-20T10:00:00+02:00,Beta,b.exe,sign,1,,Status: 403 (Forbidden)\r\n"
      "2026-08-02T10:00:00+02:00,alpha,a.exe,sign,1,0x80070020,being used by another process\r\n"
      "2026-08-03T10:00:00+02:00,alpha,c.exe,timestamp,1,,HTTP 429\r\n"
      "2026-08-04T10:00:00+02:00,alpha,d.exe,sign,1,0x80070020,being used by another process\r\n");
  const QString reading = window->explanation()->toPlainText();
  // The filters still stand at August and the search word, so the refresh shows d.exe and a.exe.
  // The newer d.exe takes row 0 and pushes a.exe to row 1. The selection must follow the attempt;
  // one kept by row number would now explain d.exe.
  app->refresh();
  app->wait_for_background();
  ASSERT_EQ(window->table()->rowCount(), 2);
  EXPECT_EQ(window->table()->item(0, 2)->text(), "d.exe");
  ASSERT_NE(window->selected_failure(), nullptr);
  EXPECT_EQ(window->selected_failure()->artifact_name, "a.exe");
  EXPECT_EQ(window->table()->selectionModel()->selectedRows().size(), 1);
  EXPECT_EQ(window->table()->selectionModel()->selectedRows().front().row(), 1);
  EXPECT_FALSE(reading.isEmpty());
  EXPECT_EQ(window->explanation()->toPlainText(), reading);
  // A change of filter clears it, as in the main table.
  QTest::keyClick(window->search_field(), Qt::Key_Backspace);
  // The shortened word "BENUTZUN" still matches both rows, so the selected attempt has not left
  // the table. It is the filter run itself that drops the selection, not the disappearance of the
  // row.
  EXPECT_EQ(window->selected_failure(), nullptr);
  EXPECT_TRUE(window->explanation()->toPlainText().isEmpty());
  // Puts the removed letter back, so that the full word stands in the field when the test later
  // checks that the refresh has kept it.
  QTest::keyClicks(window->search_field(), "G");

  // A refresh hands the window the new attempts and keeps its filters; a log that cannot be read costs
  // only the attempts, never the journal.
  kelmora::testing::write_bytes(log, "Phase\r\n\xff\r\n");
  // The log now contains the byte 0xFF, which never occurs in UTF-8. The attempts cannot be read,
  // so the card drops to 0 and the table empties instead of keeping old rows, and the reason goes
  // to the status line without an error box.
  app->refresh();
  app->wait_for_background();
  for (const auto& shown : dialogs.shown) EXPECT_NE(shown.kind, "error") << shown.text.toStdString();
  EXPECT_EQ(app->records().size(), 4u);
  EXPECT_EQ(app->card_value("failures"), "0");
  EXPECT_THAT(app->status_text().toStdString(), HasSubstr("Fehlschlagprotokoll nicht lesbar: "));
  EXPECT_EQ(window->table()->rowCount(), 0);
  EXPECT_EQ(window->status_text(), "Keine Fehlschläge protokolliert.");
  EXPECT_EQ(window->search_field()->text(), "BENUTZUNG");
  EXPECT_TRUE(app->statistics_window()->failure_months().empty());  // the statistics follow too
}

TEST_F(MainWindowTest, FiltersSearchAndFallbackAfterRefresh) {
  auto app = open();
  // QComboBox emits activated only for a choice made by the user, so after a change from code the
  // test asks for the filter run itself. The other filter tests follow the same pattern.
  app->month_box()->setCurrentText("2026-07");
  app->apply_filters();
  // July holds r3 and r4, shown in journal order because no heading has been clicked yet.
  EXPECT_EQ(column(*app, 2), (std::vector<std::string>{"b.exe", "a2.exe"}));
  EXPECT_EQ(app->status_text(), "2 von 4 Einträgen angezeigt");
  QTest::keyClicks(app->search_field(), "ALPHA");  // every keystroke filters
  EXPECT_EQ(column(*app, 2), (std::vector<std::string>{"a2.exe"}));
  // The field now reads "ALPHAx", which matches nothing. The table then has no rows at all; the
  // placeholder row belongs to an empty journal, not to filters that hide everything.
  QTest::keyClicks(app->search_field(), "x");
  EXPECT_EQ(app->table_model()->rowCount(), 0);
  EXPECT_EQ(app->status_text(), "0 von 4 Einträgen angezeigt");
  app->search_field()->clear();
  // The chosen month disappears: the filter falls back to "Alle"; the search text survives a refresh.
  app->search_field()->setText("a");
  // Removes r3 and r4, the only July entries, so the chosen month is no longer among the offered
  // ones after the refresh. Left in place, the filter would hide both remaining records without a
  // visible reason.
  records.erase(records.begin() + 2, records.end());
  app->refresh();
  app->wait_for_background();
  EXPECT_EQ(app->month_box()->currentText(), "Alle");
  EXPECT_EQ(app->filter_state().month, "Alle");
  EXPECT_EQ(app->search_field()->text(), "a");
  // The search text "a" is applied to the new records and matches both "Zeta" and "alpha", so two
  // rows are left with the month filter back at all months.
  EXPECT_EQ(app->table_model()->rowCount(), 2);
}

TEST_F(MainWindowTest, HeadingClicksSort) {
  auto app = open();
  auto* header = app->table_view()->horizontalHeader();
  // The header's signal is emitted directly, which reaches the same slot as a click without having
  // to work out pixel positions. The first click on a text column sorts ascending and ignores
  // case: "alpha" comes before "Beta".
  emit header->sectionClicked(1);
  EXPECT_EQ(column(*app, 1), (std::vector<std::string>{"alpha", "alpha", "Beta", "Zeta"}));
  EXPECT_EQ(column(*app, 2)[0], "a1.exe");  // equal keys keep journal order
  emit header->sectionClicked(1);
  // The second click on the same column turns the direction. Equal keys stay in journal order even
  // then: a1.exe is still ahead of a2.exe at index 2. Merely reversing the ascending rows would
  // put a2.exe first.
  EXPECT_EQ(column(*app, 1), (std::vector<std::string>{"Zeta", "Beta", "alpha", "alpha"}));
  EXPECT_EQ(column(*app, 2)[2], "a1.exe");
  // Changing to the time column starts in descending order, newest first, whereas the program
  // column started ascending. The result is the order of the journal itself.
  emit header->sectionClicked(0);
  EXPECT_TRUE(app->sort_state().reverse);
  EXPECT_EQ(column(*app, 2), (std::vector<std::string>{"z.exe", "a1.exe", "b.exe", "a2.exe"}));
}

TEST_F(MainWindowTest, DetailsAndCopy) {
  auto app = open();
  // Ctrl+C without a selection copies every filtered record with a header line.
  QTest::keyClick(app->table_view(), Qt::Key_C, Qt::ControlModifier);
  EXPECT_TRUE(dialogs.clipboard.startsWith("RecordId\tTimestampLocal\t"));
  // A header line and four rows joined by line breaks make four breaks, with none after the last
  // row. With a single selected row further down the same rule gives one.
  EXPECT_EQ(dialogs.clipboard.count('\n'), 4);
  EXPECT_EQ(app->status_text(), "4 Eintrag/Einträge kopiert");

  app->show_details();  // nothing selected: nothing happens
  EXPECT_TRUE(dialogs.lines().empty());
  // Row 2 is the third row of the unsorted table, so it holds r3. The double click is emitted for
  // the same row, as a real one would select it first.
  app->table_view()->selectRow(2);
  ASSERT_TRUE(app->selected_record());
  EXPECT_EQ((*app->selected_record())[Field::RecordId], "r3");
  emit app->table_view()->doubleClicked(app->table_model()->index(2, 0));
  ASSERT_EQ(dialogs.lines().size(), 1u);
  // The first 34 characters reach up to and including the line break behind the record id; the
  // other fields of the details are left out of the comparison.
  EXPECT_EQ(dialogs.lines()[0].substr(0, 34), "info|Signaturdetails|RecordId: r3\n");
  QTest::keyClick(app->table_view(), Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(dialogs.clipboard.count('\n'), 1);
  EXPECT_EQ(app->status_text(), "1 Eintrag/Einträge kopiert");
  // The selection does not survive a filter run.
  app->apply_filters();
  EXPECT_FALSE(app->selected_record());
}

TEST_F(MainWindowTest, CardsFollowTheInjectedClock) {
  auto app = open();
  EXPECT_EQ(app->card_value("current"), "2");
  // The window's clock service reads this member on each call, so the new time takes effect with
  // the next refresh. September has no entries, August's two move to the previous month, and
  // July's two count only in the total.
  now = kelmora::testing::utc_seconds(2026, 9, 10, 12);  // a month later: August is last month
  app->refresh();
  app->wait_for_background();
  EXPECT_EQ(app->card_value("current"), "0");
  EXPECT_EQ(app->card_value("previous"), "2");
  EXPECT_EQ(app->card_value("average").toStdString(),
            calculate_stats(records, now).average_completed_months.text());
  EXPECT_EQ(app->card_value("total"), "4");
}

TEST_F(MainWindowTest, EmptyJournalShowsThePlaceholder) {
  records.clear();
  auto app = open();
  // The table has one row although the journal has none: a placeholder with a hint. Code that
  // takes rowCount() for the number of entries would be off by one here, so the status line counts
  // records and says 0.
  EXPECT_EQ(app->table_model()->rowCount(), 1);
  EXPECT_EQ(app->table_model()->row_texts(0)[1], "Kein Wrapper verwendet");
  EXPECT_EQ(app->table_model()->row_texts(0)[6], "Wrapper einrichten");
  EXPECT_EQ(app->card_value("average"), "0.0");
  EXPECT_EQ(app->card_value("current"), "0");
  EXPECT_TRUE(app->status_text().startsWith("Aktualisiert · 0 Einträge · "));
  app->apply_filters();
  // With no records at all a filter run shows the text for missing data, not a count such as "0
  // von 0".
  EXPECT_EQ(app->status_text().toStdString(), std::string(EMPTY_DATA_DE));
  // The placeholder can be selected but is nothing to show or copy.
  app->table_view()->selectRow(0);
  EXPECT_FALSE(app->selected_record());
  const QString before = app->status_text();
  // On a filled journal, copying without a selected record copies every shown record. Here there
  // is none, so neither the clipboard nor the status line may change.
  app->copy_selected();
  app->show_details();
  EXPECT_TRUE(dialogs.clipboard.isEmpty());
  EXPECT_TRUE(dialogs.lines().empty());
  EXPECT_EQ(app->status_text(), before);
}

TEST_F(MainWindowTest, FailingRefreshShowsTheErrorAndKeepsTheView) {
  auto app = open();
  sync_error = "Zugriff verweigert";
  app->refresh();
  app->wait_for_background();
  // A refresh started by refresh() reports its failure in a box and in the status line. Table and
  // cards keep the last good state, so the user still has the four entries in view.
  ASSERT_EQ(dialogs.lines().size(), 1u);
  EXPECT_EQ(dialogs.lines()[0],
            "error|Kelmora|Das Kelmora konnte nicht aktualisiert werden:\n\nZugriff verweigert");
  EXPECT_EQ(app->status_text(), "Fehler: Zugriff verweigert");
  EXPECT_EQ(app->table_model()->rowCount(), 4);
  EXPECT_EQ(app->card_value("total"), "4");

  // The synchronisation succeeds and a later step fails: the new records stay and the table shows
  // them, not rows of the list they replaced.
  sync_error.reset();
  status_error = "Zugriff auf den Wrapper verweigert";
  // Takes r4 out of the list, so the coming refresh delivers three records before its later step
  // fails. The differing number is what tells new rows from old ones.
  records.pop_back();
  app->refresh();
  app->wait_for_background();
  EXPECT_EQ(
      dialogs.lines().back(),
      "error|Kelmora|Das Kelmora konnte nicht aktualisiert werden:\n\nZugriff auf den Wrapper verweigert");
  EXPECT_EQ(app->records().size(), 3u);
  EXPECT_EQ(app->table_model()->rowCount(), 3);
  EXPECT_EQ(app->card_value("total"), "4");  // the later steps did not run
}

// Long work (refresh, website, export) runs on the work thread, never on the window's; the window
// shows no wait cursor for it, and no box or file dialog opens under one.
TEST_F(MainWindowTest, LongWorkRunsOffTheWindowsThreadAndNoBoxOpensUnderAWaitCursor) {
  std::vector<std::thread::id> threads;  // written by the work, read once it is done
  AppServices s = services();
  // The init-capture copies the existing service before the assignment replaces it. Capturing `s`
  // by reference and calling s.sync_journal inside would make the wrapper call itself without end.
  s.sync_journal = [&, sync = s.sync_journal](const fs::path& w, const fs::path& r) {
    threads.push_back(std::this_thread::get_id());
    return sync(w, r);
  };
  s.build_site = [&, site = s.build_site](const fs::path& w, const RecordList& r, const fs::path& src) {
    threads.push_back(std::this_thread::get_id());
    return site(w, r, src);
  };
  auto app = std::make_unique<KelmoraApp>(dir.path() / "journal", dir.path() / "signing", "id", s, &dialogs);
  app->wait_for_background();
  sync_error = "Zugriff verweigert";
  app->refresh();
  app->wait_for_background();
  site_error = "Datenträger voll";
  app->open_site();
  app->wait_for_background();
  // Scripts the answer to the next file dialog. Where no answer has been queued, the dialog counts
  // as cancelled, as the export tests show.
  dialogs.files.push_back(QString::fromStdString((dir.path() / "out.csv").string()));
  app->export_csv();
  app->wait_for_background();
  // One entry each for the refresh at construction, the failing refresh and the failing website;
  // the wrappers note the thread before they throw. The export passes through neither wrapper, so
  // it is judged by the written file, the cursor and its dialog.
  ASSERT_EQ(threads.size(), 3u) << "construction, refresh, website";
  for (const auto& id : threads) EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
  EXPECT_TRUE(fs::exists(dir.path() / "out.csv"));
  ASSERT_EQ(dialogs.shown.size(), 3u) << "two errors and the save dialog";
  for (const auto& shown : dialogs.shown) EXPECT_FALSE(shown.under_wait_cursor) << shown.kind.toStdString();
}

TEST_F(MainWindowTest, ExportsWriteTheShownRowsOrNothingWhenCancelled) {
  auto app = open();
  app->search_field()->setText("alpha");
  const QString before = app->status_text();
  // No answer is queued in `dialogs.files`, so the save dialog returns without a choice. Nothing
  // is written, and the status line must stay exactly as it was.
  app->export_csv();  // cancelled
  app->wait_for_background();
  EXPECT_EQ(app->status_text(), before);
  ASSERT_EQ(dialogs.shown.size(), 1u);
  const auto& request = dialogs.shown[0];
  EXPECT_EQ(request.kind, "save");
  EXPECT_EQ(request.owner, app.get());
  EXPECT_EQ(request.title, "CSV-Journal exportieren");
  EXPECT_EQ(request.initial_name, "kelmora.csv");
  EXPECT_EQ(request.default_suffix, "csv");
  ASSERT_EQ(request.filters.size(), 1);
  EXPECT_EQ(request.filters[0].name, "CSV-Datei");
  EXPECT_EQ(request.filters[0].pattern, "*.csv");

  // One row per export command: the command, the dialog title and file type expected of it, the
  // file it shall write and the start of the status text, to which the full target path is added.
  // A new format needs just another row.
  struct Case {
    std::function<void()> command;
    QString title, label, file, status_prefix;
  };
  const std::vector<Case> cases = {
      {[&] { app->export_csv(); }, "CSV-Journal exportieren", "CSV-Datei", "out.csv", "CSV exportiert: "},
      {[&] { app->export_text(); }, "Textübersicht exportieren", "Textdatei", "out.txt", "TXT exportiert: "},
      {[&] { app->export_structured("json"); }, "JSON-Journal exportieren", "JSON-Datei", "out.json",
       "JSON exportiert: "},
      {[&] { app->export_structured("xml"); }, "XML-Journal exportieren", "XML-Datei", "out.xml",
       "XML exportiert: "},
      {[&] { app->export_structured("ods"); }, "ODS-Journal exportieren", "OpenDocument-Tabelle", "out.ods",
       "ODS exportiert: "},
      {[&] { app->export_structured("xls"); }, "XLS-Journal exportieren", "Excel-XML-Tabelle", "out.xls",
       "XLS exportiert: "},
  };
  for (const auto& c : cases) {
    const QString target = QString::fromStdString((dir.path() / c.file.toStdString()).string());
    // The answer is queued right before the command that uses it, so each dialog gets its own
    // target. The wait is needed because the file is written on the work thread, and the status
    // text appears only after that.
    dialogs.files.push_back(target);
    c.command();
    app->wait_for_background();
    ASSERT_EQ(dialogs.shown.back().kind, "save");
    EXPECT_EQ(dialogs.shown.back().title, c.title);
    ASSERT_EQ(dialogs.shown.back().filters.size(), 1);
    EXPECT_EQ(dialogs.shown.back().filters[0].name, c.label);
    EXPECT_EQ(app->status_text(), c.status_prefix + target);
    ASSERT_TRUE(fs::exists(target.toStdString())) << c.file.toStdString();
  }
  // The search for "alpha" is still in force, so the file must hold r2 and r4 but not z.exe. The
  // two positions can be compared because the checks before have shown that both names occur;
  // find() would otherwise return npos.
  const std::string csv = testing::read_bytes(dir.path() / "out.csv");
  EXPECT_THAT(csv, HasSubstr("a1.exe"));
  EXPECT_THAT(csv, HasSubstr("a2.exe"));
  EXPECT_THAT(csv, Not(HasSubstr("z.exe")));
  EXPECT_LT(csv.find("a1.exe"), csv.find("a2.exe"));
}

TEST_F(MainWindowTest, SiteHelpFoldersAndAbout) {
  auto app = open();
  // Leaves a single row on screen, so a website built from the shown rows would receive 1 record
  // instead of the 4 expected below.
  app->search_field()->setText("Zeta");
  app->open_site();
  app->wait_for_background();
  ASSERT_EQ(dialogs.lines().size(), 1u);
  EXPECT_EQ(dialogs.lines()[0].substr(0, 12), "url|file:///");
  EXPECT_THAT(dialogs.lines()[0], HasSubstr("/website-local/index.html"));
  EXPECT_EQ(site_records, 4u);  // the site shows every record, whatever the filters
  EXPECT_TRUE(app->status_text().startsWith("Lokale Webseite aktualisiert: "));
  const QString before = app->status_text();
  // The help page lies in the folder of the local website and goes through the same build service,
  // which is why a scripted site error later stops the help as well. Unlike the website command it
  // leaves the status line alone.
  app->open_help();
  app->wait_for_background();
  EXPECT_THAT(dialogs.lines().back(), HasSubstr("/website-local/hilfe.html"));
  EXPECT_EQ(app->status_text(), before);

  site_error = "Platte voll";
  app->open_site();
  app->wait_for_background();
  app->open_help();
  app->wait_for_background();
  // After the two pages opened above, only the two error boxes.
  const std::vector<std::string> shown = dialogs.lines();
  // Two opened addresses from before and two error boxes. The failing commands must not have
  // opened a page, which would add further lines.
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(shown.begin() + 2, shown.end()),
            (std::vector<std::string>{
                "error|Kelmora|Die lokale Webseite konnte nicht erzeugt werden:\n\nPlatte voll",
                "error|Kelmora|Die Hilfe konnte nicht geöffnet werden:\n\nPlatte voll"}));
  EXPECT_EQ(app->status_text(), before);
  // A browser that cannot be started ends in the same box.
  site_error.reset();
  // The build succeeds this time and only the opener fails. The status text still stays as it was,
  // so success is announced only after the page has been opened.
  dialogs.openers_fail = true;
  app->open_site();
  app->wait_for_background();
  EXPECT_EQ(dialogs.lines().back(),
            "error|Kelmora|Die lokale Webseite konnte nicht erzeugt werden:\n\nkein Browser");
  EXPECT_EQ(app->status_text(), before);
  dialogs.openers_fail = false;

  // The journal folder is created when missing, then opened.
  fs::remove_all(dir.path() / "journal");
  ASSERT_FALSE(fs::exists(dir.path() / "journal"));
  app->open_workspace();
  EXPECT_TRUE(fs::is_directory(dir.path() / "journal"));
  EXPECT_EQ(dialogs.lines().back(), "folder|" + fs::absolute(dir.path() / "journal").string());

  // Each call makes a new window, in contrast to the statistics and failures windows, which are
  // made once and then raised. Both therefore have to be closed at the end of the test.
  QWidget* first = app->show_about();
  QWidget* second = app->show_about();
  EXPECT_NE(first, second);
  EXPECT_EQ(first->windowTitle(), "Info · Kelmora");
  EXPECT_FALSE(static_cast<QDialog*>(first)->isModal());
  auto* link = first->findChild<QLabel*>("about_link");
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->text(), "Programmwebseite öffnen");
  QTest::mouseClick(link, Qt::LeftButton);
  EXPECT_EQ(dialogs.lines().back(), "url|" + update::UPDATE_PAGE_URL);
  first->close();
  second->close();
}

TEST_F(MainWindowTest, StatisticsWindowOpensOnceAndFollowsRefresh) {
  auto app = open();
  app->open_statistics();
  auto* first = app->statistics_window();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->exists());
  // A second call must bring back the window that is already open. With two of them, a refresh
  // would have to keep both up to date.
  app->open_statistics();
  EXPECT_EQ(app->statistics_window(), first);
  records.pop_back();
  app->refresh();
  app->wait_for_background();
  EXPECT_EQ(app->statistics_window()->record_count(), 3u);
  app->statistics_window()->window()->close();
  QApplication::processEvents();
  // Whether the window counts as gone right after closing is left open here. Only if it does must
  // another open_statistics() bring it back; the holder returned by statistics_window() can still
  // be asked through exists().
  if (!app->statistics_window()->exists()) {
    app->open_statistics();
    EXPECT_TRUE(app->statistics_window()->exists());
  }
}

TEST_F(MainWindowTest, RewrittenHistoryShowsInTheStatusLineAndOneWarningBox) {
  const fs::path signing = dir.path() / "signing";
  const fs::path journal = dir.path() / "journal";
  const fs::path log = signing / "manual-signature-log.csv";
  fs::create_directories(signing);
  testing::write_bytes(log,
                       "TimestampLocal,Program,ArtifactPath\n2026-08-02T10:00:00+02:00,Alpha,C:\\a.exe\n"
                       "2026-08-03T10:00:00+02:00,Beta,C:\\b.exe\n");
  // The default services are used here instead of the fixture's, because the finding comes from
  // the real synchronisation, which compares the log with what it recorded earlier. The first
  // refresh lays down that record and therefore has nothing to report.
  AppServices s = default_services();
  s.start_timers = false;
  KelmoraApp app(journal, signing, "id", s, &dialogs);
  app.wait_for_background();
  EXPECT_TRUE(dialogs.lines().empty());
  const std::string refreshed = "Aktualisiert · 2 Einträge · " + (journal / "kelmora.csv").string();
  EXPECT_EQ(app.status_text().toStdString(), refreshed);

  // A row edited behind the journal's back: the refresh completes, warns once, and shows it.
  testing::write_bytes(log,
                       "TimestampLocal,Program,ArtifactPath\n2026-08-02T10:00:00+02:00,Alphа,C:\\a.exe\n"
                       "2026-08-03T10:00:00+02:00,Beta,C:\\b.exe\n");  // a Cyrillic "а"
  // The new first row looks the same on screen but differs in its bytes, since one letter comes
  // from another alphabet. The number of rows is unchanged, so only a comparison of content can
  // notice it.
  app.refresh();
  app.wait_for_background();
  EXPECT_EQ(app.program_box()->itemText(1), "Alphа");
  ASSERT_EQ(dialogs.lines().size(), 1u);
  const std::string warning = "Warnung: '" + log.string() + "' wurde nachträglich geändert: ";
  EXPECT_TRUE(dialogs.lines()[0].starts_with("warning|Kelmora|" + warning)) << dialogs.lines()[0];
  EXPECT_TRUE(app.status_text().toStdString().starts_with(refreshed + " · " + warning))
      << app.status_text().toStdString();
  app.refresh();
  app.wait_for_background();
  EXPECT_EQ(dialogs.lines().size(), 1u);  // recorded: no second box
  // Exact equality, not just a common beginning: the warning belongs to the refresh that found the
  // change and is gone from the status line after the next one.
  EXPECT_EQ(app.status_text().toStdString(), refreshed);

  // An unusable ledger is shown on every refresh, but boxed only once.
  testing::write_bytes(journal / "kelmora-ledger.jsonl", "{}\n");
  app.refresh();
  app.wait_for_background();
  app.refresh();
  app.wait_for_background();
  // One box from the edited row and one from the ledger, although the ledger was found unusable by
  // two refreshes. The status line, by contrast, carries the warning after the second one too.
  ASSERT_EQ(dialogs.lines().size(), 2u);
  EXPECT_THAT(dialogs.lines()[1], HasSubstr("kelmora-ledger.jsonl': Zeile 1 ist unlesbar"))
      << dialogs.lines()[1];
  EXPECT_THAT(app.status_text().toStdString(),
              HasSubstr(" · Warnung: '" + (journal / "kelmora-ledger.jsonl").string()));
  // An unreadable ledger must be left as it is. Writing a fresh one in its place would destroy the
  // evidence of what had been recorded and silence the warning.
  EXPECT_EQ(testing::read_bytes(journal / "kelmora-ledger.jsonl"), "{}\n");
}

TEST_F(MainWindowTest, RealJournalFromTheDemoFolder) {
  const fs::path signing = dir.path() / "signing";
  fs::create_directories(signing);
  // The logs are copied first, because a refresh also writes into the signing folder. Working on
  // the examples directly would change the source tree.
  for (const char* name : {"signature-log.csv", "manual-signature-log.csv"})
    fs::copy_file(fs::path(KELMORA_SOURCE_TREE) / "examples" / "demo-signing" / name, signing / name);
  AppServices s = default_services();
  s.start_timers = false;
  KelmoraApp app(dir.path() / "journal", signing, "id", s, &dialogs);
  app.wait_for_background();
  EXPECT_TRUE(dialogs.lines().empty());
  // A lower bound instead of the exact number, so the demo logs can grow. The checks after it
  // compare the window with its own record list for the same reason.
  EXPECT_GT(app.records().size(), 100u);
  EXPECT_TRUE(fs::exists(dir.path() / "journal" / "kelmora.csv"));
  EXPECT_EQ(app.card_value("total").toStdString(), std::to_string(app.records().size()));
  EXPECT_EQ(static_cast<std::size_t>(app.table_model()->rowCount()), app.records().size());
}

}  // namespace
}  // namespace kelmora::app

namespace kelmora::app {
namespace {

TEST_F(MainWindowTest, MenuEntriesReachUpdateCheckAndQuit) {
  AppServices s = services();
  bool blocked = false;
  // The notice is chosen anew on each call through the captured flag, so flipping `blocked`
  // between two clicks changes what the same menu entry finds. Both notices say that today's check
  // has been made, and the first box answers from that.
  s.saved_update_notice = [&] {
    return blocked ? update::UpdateNotice{.newer_available = true,
                                          .latest_version = "0.9",
                                          .page_url = "https://example.com/dl",
                                          .days_remaining = 0,
                                          .blocked = true,
                                          .checked_today = true}
                   : update::UpdateNotice{.checked_today = true};
  };
  KelmoraApp app(dir.path() / "journal", dir.path() / "signing", "id", s, &dialogs);
  app.wait_for_background();
  app.show();
  auto* check = app.findChild<QAction*>("action_check_updates");
  auto* quit = app.findChild<QAction*>("action_quit");
  ASSERT_TRUE(check && quit);
  check->trigger();
  ASSERT_EQ(dialogs.lines().size(), 1u);
  EXPECT_EQ(
      dialogs.lines()[0],
      "info|Updateprüfung|Die heutige Updateprüfung wurde bereits ausgeführt. Es ist keine neuere Version "
      "bekannt.");
  // A blocking notice ends the application after its question.
  blocked = true;
  check->trigger();
  // The expected text is built from a notice without page address and without the mark of today's
  // check, so the question depends only on the fields given here: the version, the days left and
  // the block.
  EXPECT_EQ(dialogs.lines().back(),
            "question|Notwendiges Update|" +
                update_mandatory_text(update::UpdateNotice{
                    .newer_available = true, .latest_version = "0.9", .days_remaining = 0, .blocked = true}));
  EXPECT_EQ(dialogs.shown.back().owner, &app);
  EXPECT_FALSE(app.isVisible());

  // The first window has closed itself after the blocking notice, so the quit entry is tried on a
  // second one, built with the plain services and on the journal folder that already exists.
  KelmoraApp second(dir.path() / "journal", dir.path() / "signing", "id", services(), &dialogs);
  second.wait_for_background();
  second.show();
  auto* second_quit = second.findChild<QAction*>("action_quit");
  ASSERT_NE(second_quit, nullptr);
  second_quit->trigger();
  EXPECT_FALSE(second.isVisible());
}

}  // namespace
}  // namespace kelmora::app

namespace kelmora::app {
namespace {

TEST_F(MainWindowTest, AFailingCommandLeavesTheWindowUsable) {
  auto app = open();
  const QString before = app->status_text();
  // The folder of the target does not exist, so the dialog succeeds and the writing fails
  // afterwards. This reaches the path for an exception out of a command, which differs from a
  // refresh: a message on stderr and no error box.
  dialogs.files.push_back(QString::fromStdString((dir.path() / "missing" / "folder" / "x.csv").string()));
  auto* button = app->findChild<QPushButton*>("button_export_csv");
  ASSERT_NE(button, nullptr);
  ::testing::internal::CaptureStderr();
  button->click();  // the export throws; the slot reports it and returns
  // The export fails on the work thread and is reported when the window takes the result back. The
  // capture of stderr must not end before this wait, or the message would be missed.
  app->wait_for_background();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("Kelmora: Fehler bei CSV exportieren: ")) << err;
  EXPECT_EQ(app->status_text(), before);
  EXPECT_EQ(dialogs.lines(), std::vector<std::string>{"save|CSV-Journal exportieren"});  // and no box
  app->refresh();                                                                        // still usable
  app->wait_for_background();
  EXPECT_TRUE(app->status_text().startsWith("Aktualisiert"));
}

}  // namespace
}  // namespace kelmora::app

namespace kelmora::app {
namespace {

// The table does not show record ids, so each selected row is matched to a record by its displayed
// time and its file name. The rows are sorted first because a selection model promises no order.
// Two records alike in both would each add their id, so the test data has to keep them distinct.
std::vector<std::string> selected_ids(const KelmoraApp& app) {
  std::vector<int> rows;
  for (const auto& index : app.table_view()->selectionModel()->selectedRows()) rows.push_back(index.row());
  std::sort(rows.begin(), rows.end());
  std::vector<std::string> ids;
  for (int row : rows) {
    const auto record = app.table_model()->row_texts(row);
    for (const auto& r : app.records())
      if (display_timestamp(r[Field::TimestampLocal]) == record[0] && r[Field::ArtifactName] == record[2])
        ids.emplace_back(r[Field::RecordId]);
  }
  return ids;
}

TEST_F(MainWindowTest, VerifyFromTheMenuShowsTheAnswerAndSelectsTheEntries) {
  // r2 and r4 are the signed "abc", in different months; r1 has the digest in upper case of "x".
  records[1].set(Field::FileSha256, crypto::sha256_hex("abc"));
  // The leading blank is deliberate: the lookup has to find a digest with white space around it,
  // otherwise only r2 would be found and the answer would speak of one entry.
  records[3].set(Field::FileSha256, " " + crypto::sha256_hex("abc"));
  testing::write_bytes(dir / "signed.exe", "abc");
  auto app = open();

  // Cancelling the file dialog opens nothing.
  auto* verify = app->findChild<QAction*>("action_verify_files");
  ASSERT_NE(verify, nullptr);
  verify->trigger();
  app->wait_for_background();
  EXPECT_EQ(dialogs.lines(), std::vector<std::string>{"open-files|Datei prüfen"});
  ASSERT_EQ(dialogs.shown[0].filters.size(), 1);
  EXPECT_EQ(app::filter_text(dialogs.shown[0].filters[0]), "Alle Dateien (*)");
  EXPECT_EQ(app->findChild<QDialog*>("verify"), nullptr);

  // A search that hides r2 and r4, and a month filter.
  app->search_field()->setText("Zeta");
  ASSERT_EQ(app->filtered_count(), 1u);
  // One dialog returns both paths together. The second file does not exist and must cost only its
  // own part of the answer: the heading still counts it among the 2 files, and its block says why
  // it could not be read.
  dialogs.file_lists.push_back({QString::fromStdString((dir / "signed.exe").string()),
                                QString::fromStdString((dir / "gone.exe").string())});
  verify->trigger();
  app->wait_for_background();
  auto* window = app->findChild<QDialog*>("verify");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->windowTitle(), "Datei prüfen · Kelmora");
  EXPECT_FALSE(window->isModal());
  EXPECT_EQ(window->findChild<QLabel*>("verify_heading")->text(),
            "1 von 2 Dateien sind im Journal verzeichnet.");
  const QString text = window->findChild<QPlainTextEdit*>("verify_text")->toPlainText();
  EXPECT_TRUE(text.contains("Gefunden: 2 Einträge\n  2026-08-02T09:00:00+02:00 | alpha | "))
      << text.toStdString();
  EXPECT_TRUE(
      text.contains("Datei: " + QString::fromStdString((dir / "gone.exe").string()) + "\nNicht lesbar: "))
      << text.toStdString();

  auto* select = window->findChild<QPushButton*>("verify_select");
  ASSERT_TRUE(select && select->isEnabled());
  select->click();
  // The search hid them, so the filters are cleared; both rows are selected.
  EXPECT_EQ(app->search_field()->text(), "");
  EXPECT_EQ(app->filtered_count(), 4u);
  EXPECT_EQ(selected_ids(*app), (std::vector<std::string>{"r2", "r4"}));
  // With several rows selected, the current record is the first of them, so details opened now
  // would show r2.
  EXPECT_EQ(app->selected_record().value()[Field::RecordId], "r2");
  EXPECT_EQ(app->status_text(), "2 Eintrag/Einträge ausgewählt");

  // When the filters already show them, they stay. A refresh in between (r2 gone) is taken into account.
  records.erase(records.begin() + 1);
  app->refresh();
  app->wait_for_background();
  app->program_box()->setCurrentIndex(app->program_box()->findText("alpha"));
  app->apply_filters();
  // The program filter already shows r4, the only entry left of the two, so it may stay. The
  // filters are cleared only when they hide something that is to be selected, as the first click
  // has shown.
  select->click();
  EXPECT_EQ(app->program_box()->currentText(), "alpha");
  EXPECT_EQ(selected_ids(*app), (std::vector<std::string>{"r4"}));
  window->close();
}

TEST_F(MainWindowTest, DroppedFilesAreVerified) {
  testing::write_bytes(dir / "unsigned.exe", "abcd");
  auto app = open();
  EXPECT_TRUE(app->acceptDrops());
  // Sends a drag to the window and tells whether it was accepted. The mime data can live on the
  // stack because sendEvent returns only after the handler is done.
  const auto drag_accepted = [&](const QList<QUrl>& urls) {
    QMimeData data;
    data.setUrls(urls);
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(app.get(), &enter);
    return enter.isAccepted();
  };
  const QUrl file = QUrl::fromLocalFile(QString::fromStdString((dir / "unsigned.exe").string()));
  EXPECT_TRUE(drag_accepted({file}));
  // Only files on this machine can be hashed, so a web address is turned down while it is still
  // being dragged and no drop follows.
  EXPECT_FALSE(drag_accepted({QUrl("https://example.com/a.exe")}));

  QMimeData data;
  data.setUrls({file});
  QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(app.get(), &drop);
  app->wait_for_background();
  auto* window = app->findChild<QDialog*>("verify");
  ASSERT_NE(window, nullptr);
  // A single file gets a sentence of its own instead of "0 von 1". With no entry found there is
  // nothing to select, hence the disabled button.
  EXPECT_EQ(window->findChild<QLabel*>("verify_heading")->text(),
            "Die Datei ist nicht im Journal verzeichnet.");
  EXPECT_FALSE(window->findChild<QPushButton*>("verify_select")->isEnabled());
  window->close();
}

// The smallest file the signature reader takes for an executable: a DOS header, 'PE\0\0', a file
// header and a PE32+ optional header with sixteen empty data directories (no certificate table).
std::string unsigned_executable() {
  // 64 bytes for the DOS header, 24 for the signature and the file header, 240 for the optional
  // header: 328 in all, filled with zeros, so that only the fields that matter need setting.
  std::string b(0x40 + 24 + 240, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  // The DOS header keeps the position of the PE signature here in little-endian order. The value
  // is 64, so the low byte is enough and the other three stay zero.
  b[0x3c] = 0x40;
  // The length has to be passed, as a string built from the literal alone would end at the first
  // zero byte and the signature would shrink to two characters.
  b.replace(0x40, 4, std::string("PE\0\0", 4));
  // The field lies 16 bytes into the file header, which follows the 4-byte signature, hence 20.
  // 240 is 112 fixed bytes plus 16 directories of 8. The cast is needed because 240 does not fit a
  // signed char.
  b[0x40 + 20] = static_cast<char>(240);  // the optional header's size
  // The magic number 0x020B, low byte first. PE32+ is what makes the fixed part 112 bytes long and
  // puts the number of directories at offset 108.
  b[0x40 + 24] = 0x0b;                    // PE32+
  b[0x40 + 25] = 0x02;
  b[0x40 + 24 + 108] = 16;  // data directories
  return b;
}

TEST_F(MainWindowTest, VerifyShowsTheSignatureOfEachFileBesideTheJournalsAnswer) {
  const std::string executable = unsigned_executable();
  records[1].set(Field::FileSha256, crypto::sha256_hex(executable));
  testing::write_bytes(dir / "tool.exe", executable);
  testing::write_bytes(dir / "setup.msi", "msi");
  testing::write_bytes(dir / "broken.exe", "abc");
  // Atomic, because the wrapped service counts on the work thread while the test reads the number
  // on its own.
  std::atomic<int> hashed{0};
  AppServices s = services();
  // Counts and then calls the real function, so the answers stay genuine. Only files that go
  // through this service are counted; an executable whose digest was taken along with its
  // signature is not.
  s.verify_file = [&hashed](const fs::path& file, const DigestIndex& index, std::stop_token stop) {
    ++hashed;
    return kelmora::verify_file(file, index, std::move(stop));
  };
  auto app = std::make_unique<KelmoraApp>(dir.path() / "journal", dir.path() / "signing", "id", s, &dialogs);
  app->wait_for_background();

  app->verify_files({dir / "tool.exe", dir / "setup.msi", dir / "broken.exe"});
  app->wait_for_background();
  auto* window = app->findChild<QDialog*>("verify");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->findChild<QLabel*>("verify_heading")->text(),
            "1 von 3 Dateien sind im Journal verzeichnet.");
  const QString text = window->findChild<QPlainTextEdit*>("verify_text")->toPlainText();
  // Cuts out the part of the answer about one file, from its "Datei: " line to the blank line
  // before the next. The last file has no successor, so the length becomes -1, which takes
  // everything up to the end. A name that does not occur gives an empty string, and the checks on
  // it fail.
  const auto block_of = [&](const char* name) {
    const QString start = "Datei: " + QString::fromStdString((dir / name).string()) + "\n";
    const qsizetype from = text.indexOf(start);
    const qsizetype to = text.indexOf("\n\nDatei: ", from);
    return from < 0 ? QString() : text.mid(from, to < 0 ? -1 : to - from);
  };
  const QString tool = block_of("tool.exe");
  EXPECT_TRUE(tool.contains("SHA-256: " + QString::fromStdString(crypto::sha256_hex(executable)) +
                            "\nGefunden: 1 Eintrag\n"))
      << text.toStdString();
  EXPECT_TRUE(tool.endsWith("\nSignatur: keine")) << text.toStdString();
  EXPECT_TRUE(block_of("setup.msi")
                  .endsWith("\nNicht gefunden: kein Eintrag im Journal\nSignatur: Format nicht untersucht"))
      << text.toStdString();
  EXPECT_TRUE(
      block_of("broken.exe").endsWith("\nSignatur: beschädigt: Die Datei hat keinen gültigen PE-Kopf."))
      << text.toStdString();
  // The executable's SHA-256 came from the pass that read its signature; only the others were hashed.
  EXPECT_EQ(hashed.load(), 2);
  window->close();
}

TEST_F(MainWindowTest, ReleaseCheckFromTheMenuShowsTheGroupsOfTheChosenFolder) {
  const fs::path release = dir / "release";
  fs::create_directories(release / "bin");
  testing::write_bytes(release / "bin" / "tool.exe", unsigned_executable());
  testing::write_bytes(release / "setup.msi", "msi");
  testing::write_bytes(release / "broken.dll", "abc");
  testing::write_bytes(release / "readme.txt", "text");
  // The link leads to the folder that contains the release itself, so following it would enter the
  // release again through its own parent. It must appear as a row and not be walked into.
  fs::create_directory_symlink(dir.path(), release / "outside");
  auto app = open();

  auto* check = app->findChild<QAction*>("action_check_release");
  ASSERT_NE(check, nullptr);
  check->trigger();
  app->wait_for_background();
  EXPECT_EQ(dialogs.lines(), std::vector<std::string>{"folder-pick|Release prüfen"});
  EXPECT_EQ(app->findChild<QDialog*>("release_check"), nullptr);

  dialogs.folders.push_back(QString::fromStdString(release.string()));
  check->trigger();
  app->wait_for_background();
  auto* window = app->findChild<QDialog*>("release_check");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->windowTitle(), "Release prüfen · Kelmora");
  EXPECT_FALSE(window->isModal());
  // The two files are broken.dll and bin/tool.exe. setup.msi, whose format is not examined, and
  // the link are listed in the table but do not add to this number.
  EXPECT_EQ(
      window->findChild<QLabel*>("release_heading")->text(),
      "Ergebnis: nicht veröffentlichen – 2 Dateien sind nicht signiert, beschädigt oder ohne Zeitstempel.");
  auto* table = window->findChild<QTableWidget*>("release_table");
  ASSERT_NE(table, nullptr);
  std::vector<std::vector<std::string>> rows;
  // Copies the table so that it can be compared in one piece, rows and columns in their order.
  // Each cell must have an item, including the empty last ones, because text() is called on it
  // directly.
  for (int r = 0; r < table->rowCount(); ++r) {
    auto& row = rows.emplace_back();
    for (int c = 0; c < table->columnCount(); ++c) row.push_back(table->item(r, c)->text().toStdString());
  }
  // The groups run from the gravest finding to the mildest, not by file name or folder. Paths are
  // relative to the chosen folder and use forward slashes, while the text answer names full paths.
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{
                      {"Signatur beschädigt oder Prüfsumme falsch (nach dem Signieren verändert)",
                       "broken.dll", "Die Datei hat keinen gültigen PE-Kopf."},
                      {"Nicht signiert", "bin/tool.exe", ""},
                      {"Format nicht untersucht", "setup.msi", ""},
                      {"Verknüpfung (nicht verfolgt)", "outside", ""}}));
  const QString text = window->findChild<QPlainTextEdit*>("release_text")->toPlainText();
  EXPECT_TRUE(text.startsWith("Release geprüft: 3 signierbare Dateien, 1 weitere übersprungen\n"))
      << text.toStdString();
  EXPECT_TRUE(text.contains("\nNicht signiert:\n  " +
                            QString::fromStdString((release / "bin" / "tool.exe").string())))
      << text.toStdString();
  // The closed window has to leave the object tree: the last check looks for a window of this name
  // and expects none, so one that was merely hidden would be found there.
  window->close();

  // A folder gone meanwhile gives an error box and no window.
  app->check_release_folders({dir / "gone"});
  app->wait_for_background();
  EXPECT_EQ(dialogs.lines("error"),
            std::vector<std::string>{"error|Release prüfen|Kein Ordner: '" + (dir / "gone").string() + "'"});
  EXPECT_EQ(app->findChild<QDialog*>("release_check"), nullptr);
}

// ---- live refresh ---------------------------------------------------------------------------

const std::string MANUAL_HEADER =
    "RecordId,TimestampLocal,TimestampUTC,Month,Program,ArtifactName,ArtifactPath,CaptureMode,Source,Status,"
    "OperationId,Signer,FileSha256,Notes,OriginalRunId,RecordQuality\n";

// Row `n` of a made-up log with the sixteen columns of MANUAL_HEADER. The time grows by a minute
// per row, ten hours a day from 08:00: 0 gives August 1st 08:00, 200 gives 11:20 on the same day,
// 600 gives August 2nd 08:00. The day stays valid up to n = 18599. Equal arguments give equal
// bytes, so a log can be rewritten with old rows that do not count as changed.
std::string manual_row(int n, const std::string& program) {
  char stamp[64];  // room for any int, so the compiler sees no possible truncation
  std::snprintf(stamp, sizeof stamp, "2026-08-%02dT%02d:%02d:00+02:00", 1 + n / 600, (n / 60) % 10 + 8,
                n % 60);
  return std::string(",") + stamp + ",,2026-08," + program + ",,E:\\dist\\" + program + "-" +
         std::to_string(n) + ".exe,,,Valid,op-" + std::to_string(n) + ",,,,,\n";
}

// The stream is closed when the function returns, so the row is in the file before the test goes
// on. Binary mode keeps the line breaks as they were passed on every platform.
void append(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << text;
}

// Runs the window on the real synchronisation with short delays, so that a change on disk leads to
// a refresh by itself. Such a refresh needs a running event loop: nothing arrives between two
// statements of a test, only within qWait, qWaitFor or wait_for_background. The tests rely on this
// when they make several changes as one burst.
class LiveRefreshTest : public MainWindowTest {
 protected:
  // The real synchronisation of the signing folder, counted.
  std::unique_ptr<KelmoraApp> open_live() {
    AppServices s = default_services();
    s.start_timers = false;
    // Taken over when the window is built, so a test that needs other delays has to change
    // `timing` before open_live().
    s.live_refresh = timing;
    s.sync_journal = [this](const fs::path& workspace, const fs::path& source_root) -> SyncOutcome {
      // Counted before the failure is thrown, so failed attempts are part of the number. The
      // refresh at construction is the first, hence the value 1 after open_live().
      ++syncs;
      if (fail) throw FileError("[Errno 5] Input/output error: 'manual-signature-log.csv'");
      SyncOutcome outcome = kelmora::sync_journal_checked(workspace, source_root);
      // The member is emptied before the callback runs, so the callback runs once even if several
      // refreshes follow. It runs on the work thread, after the logs were read and before the
      // result goes back to the window.
      if (after_reading) std::exchange(after_reading, nullptr)();
      return outcome;
    };
    auto app = std::make_unique<KelmoraApp>(dir.path() / "journal", signing, "id", s, &dialogs);
    app->show();
    app->wait_for_background();
    return app;
  }
  void SetUp() override { fs::create_directories(signing); }
  fs::path signing = dir.path() / "signing";
  fs::path log = signing / "manual-signature-log.csv";
  LiveRefreshTiming timing{
      .quiet_ms = 50, .max_wait_ms = 250, .min_gap_ms = 50, .missing_folder_poll_ms = 50};
  // The number of refreshes is what most of these tests are about: too many means a change was
  // read twice, too few that one was lost.
  std::atomic<int> syncs = 0;  // counted by the work thread
  bool fail = false;
  std::function<void()> after_reading;  // runs once, in the next refresh, after the logs were read
};

TEST_F(LiveRefreshTest, AppendedRowsShowUpAndTheViewStaysAsItWas) {
  std::string content = MANUAL_HEADER;
  // Every third row is "Beta": 40 of them and 80 of "Alpha", which is the number the search for
  // "alpha" leaves below.
  for (int i = 0; i < 120; ++i) content += manual_row(i, i % 3 == 0 ? "Beta" : "Alpha");
  testing::write_bytes(log, content);
  auto app = open_live();
  ASSERT_EQ(app->records().size(), 120u);
  ASSERT_EQ(syncs.load(), 1);
  EXPECT_TRUE(app->watched_paths().contains(QString::fromStdString(log.string())));

  app->search_field()->setText("alpha");
  app->sort_by(Field::ArtifactName);
  app->open_statistics();
  QApplication::processEvents();
  ASSERT_EQ(app->filtered_count(), 80u);
  const int row = 30;
  app->table_view()->selectRow(row);
  // Remembered by record id, since the new rows are sorted in among the old ones and can move the
  // chosen entry to another row.
  const std::string chosen(app->selected_record().value()[Field::RecordId]);
  auto* bar = app->table_view()->verticalScrollBar();
  // With nothing to scroll, the later comparison of the scroll position would hold whatever the
  // refresh did.
  ASSERT_GT(bar->maximum(), 10) << "the table must scroll for this test";
  bar->setValue(bar->maximum() / 2);
  const int scrolled = bar->value();

  // A burst of appends between two turns of the event loop: one refresh after the last of them.
  append(log, manual_row(200, "Alpha"));
  // The event loop does not run between these appends, so the window learns of them together.
  // Three rows are added, two of them "Alpha": 123 records in all and 82 shown.
  append(log, manual_row(201, "Beta"));
  append(log, manual_row(202, "Alpha"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return app->records().size() == 123u; }, 10000))
      << app->status_text().toStdString();
  // The refresh at construction and one for the whole burst. A third would mean that each append
  // had started its own.
  EXPECT_EQ(syncs.load(), 2);
  EXPECT_EQ(app->search_field()->text(), "alpha");
  EXPECT_EQ(app->sort_state().column, Field::ArtifactName);
  EXPECT_FALSE(app->sort_state().reverse);
  EXPECT_EQ(app->filtered_count(), 82u);
  EXPECT_EQ(app->selected_record().value()[Field::RecordId], chosen);
  EXPECT_EQ(bar->value(), scrolled);
  EXPECT_EQ(app->statistics_window()->record_count(), 123u);
  EXPECT_TRUE(app->status_text().startsWith("Aktualisiert · 123 Einträge · "))
      << app->status_text().toStdString();
  EXPECT_TRUE(dialogs.lines().empty());

  // The refresh mirrors kelmora.csv into the signing folder; that change must not start another one.
  QTest::qWait(500);
  EXPECT_EQ(syncs.load(), 2);
  app->statistics_window()->window()->close();
}

// A refresh asked for right after a change has read it: the live refresh that the change scheduled
// does not synchronise a second time. After a failed refresh it does.
TEST_F(LiveRefreshTest, AChangeARefreshHasReadIsNotSynchronisedAgainUnlessThatRefreshFailed) {
  testing::write_bytes(log, MANUAL_HEADER + manual_row(1, "Alpha"));
  auto app = open_live();
  ASSERT_EQ(syncs.load(), 1);

  append(log, manual_row(2, "Beta"));
  app->refresh();
  app->wait_for_background();
  // The row was read by the refresh asked for here, while the change also scheduled a live one.
  // The pause after this gives that one ample time to run, and the count must still be 2.
  EXPECT_EQ(app->records().size(), 2u);
  QTest::qWait(500);  // ten times the live refresh's delay
  EXPECT_EQ(syncs.load(), 2);

  append(log, manual_row(3, "Gamma"));
  // A plain flag is enough, as it is changed only while no synchronisation runs. The failed
  // refresh has read nothing, so the change must stay due; no further write to the log follows
  // that could start the live refresh.
  fail = true;
  app->refresh();
  app->wait_for_background();
  EXPECT_EQ(syncs.load(), 3);
  EXPECT_EQ(app->records().size(), 2u);
  fail = false;
  ASSERT_TRUE(QTest::qWaitFor([&] { return app->records().size() == 3u; }, 10000))
      << app->status_text().toStdString();
  // Construction, the good refresh, the failed one and the live refresh that makes up for it.
  EXPECT_EQ(syncs.load(), 4);
  EXPECT_TRUE(app->status_text().startsWith("Aktualisiert")) << app->status_text().toStdString();
}

TEST_F(LiveRefreshTest, ALogCreatedOrReplacedLaterIsFollowedAndFailuresStayInTheStatusLine) {
  auto app = open_live();
  // The log does not exist yet, so there is no file to watch. Its creation can be noticed only
  // through the folder.
  ASSERT_EQ(app->records().size(), 0u);

  testing::write_bytes(log, MANUAL_HEADER + manual_row(1, "Alpha"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return app->records().size() == 1u; }, 10000))
      << app->status_text().toStdString();

  // A row that is not UTF-8 is kept out and named in the status line, without a box.
  append(log, manual_row(2, "Bet\xE4"));
  // The byte 0xE4 opens a sequence of several bytes in UTF-8, but a comma follows it, so the row
  // is invalid. The number of records stays at 1, which is why the test waits for the status text
  // instead.
  ASSERT_TRUE(QTest::qWaitFor([&] { return app->status_text().contains(u"beschädigt"); }, 10000))
      << app->status_text().toStdString();
  EXPECT_TRUE(dialogs.lines().empty());
  EXPECT_EQ(app->records().size(), 1u);

  // A header that is not UTF-8 leaves no row readable: the refresh fails quietly and the window keeps
  // what it showed.
  testing::write_bytes(log, "Timest\xE4mp\r\n" + manual_row(1, "Alpha"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return app->status_text().startsWith("Fehler: "); }, 10000));
  EXPECT_TRUE(app->status_text().contains("manual-signature-log.csv")) << app->status_text().toStdString();
  EXPECT_TRUE(dialogs.lines().empty());
  EXPECT_EQ(app->records().size(), 1u);

  // Replaced by a rename, as editors and some writers do: still followed.
  testing::write_bytes(signing / "next.csv", MANUAL_HEADER + manual_row(1, "Alpha") + manual_row(3, "Gamma"));
  // The rename puts another file under the watched name, so a watch tied to the old file would see
  // nothing of later changes. The new content has rows 1 and 3, and the second record proves that
  // it was read.
  fs::rename(signing / "next.csv", log);
  ASSERT_TRUE(QTest::qWaitFor([&] { return app->records().size() == 2u; }, 10000))
      << app->status_text().toStdString();
  EXPECT_TRUE(app->status_text().startsWith("Aktualisiert"));
  EXPECT_TRUE(dialogs.lines().empty());
}

// A row written while a refresh reads the logs arrives with a refresh after it, and the refresh the
// user asked for meanwhile is not repeated for changes it has read.
TEST_F(LiveRefreshTest, ARowWrittenWhileARefreshReadsTheLogsIsNotLost) {
  testing::write_bytes(log, MANUAL_HEADER + manual_row(1, "Alpha"));
  auto app = open_live();
  append(log, manual_row(2, "Beta"));
  // Writes the third row at the worst moment: the running refresh has already read the logs, yet
  // it has not finished. Dropping all changes noted before its end would lose the row.
  after_reading = [&] { append(log, manual_row(3, "Gamma")); };
  app->refresh();
  app->wait_for_background();
  EXPECT_EQ(app->records().size(), 2u);
  ASSERT_TRUE(QTest::qWaitFor([&] { return app->records().size() == 3u; }, 10000))
      << app->status_text().toStdString();
  // Construction, the refresh asked for, and one more for the late row. The change of the second
  // row, which the middle one has read, gets none of its own.
  EXPECT_EQ(syncs.load(), 3);
  EXPECT_TRUE(dialogs.lines().empty());
}

// Appends without pause: with a debounce alone the window would wait for the storm to end.
TEST_F(LiveRefreshTest, ALogTouchedWithoutPauseIsStillReadDuringTheStorm) {
  // The quiet time of 400 ms is far longer than the 10 ms between two appends, so it never runs
  // out while the loop lasts. Only the limit of 600 ms can bring the refresh. Must be set before
  // the window is opened.
  timing = {.quiet_ms = 400, .max_wait_ms = 600, .min_gap_ms = 50, .missing_folder_poll_ms = 50};
  testing::write_bytes(log, MANUAL_HEADER + manual_row(0, "Alpha"));
  auto app = open_live();
  int appended = 0;
  // Ends as soon as a refresh has brought more than the first row. 500 rounds of at least 10 ms
  // are five seconds, many times the limit, so reaching the bound means that no refresh came
  // through. qWait runs the event loop, without which neither the watcher nor the timers would
  // act.
  for (; appended < 500 && app->records().size() == 1u; ++appended) {
    append(log, manual_row(appended + 1, "Alpha"));
    // Unrelated files come and go in the folder as well.
    testing::write_bytes(signing / "build.tmp", "x");
    fs::remove(signing / "build.tmp");
    QTest::qWait(10);
  }
  EXPECT_LT(appended, 500) << "no refresh while the log kept changing";
  EXPECT_GT(app->records().size(), 1u);
}

TEST_F(LiveRefreshTest, UnrelatedFilesInTheFolderCauseNoRefresh) {
  testing::write_bytes(log, MANUAL_HEADER + manual_row(1, "Alpha"));
  auto app = open_live();
  // Seven names are written in turn and every second write is followed by a removal, so the folder
  // sees files appear, change and vanish. The short waits let the notices reach the window in
  // several batches.
  for (int i = 0; i < 200; ++i) {
    const fs::path other = signing / ("artefakt-" + std::to_string(i % 7) + ".bin");
    testing::write_bytes(other, std::string(64, 'x'));
    if (i % 2) fs::remove(other);
    if (i % 20 == 0) QTest::qWait(10);
  }
  QTest::qWait(500);  // ten times the debounce
  // Still only the refresh at construction: notices about the folder alone must not lead to a
  // synchronisation when the log in it is unchanged.
  EXPECT_EQ(syncs.load(), 1);
}

// The folder removed and created again: the watcher has dropped it, the window looks for it, says so,
// leaves the journal alone meanwhile, and follows the folder again when it is back.
TEST_F(LiveRefreshTest, ASigningFolderRemovedAndCreatedAgainIsWatchedAgain) {
  testing::write_bytes(log, MANUAL_HEADER + manual_row(1, "Alpha"));
  auto app = open_live();
  ASSERT_FALSE(app->watching_stopped());

  fs::remove_all(signing);
  ASSERT_TRUE(QTest::qWaitFor([&] { return app->watching_stopped(); }, 10000));
  EXPECT_TRUE(
      app->status_text().endsWith(" · Signierordner nicht erreichbar – automatische Aktualisierung ruht"))
      << app->status_text().toStdString();
  app->search_field()->setText("alpha");  // any later status keeps the note
  EXPECT_TRUE(app->status_text().endsWith("automatische Aktualisierung ruht"))
      << app->status_text().toStdString();
  QTest::qWait(300);
  // 300 ms are six rounds of the search for the folder. None may synchronise, because reading a
  // missing folder as an empty one could empty the journal view.
  EXPECT_EQ(syncs.load(), 1);
  EXPECT_EQ(app->records().size(), 1u);

  fs::create_directories(signing);
  // Written with one row more than before, so that the number of records shows that the new log
  // was read and not just the old state kept.
  testing::write_bytes(log, MANUAL_HEADER + manual_row(1, "Alpha") + manual_row(2, "Alpha"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return app->records().size() == 2u; }, 10000))
      << app->status_text().toStdString();
  EXPECT_FALSE(app->watching_stopped());
  EXPECT_FALSE(app->status_text().contains("ruht")) << app->status_text().toStdString();
  EXPECT_TRUE(app->watched_paths().contains(QString::fromStdString(signing.string())));

  // A second change after the return: the first was found while looking for the folder, this one
  // needs the renewed watch to work.
  append(log, manual_row(3, "Alpha"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return app->records().size() == 3u; }, 10000))
      << app->status_text().toStdString();
  EXPECT_TRUE(dialogs.lines().empty());
}

// A rewritten log found by the live refresh: the status line tells at once, and the box waits for the
// next refresh the user asks for.
TEST_F(LiveRefreshTest, AFindingOfTheLiveRefreshOpensNoBoxUntilTheUserRefreshes) {
  testing::write_bytes(log, MANUAL_HEADER + manual_row(1, "Alpha") + manual_row(2, "Beta"));
  auto app = open_live();
  // Only the program of the second row differs and the number of rows is the same, so the test has
  // to wait for the warning in the status line.
  testing::write_bytes(log, MANUAL_HEADER + manual_row(1, "Alpha") + manual_row(2, "Gamma"));
  const std::string warning = "Warnung: '" + log.string() + "' wurde nachträglich geändert: ";
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return app->status_text().contains(QString::fromStdString(warning)); }, 10000))
      << app->status_text().toStdString();
  EXPECT_TRUE(dialogs.lines().empty());

  // The finding was already recorded by the live refresh, so this refresh would not find it again.
  // The box must come from what the window has kept for the user, and it is used up by being
  // shown.
  app->refresh();
  app->wait_for_background();
  ASSERT_EQ(dialogs.lines().size(), 1u);
  EXPECT_TRUE(dialogs.lines()[0].starts_with("warning|Kelmora|" + warning)) << dialogs.lines()[0];
  app->refresh();
  app->wait_for_background();
  EXPECT_EQ(dialogs.lines().size(), 1u);
}

// Each quota threshold gets one notice box a month, across program starts; a refresh nobody asked for
// says it in the status line and leaves the box to the next refresh the user asks for.
TEST_F(LiveRefreshTest, QuotaCardStatusLineAndOneNoticePerThresholdAndMonth) {
  testing::write_bytes(log, MANUAL_HEADER + manual_row(0, "Alpha") + manual_row(1, "Alpha"));
  AppServices s = default_services();
  s.start_timers = false;
  s.live_refresh = {.quiet_ms = 50, .max_wait_ms = 200, .min_gap_ms = 0, .missing_folder_poll_ms = 50};
  s.now = [] { return kelmora::testing::utc_seconds(2026, 8, 15, 12); };
  s.quota_settings_file = dir / "Azure" / "settings.json";
  s.quota_alert_file = dir / "quota-alerts.json";
  // Stands for a program start: each call builds a new window on the same `s`, so the settings
  // file, the alert file and the journal carry over, and only what was stored on disk can prevent
  // a second box.
  const auto start = [&] {
    auto app = std::make_unique<KelmoraApp>(dir / "journal", signing, "id", s, &dialogs);
    app->show();
    app->wait_for_background();
    return app;
  };
  EXPECT_EQ(start()->card_value("quota"), "2");  // without a plan only the count

  // Two signatures of four are 50 %. The start before this had no plan, so it had no threshold to
  // reach and gave no box.
  azure::save_quota_plan(azure::custom_plan(4), s.quota_settings_file);
  auto app = start();
  EXPECT_EQ(app->card_value("quota"), "50 %");
  EXPECT_THAT(app->status_text().toStdString(),
              HasSubstr(" · Kontingent: 50 % erreicht · 2 von 4 Signaturen"));
  ASSERT_EQ(dialogs.of_kind("info").size(), 1u);
  EXPECT_THAT(dialogs.of_kind("info")[0].text.toStdString(),
              HasSubstr("Im Abrechnungsmonat 2026-08 sind 50 % des Kontingents erreicht."));
  app->refresh();
  app->wait_for_background();
  // The new window is built before the old one is destroyed, so the two overlap for a moment.
  // Neither the repeated refresh nor the new start may add a box for the same threshold in the
  // same month.
  app = start();
  EXPECT_EQ(dialogs.of_kind("info").size(), 1u);

  // Brings the use to four of four. Card and status line follow the live refresh at once, while
  // the number of boxes stays at 1 until refresh() is called.
  append(log, manual_row(2, "Alpha") + manual_row(3, "Alpha"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return app->records().size() == 4u; }, 10000))
      << app->status_text().toStdString();
  EXPECT_EQ(app->card_value("quota"), "100 %");
  EXPECT_THAT(app->status_text().toStdString(), HasSubstr("Kontingent: 100 % erreicht"));
  EXPECT_EQ(dialogs.of_kind("info").size(), 1u);
  app->refresh();
  app->wait_for_background();
  ASSERT_EQ(dialogs.of_kind("info").size(), 2u);
  EXPECT_THAT(dialogs.of_kind("info")[1].text.toStdString(), HasSubstr("100 % des Kontingents erreicht."));
}

// A plan chosen in the Azure dialog reaches the card and the statistics window's line at once.
TEST_F(LiveRefreshTest, APlanSavedInTheAzureDialogMeasuresAnew) {
  testing::write_bytes(log, MANUAL_HEADER + manual_row(0, "Alpha") + manual_row(1, "Alpha"));
  AppServices s = default_services();
  s.start_timers = false;
  s.live_refresh = {.quiet_ms = -1};
  s.now = [] { return kelmora::testing::utc_seconds(2026, 8, 15, 12); };
  s.quota_settings_file = dir / "Azure" / "settings.json";
  s.quota_alert_file = dir / "quota-alerts.json";
  KelmoraApp app(dir / "journal", signing, "id", s, &dialogs);
  app.wait_for_background();
  app.show();
  app.open_statistics();
  ASSERT_NE(app.statistics_window(), nullptr);
  EXPECT_EQ(app.card_value("quota"), "2");
  EXPECT_THAT(app.statistics_window()->quota_line()->text().toStdString(), HasSubstr("Kein Tarif gewählt"));

  bool chosen = false;
  // show_azure_configuration() returns only after the dialog has closed, so the steps are queued
  // beforehand and run inside the dialog's own event loop. A failed assertion in the lambda leaves
  // only the lambda; the check of `chosen` afterwards is what ends the test.
  QTimer::singleShot(0, [&] {
    auto* dialog = qobject_cast<AzureConfigDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    // Entry 3 is the plan with a number of one's own, as the stored plan confirms below. The
    // number field counts only together with it.
    dialog->plan_field()->setCurrentIndex(3);
    dialog->custom_quota_field()->setText(QStringLiteral("8"));
    dialog->save();
    chosen = true;
  });
  app.show_azure_configuration();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(azure::load_quota_plan(s.quota_settings_file), azure::custom_plan(8));
  // Two signatures of eight. No refresh lies between saving and this check, so the window must
  // have measured again by itself when the dialog closed.
  EXPECT_EQ(app.card_value("quota"), "25 %");
  EXPECT_THAT(app.statistics_window()->quota_line()->text().toStdString(),
              HasSubstr("Kontingent: 8 (Eigenes Kontingent) · verbraucht: 25 %"));
}

}  // namespace
}  // namespace kelmora::app

// ---- work on the work thread ----------------------------------------------------------------

namespace kelmora::app {
namespace {

// Lets the work thread wait at a point until the test lets it through, and tells the test that it got
// there. No clock: each side waits for the other's step.
class Gate {
 public:
  // Holds back only those who arrive from now on. Nobody needs waking, since closing fulfils no
  // one's condition.
  void close() {
    const std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // On the work thread: counts the arrival and waits while the gate is closed.
  void pass() {
    // The arrival is announced before the wait, also when the gate is open. The test can thus
    // learn that the work has reached this point and change shared data while it is held here; the
    // mutex makes those changes visible to the work thread.
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  // On the work thread: counts the arrival and waits until `stop` is requested.
  void wait_for_stop(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    // The condition is never true, so only the stop request ends the wait. Passing the token to
    // wait() lets the request itself wake the thread, also when it was made just before the wait
    // began. `stops_` is raised afterwards, under the lock that wait() has taken again.
    changed_.wait(lock, stop, [] { return false; });
    ++stops_;
  }
  // The count is never set back, so tests pass the total since the gate was made: a second job is
  // awaited with 2. The call blocks without running the event loop and has no time limit, so use
  // it only for work that gets to the gate without help from the calling thread.
  void wait_arrived(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return arrived_ >= count; });
  }
  int arrived() {
    const std::lock_guard lock(mutex_);
    return arrived_;
  }
  // Takes no lock of its own, because stops() does and the mutex cannot be locked twice by one
  // thread.
  bool stopped() { return stops() > 0; }
  int stops() {
    const std::lock_guard lock(mutex_);
    return stops_;
  }

 private:
  std::mutex mutex_;
  // The _any variant is needed for the wait that takes a stop token; std::condition_variable has
  // none.
  std::condition_variable_any changed_;
  bool open_ = true;
  int arrived_ = 0;
  int stops_ = 0;
};

// Not built on the window fixture, so it chooses the platform and makes the application object
// itself; results can be handed back only where a Qt event loop exists.
TEST(BackgroundWorkTest, HandsResultsAndFailuresBackOnTheOwnersThreadAndNothingOnceCancelledOrGone) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  kelmora::testing::themed_application();
  const auto here = std::this_thread::get_id();
  std::vector<std::string> events;
  std::thread::id job_thread;
  BackgroundWork work("test-work");
  work.set_settled([&] { events.push_back("settled"); });
  // Gives an empty text on the owner's thread, so a callback on the wrong thread shows up directly
  // in the compared list of events.
  const auto on_this_thread = [&] { return std::this_thread::get_id() == here ? "" : " (other thread)"; };
  work.start(
      [&](std::stop_token, Progress& progress) {
        job_thread = std::this_thread::get_id();
        progress.set(1, 4);
        return 42;
      },
      [&](int value) { events.push_back("done " + std::to_string(value) + on_this_thread()); },
      [&](const std::exception_ptr&) { events.push_back("failed"); });
  // Started while the first job is still pending, so this also shows that jobs queue up and run in
  // order. The return type has to be spelled out: a lambda that only throws returns void, which
  // would not fit a callback that takes an int.
  work.start(
      [](std::stop_token, Progress&) -> int { throw Error("Platte voll"); },
      [&](int) { events.push_back("done"); },
      [&](const std::exception_ptr& e) { events.push_back("failed " + failure_text(e) + on_this_thread()); });
  EXPECT_TRUE(work.busy());
  work.wait();
  EXPECT_FALSE(work.busy());
  // Each job ends with "settled", after its result or its failure, and the second begins its
  // report only when the first is through.
  EXPECT_EQ(events, (std::vector<std::string>{"done 42", "settled", "failed Platte voll", "settled"}));
  EXPECT_NE(job_thread, here);
  // The first job had reported 1 of 4. That value must not live on into the next job, or a bar
  // would start at a quarter.
  EXPECT_EQ(work.progress().permille(), -1) << "the last job reported nothing";

  // Cancelled: the job sees its stop, and neither its result nor a failure arrives.
  Gate gate;
  events.clear();
  work.start(
      [&](std::stop_token stop, Progress&) {
        gate.wait_for_stop(stop);
        return 1;
      },
      [&](int) { events.push_back("done"); }, [&](const std::exception_ptr&) { events.push_back("failed"); });
  // The job must be running before it is cancelled. One cancelled while still queued might never
  // start, and the check for its stop would then say nothing.
  gate.wait_arrived(1);
  work.cancel();
  work.wait();
  EXPECT_TRUE(gate.stopped());
  // The job did return a value after its stop, but the value is dropped. "settled" still comes, so
  // an owner can rely on it to free its commands.
  EXPECT_EQ(events, std::vector<std::string>{"settled"});

  // Destroyed while a job runs: the job is asked to stop and waited for; nothing arrives afterwards.
  Gate second;
  bool delivered = false;
  auto doomed = std::make_unique<BackgroundWork>("test-doomed");
  doomed->start(
      [&](std::stop_token stop, Progress&) {
        second.wait_for_stop(stop);
        return 2;
      },
      [&](int) { delivered = true; }, [&](const std::exception_ptr&) { delivered = true; });
  second.wait_arrived(1);
  // The destructor has to ask the job to stop and wait for it, because the job uses objects of
  // this scope. Running the event loop afterwards would deliver a result that was still on its way
  // to the deleted owner.
  doomed.reset();
  QApplication::processEvents();
  EXPECT_TRUE(second.stopped());
  EXPECT_FALSE(delivered);
}

// Adds two points at which the work thread can be held, so the tests see the window in the middle
// of its work without relying on time. The gates belong to the fixture and outlive the windows,
// whose work may still be waiting at them when they are destroyed.
class WorkTest : public MainWindowTest {
 protected:
  // A synchronisation that passes the gate (open unless a test closes it), counted.
  AppServices gated_services() {
    AppServices s = services();
    // The gate is passed before the records are copied, so a change to `records` made while the
    // gate is closed is part of the refresh that waits there.
    s.sync_journal = [this, sync = s.sync_journal](const fs::path& w, const fs::path& r) {
      gate.pass();
      return sync(w, r);
    };
    // Hashes nothing: it waits until it is told to stop and then ends as a cancelled hash does. A
    // test that starts one has to cancel it or close the window; wait_for_background() alone would
    // not return.
    s.verify_file = [this](const fs::path&, const DigestIndex&, std::stop_token stop) -> FileVerification {
      hash_gate.wait_for_stop(stop);
      throw Cancelled();
    };
    return s;
  }
  // Waits for the first refresh, so the gate has to be open here. A test that starts with a closed
  // gate builds the window itself.
  std::unique_ptr<KelmoraApp> open_gated() {
    auto app = std::make_unique<KelmoraApp>(dir.path() / "journal", dir.path() / "signing", "id",
                                            gated_services(), &dialogs);
    app->wait_for_background();
    return app;
  }
  // Looks for a button of that name first and then for a menu entry. An unknown name counts as
  // disabled, so a list of names should be checked in the enabled state too, as the tests here do.
  static bool enabled(const KelmoraApp& app, const char* name) {
    if (auto* button = app.findChild<QPushButton*>(QString::fromLatin1(name))) return button->isEnabled();
    auto* action = app.findChild<QAction*>(QString::fromLatin1(name));
    return action && action->isEnabled();
  }
  Gate gate;
  Gate hash_gate;
};

// Refreshes asked for while one runs give exactly one more after it; meanwhile the commands that would
// start work are disabled, and filters, search and sorting keep working on the records on screen.
TEST_F(WorkTest, RefreshesAskedForDuringOneCoalesceAndConflictingCommandsWait) {
  // The window opens before the journal is read, and takes a search meanwhile.
  gate.close();
  auto app = std::make_unique<KelmoraApp>(dir.path() / "journal", dir.path() / "signing", "id",
                                          gated_services(), &dialogs);
  // The first refresh is now held before it has read anything. That the window can be typed into
  // at this point shows that its constructor did not wait for the journal.
  gate.wait_arrived(1);
  QTest::keyClicks(app->search_field(), "alp");
  EXPECT_EQ(app->table_model()->rowCount(), 1);  // the placeholder of the empty journal
  gate.open();
  app->wait_for_background();
  ASSERT_EQ(gate.arrived(), 1);
  // The search typed before the records came is applied to them: "alp" matches r2 and r4.
  EXPECT_EQ(app->filtered_count(), 2u);
  app->search_field()->clear();
  const std::vector<const char*> commands = {
      "button_refresh",      "button_local_site", "button_export_csv",   "action_export_json",
      "action_verify_files", "action_help",       "action_check_release"};
  for (const char* name : commands) EXPECT_TRUE(enabled(*app, name)) << name;

  gate.close();
  app->refresh();
  gate.wait_arrived(2);
  EXPECT_TRUE(app->working());
  for (const char* name : commands) EXPECT_FALSE(enabled(*app, name)) << name;
  app->search_field()->setText("alpha");
  EXPECT_EQ(app->filtered_count(), 2u);
  app->sort_by(Field::ArtifactName);
  EXPECT_EQ(column(*app, 2), (std::vector<std::string>{"a1.exe", "a2.exe"}));
  // Asked for three times, and a website on top: one refresh more, then the website.
  records.pop_back();
  // The refresh held at the gate cannot cover what was asked for after it began, so one more must
  // follow, but one serves all three requests. The website is queued behind it.
  for (int i = 0; i < 3; ++i) app->refresh();
  app->open_site();
  EXPECT_EQ(site_records, 0u);
  gate.open();
  app->wait_for_background();
  // Construction, the refresh that was held, and a single one for the three requests.
  EXPECT_EQ(gate.arrived(), 3);
  EXPECT_EQ(app->records().size(), 3u);
  EXPECT_EQ(site_records, 3u) << "the website waited for the refresh asked for before it";
  EXPECT_FALSE(app->working());
  for (const char* name : commands) EXPECT_TRUE(enabled(*app, name)) << name;
  EXPECT_EQ(app->search_field()->text(), "alpha");
  // r4 with a2.exe was taken out while the refresh was held. Search and sorting chosen during the
  // work are still in force on the new records.
  EXPECT_EQ(column(*app, 2), (std::vector<std::string>{"a1.exe"}));
}

// A hash of a big file: the progress bar comes with a cancel button; cancelling shows no answer, and
// the window is as before.
TEST_F(WorkTest, ACancelledHashLeavesNoResult) {
  testing::write_bytes(dir / "big.iso", "stand-in");
  auto app = open_gated();
  app->show();
  app->verify_files({dir / "big.iso"});
  hash_gate.wait_arrived(1);
  EXPECT_FALSE(enabled(*app, "action_verify_files"));
  auto* cancel = app->findChild<QPushButton*>("button_cancel_work");
  ASSERT_NE(cancel, nullptr);
  // Waited for, not checked at once, since bar and button may appear only after the work has
  // lasted a while.
  ASSERT_TRUE(QTest::qWaitFor([&] { return cancel->isVisible(); }, 10000));
  EXPECT_TRUE(app->work_progress()->isVisible());
  cancel->click();
  app->wait_for_background();
  EXPECT_TRUE(hash_gate.stopped());
  EXPECT_EQ(app->findChild<QDialog*>("verify"), nullptr);
  // A cancelled check is no failure: it gives a short status text and neither an error box nor an
  // answer window.
  EXPECT_EQ(app->status_text(), "Prüfung abgebrochen");
  EXPECT_FALSE(cancel->isVisible());
  EXPECT_FALSE(app->work_progress()->isVisible());
  EXPECT_TRUE(enabled(*app, "action_verify_files"));
  EXPECT_TRUE(dialogs.lines().empty());
}

// A release check shows how many files it examined; cancelling it shows no answer and frees the commands.
TEST_F(WorkTest, AReleaseCheckCountsItsFilesAndStopsWhenCancelled) {
  std::atomic<bool> stopped{false};
  AppServices s = gated_services();
  // Reports one of three files, counts its arrival at the open gate and then runs until it is
  // asked to stop. Cancelling ends here with a report marked as cancelled instead of an exception,
  // so the window has to recognise both ways. The report is otherwise empty and must not be shown.
  s.check_release = [&](const std::vector<fs::path>&, const DigestIndex&, const tools::ReleaseOptions& o) {
    o.progress(1, 3);
    hash_gate.pass();
    while (!o.examine.stop()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stopped = true;
    tools::ReleaseReport report;
    report.cancelled = true;
    return report;
  };
  auto app = std::make_unique<KelmoraApp>(dir.path() / "journal", dir.path() / "signing", "id", s, &dialogs);
  app->wait_for_background();
  app->show();
  app->check_release_folders({dir.path()});
  // The progress was set before the arrival was counted, so the text of the bar can be relied on
  // from here on.
  hash_gate.wait_arrived(1);
  for (const char* name : {"action_check_release", "action_verify_files", "button_refresh"})
    EXPECT_FALSE(enabled(*app, name)) << name;
  auto* cancel = app->findChild<QPushButton*>("button_cancel_work");
  ASSERT_NE(cancel, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return cancel->isVisible(); }, 10000));
  EXPECT_TRUE(app->work_progress()->isVisible());
  EXPECT_TRUE(app->work_progress()->isTextVisible());
  EXPECT_EQ(app->work_progress()->text(), "1 von 3 Dateien");
  cancel->click();
  app->wait_for_background();
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(app->findChild<QDialog*>("release_check"), nullptr);
  EXPECT_EQ(app->status_text(), "Prüfung abgebrochen");
  EXPECT_FALSE(app->work_progress()->isVisible());
  // The count belongs to the release check alone. Left visible, it would still stand on the bar
  // when the next piece of work without a count shows it.
  EXPECT_FALSE(app->work_progress()->isTextVisible());
  for (const char* name : {"action_check_release", "action_verify_files", "button_refresh"})
    EXPECT_TRUE(enabled(*app, name)) << name;
  EXPECT_TRUE(dialogs.lines().empty());
}

// Closing the window while work runs stops it, shows nothing of it and starts nothing asked for after
// it; destroying the window while work runs waits for the work.
TEST_F(WorkTest, ClosingOrDestroyingTheWindowWhileWorkRunsCancelsIt) {
  testing::write_bytes(dir / "big.iso", "stand-in");
  auto app = open_gated();
  app->show();
  app->verify_files({dir / "big.iso"});
  hash_gate.wait_arrived(1);
  app->refresh();  // due after the hash
  app->close();
  app->wait_for_background();
  EXPECT_TRUE(hash_gate.stopped());
  EXPECT_EQ(app->findChild<QDialog*>("verify"), nullptr);
  // Only the refresh at construction has passed the gate. The one asked for during the hash was
  // dropped together with the window.
  EXPECT_EQ(gate.arrived(), 1) << "no refresh after closing";

  auto second = open_gated();
  second->verify_files({dir / "big.iso"});
  // The first window's hash has already counted once at this gate, so the second one is arrival
  // number 2.
  hash_gate.wait_arrived(2);
  // Destroys the window without closing it first. The destructor has to stop the hash and wait for
  // its end; if it did not ask for the stop, this line would never return, because the scripted
  // hash ends in no other way.
  second.reset();
  QApplication::processEvents();
  EXPECT_EQ(hash_gate.stops(), 2);
}

}  // namespace
}  // namespace kelmora::app
