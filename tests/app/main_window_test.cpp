// The main window on the offscreen platform: refresh, cards, filters, sorting by heading, details,
// copy, the error box of a failing refresh, and every command with its dialogs scripted.
#include <gtest/gtest.h>

#include <QApplication>

#include "app/themed_application.hpp"
#include <QComboBox>
#include <QDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <deque>
#include <fstream>

#include "app/charts/statistics_window.hpp"
#include "app/main/journal_table_model.hpp"
#include "app/main/kelmora_app.hpp"
#include "app/main/main_texts.hpp"
#include "app/main/window_dialogs.hpp"
#include "app/ui/theme.hpp"
#include "core/error.hpp"
#include "journal/journal_test_util.hpp"
#include "journal/sync.hpp"
#include "support/test_support.hpp"

namespace kelmora::app {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

struct ScriptedDialogs : WindowDialogs {
  std::vector<std::string> log;
  std::deque<QString> save_answers;
  std::vector<SaveDialogRequest> save_requests;
  QString clipboard;
  std::vector<std::string> opened;
  bool fail_open = false;

  void information(QWidget*, const QString& title, const QString& text) override {
    log.push_back("info|" + title.toStdString() + "|" + text.toStdString());
  }
  void error(QWidget*, const QString& title, const QString& text) override {
    log.push_back("error|" + title.toStdString() + "|" + text.toStdString());
  }
  bool ask_yes_no(QWidget*, const QString& title, const QString&) override {
    log.push_back("ask|" + title.toStdString());
    return false;
  }
  QString save_file_name(QWidget*, const SaveDialogRequest& request) override {
    save_requests.push_back(request);
    if (save_answers.empty()) return {};
    QString answer = save_answers.front();
    save_answers.pop_front();
    return answer;
  }
  void set_clipboard_text(const QString& text) override { clipboard = text; }
  void open_url(const QString& url) override {
    if (fail_open) throw Error("kein Browser");
    opened.push_back(url.toStdString());
  }
  void open_folder(const fs::path& folder) override { opened.push_back("folder:" + folder.string()); }
};

JournalRecord make(std::string id, std::string stamp, std::string program, std::string file = "a.exe") {
  JournalRecord r(RecordOrigin::Manual);
  r.set(Field::RecordId, std::move(id));
  r.set(Field::Month, stamp.substr(0, 7));
  r.set(Field::TimestampLocal, std::move(stamp));
  r.set(Field::Program, std::move(program));
  r.set(Field::ArtifactName, std::move(file));
  r.set(Field::Status, "Valid");
  return r;
}

class MainWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Chosen here as well, so the test also runs outside CTest.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static TempDir profile;
    qputenv("HOME", QByteArray::fromStdString((profile.path() / "home").string()));
    qputenv("LOCALAPPDATA", QByteArray::fromStdString((profile.path() / "localappdata").string()));
    kelmora::testing::themed_application();
  }

  // Services whose synchronisation returns `records` (a refresh reads them again every time).
  AppServices services() {
    AppServices s = default_services();
    s.start_timers = false;
    s.now = [this] { return now; };
    s.sync_journal = [this](const fs::path&, const fs::path&) {
      if (sync_error) throw Error(*sync_error);
      return records;
    };
    s.detect_wrapper_status = [this](const fs::path&, const RecordList&) {
      if (status_error) throw Error(*status_error);
      return status;
    };
    s.build_site = [this](const fs::path& workspace, const RecordList& r, const fs::path&) {
      if (site_error) throw Error(*site_error);
      site_records = r.size();
      fs::create_directories(workspace / "website-local");
      return workspace / "website-local" / "index.html";
    };
    return s;
  }
  std::unique_ptr<KelmoraApp> open() {
    return std::make_unique<KelmoraApp>(dir.path() / "journal", dir.path() / "signing", "id", services(), &dialogs);
  }
  static std::vector<std::string> column(const KelmoraApp& app, int col) {
    std::vector<std::string> out;
    auto* model = app.table_model();
    for (int r = 0; r < model->rowCount(); ++r) out.push_back(model->row_texts(r)[static_cast<std::size_t>(col)]);
    return out;
  }

  TempDir dir;
  ScriptedDialogs dialogs;
  RecordList records = {make("r1", "2026-08-03T10:00:00+02:00", "Zeta", "z.exe"),
                        make("r2", "2026-08-02T09:00:00+02:00", "alpha", "a1.exe"),
                        make("r3", "2026-07-30T08:00:00+02:00", "Beta", "b.exe"),
                        make("r4", "2026-07-01T08:00:00+02:00", "alpha", "a2.exe")};
  // The window's clock: mid-August 2026, so the cards count August as this month and July as the last.
  timeutil::Seconds now = kelmora::testing::utc_seconds(2026, 8, 15, 12);
  wrapper::CaptureStatus status = initial_capture_status();
  std::optional<std::string> sync_error;
  std::optional<std::string> site_error;
  std::optional<std::string> status_error;
  std::size_t site_records = 0;
};

TEST_F(MainWindowTest, BuildsTheWindowAndShowsTheJournal) {
  status.message_de = "Wrapper aktiv.";
  auto app = open();
  EXPECT_EQ(app->windowTitle(), "Kelmora");
  EXPECT_EQ(app->size(), QSize(1220, 760));
  EXPECT_EQ(app->minimumSize(), QSize(930, 600));
  EXPECT_EQ(app->card_value("total"), "4");
  EXPECT_EQ(app->card_value("current"), "2");
  EXPECT_EQ(app->card_value("previous"), "2");
  EXPECT_EQ(app->card_value("average").toStdString(), calculate_stats(records, now).average_completed_months.text());
  EXPECT_EQ(app->table_model()->rowCount(), 4);
  EXPECT_EQ(column(*app, 0).front(), "2026-08-03 10:00:00");
  const std::string journal = (dir.path() / "journal" / "kelmora.csv").string();
  EXPECT_EQ(app->status_text().toStdString(), "Aktualisiert · 4 Einträge · " + journal);
  EXPECT_EQ(app->coverage_text().toStdString().substr(0, 16), "Wrapper aktiv.  ");
  QStringList months;
  for (int i = 0; i < app->month_box()->count(); ++i) months << app->month_box()->itemText(i);
  EXPECT_EQ(months, (QStringList{"Alle", "2026-08", "2026-07"}));
  EXPECT_EQ(app->program_box()->itemText(1), "alpha");

  auto* header = app->tree()->horizontalHeader();
  QStringList headings;
  for (int i = 0; i < header->count(); ++i)
    headings << app->table_model()->headerData(i, Qt::Horizontal, Qt::DisplayRole).toString();
  EXPECT_EQ(headings, (QStringList{"Datum und Uhrzeit", "Programm", "Datei", "Erfassung", "Status", "Quelle",
                                   "Qualität"}));
  EXPECT_EQ(app->tree()->verticalHeader()->defaultSectionSize(), 25);
  EXPECT_EQ(header->minimumSectionSize(), 70);

  // Menus and buttons in their order, every button with a hover tip.
  const auto menus = app->menuBar()->actions();
  ASSERT_EQ(menus.size(), 2);
  EXPECT_EQ(menus[0]->text(), "Datei");
  QStringList file_entries, help_entries;
  for (auto* a : menus[0]->menu()->actions()) file_entries << (a->isSeparator() ? "-" : a->text());
  for (auto* a : menus[1]->menu()->actions()) help_entries << a->text();
  EXPECT_EQ(file_entries, (QStringList{"CSV exportieren", "TXT exportieren", "JSON exportieren", "XML exportieren",
                                       "ODS exportieren", "XLS exportieren", "-", "Beenden"}));
  EXPECT_EQ(help_entries, (QStringList{"Hilfe", "Auf Updates prüfen", "Azure-Konfiguration",
                                       "Wrapper-Unterstützung", "Info"}));
  QStringList buttons;
  for (auto* b : app->findChildren<QPushButton*>()) buttons << b->text();
  EXPECT_EQ(buttons, (QStringList{"Aktualisieren", "Lokale Webseite", "Statistikgrafiken", "Wrapper-Unterstützung",
                                  "CSV exportieren", "TXT exportieren", "Signaturordner öffnen"}));
  auto* refresh_button = app->findChild<QPushButton*>("Aktualisieren");
  ASSERT_NE(refresh_button, nullptr);
  app->show();
  QEvent enter(QEvent::Enter);
  QApplication::sendEvent(refresh_button, &enter);
  QLabel* tip = nullptr;
  for (auto* w : QApplication::topLevelWidgets())
    if (auto* l = qobject_cast<QLabel*>(w); l && l->isVisible() && l->objectName() == "KelmoraTooltip") tip = l;
  ASSERT_NE(tip, nullptr);
  EXPECT_EQ(tip->text(), "Liest die zentralen Signaturprotokolle neu ein.");
  EXPECT_EQ(tip->pos(), refresh_button->mapToGlobal(QPoint(0, refresh_button->height())) + QPoint(12, 6));
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(refresh_button, &leave);
  EXPECT_FALSE(tip->isVisible());
}

TEST_F(MainWindowTest, FiltersSearchAndFallbackAfterRefresh) {
  auto app = open();
  app->month_box()->setCurrentText("2026-07");
  app->apply_filters();
  EXPECT_EQ(column(*app, 2), (std::vector<std::string>{"b.exe", "a2.exe"}));
  EXPECT_EQ(app->status_text(), "2 von 4 Einträgen angezeigt");
  QTest::keyClicks(app->search_field(), "ALPHA");  // every keystroke filters
  EXPECT_EQ(column(*app, 2), (std::vector<std::string>{"a2.exe"}));
  QTest::keyClicks(app->search_field(), "x");
  EXPECT_EQ(app->table_model()->rowCount(), 0);
  EXPECT_EQ(app->status_text(), "0 von 4 Einträgen angezeigt");
  app->search_field()->clear();
  // The chosen month disappears: the filter falls back to "Alle"; the search text survives a refresh.
  app->search_field()->setText("a");
  records.erase(records.begin() + 2, records.end());
  app->refresh();
  EXPECT_EQ(app->month_box()->currentText(), "Alle");
  EXPECT_EQ(app->filter_state().month, "Alle");
  EXPECT_EQ(app->search_field()->text(), "a");
  EXPECT_EQ(app->table_model()->rowCount(), 2);
}

TEST_F(MainWindowTest, HeadingClicksSort) {
  auto app = open();
  auto* header = app->tree()->horizontalHeader();
  emit header->sectionClicked(1);
  EXPECT_EQ(column(*app, 1), (std::vector<std::string>{"alpha", "alpha", "Beta", "Zeta"}));
  EXPECT_EQ(column(*app, 2)[0], "a1.exe");  // equal keys keep journal order
  emit header->sectionClicked(1);
  EXPECT_EQ(column(*app, 1), (std::vector<std::string>{"Zeta", "Beta", "alpha", "alpha"}));
  EXPECT_EQ(column(*app, 2)[2], "a1.exe");
  emit header->sectionClicked(0);
  EXPECT_TRUE(app->sort_state().reverse);
  EXPECT_EQ(column(*app, 2), (std::vector<std::string>{"z.exe", "a1.exe", "b.exe", "a2.exe"}));
}

TEST_F(MainWindowTest, DetailsAndCopy) {
  auto app = open();
  // Ctrl+C without a selection copies every filtered record with a header line.
  QTest::keyClick(app->tree(), Qt::Key_C, Qt::ControlModifier);
  EXPECT_TRUE(dialogs.clipboard.startsWith("RecordId\tTimestampLocal\t"));
  EXPECT_EQ(dialogs.clipboard.count('\n'), 4);
  EXPECT_EQ(app->status_text(), "4 Eintrag/Einträge kopiert");

  app->show_details();  // nothing selected: nothing happens
  EXPECT_TRUE(dialogs.log.empty());
  app->tree()->selectRow(2);
  ASSERT_TRUE(app->selected_record());
  EXPECT_EQ((*app->selected_record())[Field::RecordId], "r3");
  emit app->tree()->doubleClicked(app->table_model()->index(2, 0));
  ASSERT_EQ(dialogs.log.size(), 1u);
  EXPECT_EQ(dialogs.log[0].substr(0, 34), "info|Signaturdetails|RecordId: r3\n");
  QTest::keyClick(app->tree(), Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(dialogs.clipboard.count('\n'), 1);
  EXPECT_EQ(app->status_text(), "1 Eintrag/Einträge kopiert");
  // The selection does not survive a filter run.
  app->apply_filters();
  EXPECT_FALSE(app->selected_record());
}

TEST_F(MainWindowTest, CardsFollowTheInjectedClock) {
  auto app = open();
  EXPECT_EQ(app->card_value("current"), "2");
  now = kelmora::testing::utc_seconds(2026, 9, 10, 12);  // a month later: August is last month
  app->refresh();
  EXPECT_EQ(app->card_value("current"), "0");
  EXPECT_EQ(app->card_value("previous"), "2");
  EXPECT_EQ(app->card_value("average").toStdString(), calculate_stats(records, now).average_completed_months.text());
  EXPECT_EQ(app->card_value("total"), "4");
}

TEST_F(MainWindowTest, EmptyJournalShowsThePlaceholder) {
  records.clear();
  auto app = open();
  EXPECT_EQ(app->table_model()->rowCount(), 1);
  EXPECT_EQ(app->table_model()->row_texts(0)[1], "Kein Wrapper verwendet");
  EXPECT_EQ(app->table_model()->row_texts(0)[6], "Wrapper einrichten");
  EXPECT_EQ(app->card_value("average"), "0.0");
  EXPECT_EQ(app->card_value("current"), "0");
  EXPECT_TRUE(app->status_text().startsWith("Aktualisiert · 0 Einträge · "));
  app->apply_filters();
  EXPECT_EQ(app->status_text().toStdString(), std::string(EMPTY_DATA_DE));
  // The placeholder can be selected but is nothing to show or copy.
  app->tree()->selectRow(0);
  EXPECT_FALSE(app->selected_record());
  const QString before = app->status_text();
  app->copy_selected();
  app->show_details();
  EXPECT_TRUE(dialogs.clipboard.isEmpty());
  EXPECT_TRUE(dialogs.log.empty());
  EXPECT_EQ(app->status_text(), before);
}

TEST_F(MainWindowTest, FailingRefreshShowsTheErrorAndKeepsTheView) {
  auto app = open();
  sync_error = "Zugriff verweigert";
  app->refresh();
  ASSERT_EQ(dialogs.log.size(), 1u);
  EXPECT_EQ(dialogs.log[0], "error|Kelmora|Das Kelmora konnte nicht aktualisiert werden:\n\nZugriff verweigert");
  EXPECT_EQ(app->status_text(), "Fehler: Zugriff verweigert");
  EXPECT_EQ(app->table_model()->rowCount(), 4);
  EXPECT_EQ(app->card_value("total"), "4");

  // The synchronisation succeeds and a later step fails: the new records stay and the table shows
  // them, not rows of the list they replaced.
  sync_error.reset();
  status_error = "Zugriff auf den Wrapper verweigert";
  records.pop_back();
  app->refresh();
  EXPECT_EQ(dialogs.log.back(),
            "error|Kelmora|Das Kelmora konnte nicht aktualisiert werden:\n\nZugriff auf den Wrapper verweigert");
  EXPECT_EQ(app->records().size(), 3u);
  EXPECT_EQ(app->table_model()->rowCount(), 3);
  EXPECT_EQ(app->card_value("total"), "4");  // the later steps did not run
}

TEST_F(MainWindowTest, ExportsWriteTheShownRowsOrNothingWhenCancelled) {
  auto app = open();
  app->search_field()->setText("alpha");
  const QString before = app->status_text();
  app->export_csv();  // cancelled
  EXPECT_EQ(app->status_text(), before);
  ASSERT_EQ(dialogs.save_requests.size(), 1u);
  EXPECT_EQ(dialogs.save_requests[0].title, "CSV-Journal exportieren");
  EXPECT_EQ(dialogs.save_requests[0].initial_name, "kelmora.csv");
  EXPECT_EQ(dialogs.save_requests[0].default_suffix, "csv");
  EXPECT_EQ(dialogs.save_requests[0].type_label, "CSV-Datei");
  EXPECT_EQ(dialogs.save_requests[0].type_pattern, "*.csv");

  struct Case {
    std::function<void()> command;
    QString title, label, file, status_prefix;
  };
  const std::vector<Case> cases = {
      {[&] { app->export_csv(); }, "CSV-Journal exportieren", "CSV-Datei", "out.csv", "CSV exportiert: "},
      {[&] { app->export_text(); }, "Textübersicht exportieren", "Textdatei", "out.txt", "TXT exportiert: "},
      {[&] { app->export_structured("json"); }, "JSON-Journal exportieren", "JSON-Datei", "out.json",
       "JSON exportiert: "},
      {[&] { app->export_structured("xml"); }, "XML-Journal exportieren", "XML-Datei", "out.xml", "XML exportiert: "},
      {[&] { app->export_structured("ods"); }, "ODS-Journal exportieren", "OpenDocument-Tabelle", "out.ods",
       "ODS exportiert: "},
      {[&] { app->export_structured("xls"); }, "XLS-Journal exportieren", "Excel-XML-Tabelle", "out.xls",
       "XLS exportiert: "},
  };
  for (const auto& c : cases) {
    const QString target = QString::fromStdString((dir.path() / c.file.toStdString()).string());
    dialogs.save_answers.push_back(target);
    c.command();
    EXPECT_EQ(dialogs.save_requests.back().title, c.title);
    EXPECT_EQ(dialogs.save_requests.back().type_label, c.label);
    EXPECT_EQ(app->status_text(), c.status_prefix + target);
    ASSERT_TRUE(fs::exists(target.toStdString())) << c.file.toStdString();
  }
  const std::string csv = testing::read_bytes(dir.path() / "out.csv");
  EXPECT_NE(csv.find("a1.exe"), std::string::npos);
  EXPECT_NE(csv.find("a2.exe"), std::string::npos);
  EXPECT_EQ(csv.find("z.exe"), std::string::npos);
  EXPECT_LT(csv.find("a1.exe"), csv.find("a2.exe"));
}

TEST_F(MainWindowTest, SiteHelpFoldersAndAbout) {
  auto app = open();
  app->search_field()->setText("Zeta");
  app->open_site();
  ASSERT_EQ(dialogs.opened.size(), 1u);
  EXPECT_EQ(dialogs.opened[0].substr(0, 8), "file:///");
  EXPECT_NE(dialogs.opened[0].find("/website-local/index.html"), std::string::npos);
  EXPECT_EQ(site_records, 4u);  // the site shows every record, whatever the filters
  EXPECT_TRUE(app->status_text().startsWith("Lokale Webseite aktualisiert: "));
  const QString before = app->status_text();
  app->open_help();
  EXPECT_NE(dialogs.opened.back().find("/website-local/hilfe.html"), std::string::npos);
  EXPECT_EQ(app->status_text(), before);

  site_error = "Platte voll";
  app->open_site();
  app->open_help();
  EXPECT_EQ(dialogs.log, (std::vector<std::string>{
                             "error|Kelmora|Die lokale Webseite konnte nicht erzeugt werden:\n\nPlatte voll",
                             "error|Kelmora|Die Hilfe konnte nicht geöffnet werden:\n\nPlatte voll"}));
  EXPECT_EQ(app->status_text(), before);

  // The journal folder is created when missing, then opened.
  fs::remove_all(dir.path() / "journal");
  ASSERT_FALSE(fs::exists(dir.path() / "journal"));
  app->open_workspace();
  EXPECT_TRUE(fs::is_directory(dir.path() / "journal"));
  EXPECT_EQ(dialogs.opened.back(), "folder:" + fs::absolute(dir.path() / "journal").string());

  QWidget* first = app->show_about();
  QWidget* second = app->show_about();
  EXPECT_NE(first, second);
  EXPECT_EQ(first->windowTitle(), "Info · Kelmora");
  EXPECT_FALSE(static_cast<QDialog*>(first)->isModal());
  auto* link = first->findChild<QLabel*>("about_link");
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->text(), "Programmwebseite öffnen");
  QTest::mouseClick(link, Qt::LeftButton);
  EXPECT_EQ(dialogs.opened.back(), update::UPDATE_PAGE_URL);
  first->close();
  second->close();
}

TEST_F(MainWindowTest, StatisticsWindowOpensOnceAndFollowsRefresh) {
  auto app = open();
  app->open_statistics();
  auto* first = app->statistics_window();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->exists());
  app->open_statistics();
  EXPECT_EQ(app->statistics_window(), first);
  records.pop_back();
  app->refresh();
  EXPECT_EQ(app->statistics_window()->records().size(), 3u);
  app->statistics_window()->window()->close();
  QApplication::processEvents();
  if (!app->statistics_window()->exists()) {
    app->open_statistics();
    EXPECT_TRUE(app->statistics_window()->exists());
  }
}

TEST_F(MainWindowTest, RealJournalFromTheDemoFolder) {
  const fs::path signing = dir.path() / "signing";
  fs::create_directories(signing);
  for (const char* name : {"signature-log.csv", "manual-signature-log.csv"})
    fs::copy_file(fs::path(KELMORA_SOURCE_TREE) / "examples" / "demo-signing" / name, signing / name);
  AppServices s = default_services();
  s.start_timers = false;
  KelmoraApp app(dir.path() / "journal", signing, "id", s, &dialogs);
  EXPECT_TRUE(dialogs.log.empty());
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
  s.saved_update_notice = [&] {
    return blocked ? update::UpdateNotice(true, "0.9", "https://example.com/dl", 0, true, true)
                   : update::UpdateNotice(false, "", update::UPDATE_PAGE_URL, 90, false, true);
  };
  KelmoraApp app(dir.path() / "journal", dir.path() / "signing", "id", s, &dialogs);
  app.show();
  QAction* check = nullptr;
  QAction* quit = nullptr;
  for (auto* menu : app.menuBar()->actions())
    for (auto* a : menu->menu()->actions()) {
      if (a->text() == "Auf Updates prüfen") check = a;
      if (a->text() == "Beenden") quit = a;
    }
  ASSERT_TRUE(check && quit);
  check->trigger();
  ASSERT_EQ(dialogs.log.size(), 1u);
  EXPECT_EQ(dialogs.log[0],
            "info|Updateprüfung|Die heutige Updateprüfung wurde bereits ausgeführt. Es ist keine neuere Version "
            "bekannt.");
  // A blocking notice ends the application after its question.
  blocked = true;
  check->trigger();
  EXPECT_EQ(dialogs.log.back(), "ask|Notwendiges Update");
  EXPECT_FALSE(app.isVisible());

  KelmoraApp second(dir.path() / "journal", dir.path() / "signing", "id", services(), &dialogs);
  second.show();
  for (auto* menu : second.menuBar()->actions())
    for (auto* a : menu->menu()->actions())
      if (a->text() == "Beenden") a->trigger();
  EXPECT_FALSE(second.isVisible());
}

}  // namespace
}  // namespace kelmora::app

namespace kelmora::app {
namespace {

TEST_F(MainWindowTest, AFailingCommandLeavesTheWindowUsable) {
  auto app = open();
  const QString before = app->status_text();
  dialogs.save_answers.push_back(QString::fromStdString((dir.path() / "missing" / "folder" / "x.csv").string()));
  auto* button = app->findChild<QPushButton*>("CSV exportieren");
  ASSERT_NE(button, nullptr);
  ::testing::internal::CaptureStderr();
  button->click();  // the export throws; the slot reports it and returns
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Kelmora: Fehler bei CSV exportieren: "), std::string::npos) << err;
  EXPECT_EQ(app->status_text(), before);
  EXPECT_TRUE(dialogs.log.empty());
  app->refresh();  // still usable
  EXPECT_TRUE(app->status_text().startsWith("Aktualisiert"));
}

}  // namespace
}  // namespace kelmora::app
