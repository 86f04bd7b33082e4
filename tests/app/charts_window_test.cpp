// The statistics window and the canvas renderer on the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>

#include <QGraphicsItem>
#include <QGraphicsScene>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>
#include <QWindow>
#include <filesystem>
#include "app/scripted_dialogs.hpp"
#include "app/themed_application.hpp"

#include "app/charts/scene_renderer.hpp"
#include "app/charts/statistics_window.hpp"
#include "app/ui/theme.hpp"
#include "platform/platform.hpp"
#include "support/record_builder.hpp"
#include "support/test_support.hpp"

namespace kelmora::charts {
namespace {

// Opens the real statistics window on Qt's offscreen platform, operates it as a user would and
// reads the results back from the canvases' scenes. The platform variable has to be set before the
// application object exists, so the fixture calls application() in SetUp, ahead of any widget.
// open then builds the window from sample records and a capture status and waits until it is
// exposed. Scripted dialogs stand in for file choosers, message boxes and the browser and record
// what was asked of them. The last test leaves the window out and hands a drawing straight to the
// renderer.
QApplication& application() {
  qputenv("QT_QPA_PLATFORM", "offscreen");  // widget tests never need a display
  return kelmora::testing::themed_application();
}

JournalRecord rec(std::string_view month, std::string_view program) {
  return testing::RecordBuilder().set(Field::Month, month).set(Field::Program, program);
}

// Program p gets p + 1 records, so 3 programs make 1 + 2 + 3 = 6 records and 2 make 3. The cost
// tab tests expect exactly these sums.
RecordList sample_records(int programs = 3) {
  RecordList records;
  for (int p = 0; p < programs; ++p)
    for (int i = 0; i <= p; ++i)
      records.push_back(rec("2026-0" + std::to_string(1 + i % 5), "Programm " + std::to_string(p)));
  return records;
}

wrapper::CaptureStatus status_with(std::string message) {
  wrapper::CaptureStatus s;
  s.state = "missing";
  s.message_de = std::move(message);
  return s;
}

// Ascending order lists the bottom item first, which for items of equal depth is the order in
// which they were added. The pointers last only until the canvas is drawn again.
QList<QGraphicsItem*> items_of(ChartCanvas* canvas) { return canvas->scene()->items(Qt::AscendingOrder); }

// Plain and rich text items are unrelated Qt classes, so both have to be tried. The "|" after each
// text lets a test check a label and its value as neighbours, and keeps "6" from matching the
// start of "60".
QString texts_of(ChartCanvas* canvas) {
  QString out;
  for (QGraphicsItem* item : items_of(canvas)) {
    if (auto* simple = dynamic_cast<QGraphicsSimpleTextItem*>(item)) out += simple->text() + "|";
    if (auto* rich = dynamic_cast<QGraphicsTextItem*>(item)) out += rich->toPlainText() + "|";
  }
  return out;
}

class StatisticsWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { application(); }
  // An ASSERT that fails in here leaves only open; the calling test carries on. Waiting for
  // exposure and then handling pending events lets the layout settle, so the charts have been
  // drawn at their real size before a test looks at them.
  void open(RecordList records, wrapper::CaptureStatus status = status_with("")) {
    window = std::make_unique<StatisticsWindow>(nullptr, std::move(records), std::move(status),
                                                StatisticsContext{&dialogs});
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window->window()));
    QCoreApplication::processEvents();
  }
  // Declared before the window because members are destroyed in reverse order: the window holds a
  // pointer to the dialogs and must go first.
  testing::ScriptedDialogs dialogs;
  std::unique_ptr<StatisticsWindow> window;
  kelmora::testing::TempDir temp;
};

TEST_F(StatisticsWindowTest, BuildsTabsAndDrawsEveryChart) {
  open(sample_records());
  QWidget* w = window->window();
  EXPECT_EQ(w->windowTitle(), QString::fromUtf8("Statistikgrafiken · Kelmora"));
  EXPECT_EQ(w->minimumSize(), QSize(820, 560));
  QTabWidget* tabs = window->notebook();
  ASSERT_EQ(tabs->count(), 4);
  EXPECT_EQ(tabs->tabText(0), "Je Monat");
  EXPECT_EQ(tabs->tabText(1), "Je Programm");
  EXPECT_EQ(tabs->tabText(2), "Monate gestapelt");
  EXPECT_EQ(tabs->tabText(3), "Azure-Kosten");

  ChartCanvas* canvases[] = {window->month_canvas(), window->program_canvas(), window->stacked_canvas(),
                             window->cost_canvas()};
  for (int i = 0; i < 4; ++i) {
    tabs->setCurrentIndex(i);
    EXPECT_EQ(window->current_canvas(), canvases[i]);
    EXPECT_FALSE(items_of(canvases[i]).isEmpty()) << i;
  }
  // Only the program and stacked tabs carry a scroll bar beside their canvas.
  EXPECT_TRUE(tabs->widget(0)->findChildren<QScrollBar*>(Qt::FindDirectChildrenOnly).isEmpty());
  EXPECT_EQ(tabs->widget(1)->findChildren<QScrollBar*>(Qt::FindDirectChildrenOnly).size(), 1);
  EXPECT_EQ(tabs->widget(2)->findChildren<QScrollBar*>(Qt::FindDirectChildrenOnly).size(), 1);
  EXPECT_TRUE(texts_of(window->month_canvas()).contains("Signaturen je Monat|"));
  EXPECT_TRUE(texts_of(window->cost_canvas()).contains("Vorhandene Journalzeilen|6|"));
}

TEST_F(StatisticsWindowTest, EmptyRecordsShowCaptureMessageAndUpdateRedraws) {
  const std::string ready = "Ein lokaler Wrapper ist vorhanden, hat aber noch keine Signaturdaten erfasst.";
  open({}, status_with(ready));
  // Comparing the whole string also proves that the message is the only text on the canvas.
  for (ChartCanvas* c : {window->month_canvas(), window->program_canvas(), window->stacked_canvas()})
    EXPECT_EQ(texts_of(c), QString::fromStdString(ready) + "|");
  // The cost sheet has no empty state: without records it still lists its rows, with a count of 0.
  EXPECT_TRUE(texts_of(window->cost_canvas()).contains("Vorhandene Journalzeilen|0|"));

  window->update(sample_records(2), status_with(ready));
  EXPECT_TRUE(texts_of(window->program_canvas()).contains("Programm 1|"));
  EXPECT_TRUE(texts_of(window->cost_canvas()).contains("Vorhandene Journalzeilen|3|"));
}

TEST_F(StatisticsWindowTest, QuotaLineFollowsTheMeterAndHidesWithoutOne) {
  open(sample_records());
  ASSERT_NE(window->quota_line(), nullptr);
  EXPECT_EQ(window->quota_line()->objectName(), "quota_line");
  // No meter was passed to open, so the label exists but stays hidden.
  EXPECT_FALSE(window->quota_line()->isVisible());

  const auto now = timeutil::read_timestamp("2026-12-10T08:00:00Z", 0).value_or(0);
  const std::vector<timeutil::Seconds> signings(3, now);
  window->update(sample_records(), status_with(""), {},
                 azure::compute_quota_meter(signings, std::nullopt, now));
  // isVisible is true only if the window around the label is shown as well, which open has taken
  // care of.
  EXPECT_TRUE(window->quota_line()->isVisible());
  EXPECT_TRUE(window->quota_line()->text().startsWith(
      "Signaturen im Abrechnungsmonat 2026-12 (UTC): 3 · Kein Tarif"));
  // A share needs a quota to refer to, so no percent sign may appear while no plan is chosen.
  EXPECT_FALSE(window->quota_line()->text().contains(QLatin1Char('%')));
  EXPECT_TRUE(window->quota_line()->text().endsWith(
      QString::fromUtf8(azure::QUOTA_SCOPE_NOTE_DE.data(), azure::QUOTA_SCOPE_NOTE_DE.size())));

  // Three signatures against a quota of 4 give the 75 % expected below.
  window->update(sample_records(), status_with(""), {},
                 azure::compute_quota_meter(signings, azure::custom_plan(4), now));
  EXPECT_TRUE(window->quota_line()->text().contains(
      QString::fromUtf8("Kontingent: 4 (Eigenes Kontingent) · verbraucht: 75 %")));

  // Leaving the meter out must hide a line that was visible before, not keep the old text on
  // screen.
  window->update(sample_records(), status_with(""));
  EXPECT_FALSE(window->quota_line()->isVisible());
}

TEST_F(StatisticsWindowTest, ProgramTabScrollsThroughItsOwnScrollBar) {
  open(sample_records(40));
  window->notebook()->setCurrentIndex(1);
  QCoreApplication::processEvents();
  ChartCanvas* canvas = window->program_canvas();
  // 40 rows of 30 with 70 above and 45 below make 1315, far more than the tab can show at once.
  EXPECT_EQ(canvas->sceneRect().height(), 70 + 30 * 40 + 45);
  auto* bar = window->notebook()->widget(1)->findChild<QScrollBar*>();
  ASSERT_NE(bar, nullptr);
  EXPECT_GT(bar->maximum(), 0);
  bar->setValue(bar->maximum());
  // The bar beside the canvas drives the canvas's own vertical bar, so the two must agree at the
  // far end too.
  EXPECT_EQ(canvas->verticalScrollBar()->value(), bar->maximum());
  EXPECT_EQ(canvas->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  // A canvas narrower than the chart's 800 px cuts it off at the right and never scrolls sideways.
  canvas->resize(500, canvas->height());
  // Qt still keeps a horizontal range although the bar is hidden. Without such a range the next
  // step would prove nothing, because there would be nowhere to scroll.
  ASSERT_GT(canvas->horizontalScrollBar()->maximum(), 0);
  canvas->horizontalScrollBar()->setValue(100);
  EXPECT_EQ(canvas->horizontalScrollBar()->value(), 0);
  EXPECT_EQ(canvas->mapToScene(0, 0).x(), 0);
}

// Drawing again replaces the scene's items, so the pointers show which canvas was redrawn: new
// ones for the resized canvas, the same list for the others. The old month pointer is only
// compared, never followed.
TEST_F(StatisticsWindowTest, SizeChangeRedrawsOnlyThatCanvas) {
  open(sample_records());
  const auto month_before = items_of(window->month_canvas());
  const auto program_before = items_of(window->program_canvas());
  const auto cost_before = items_of(window->cost_canvas());
  window->month_canvas()->resize(window->month_canvas()->width() - 40, window->month_canvas()->height());
  EXPECT_NE(items_of(window->month_canvas()).first(), month_before.first());
  EXPECT_EQ(items_of(window->program_canvas()), program_before);
  EXPECT_EQ(items_of(window->cost_canvas()), cost_before);
}

TEST_F(StatisticsWindowTest, ExportCancelledWritesNothing) {
  open(sample_records());
  // No file was scripted, which the dialogs treat as a cancelled save. Exactly one dialog may
  // appear, so cancelling is not reported as an error.
  window->export_current();
  ASSERT_EQ(dialogs.shown.size(), 1u);
  const auto& box = dialogs.shown[0];
  EXPECT_EQ(box.kind, "save");
  EXPECT_EQ(box.title, "Statistikgrafik speichern");
  EXPECT_EQ(box.default_suffix, "png");
  EXPECT_TRUE(box.initial_name.isEmpty());
  ASSERT_EQ(box.filters.size(), 4);
  EXPECT_EQ(app::filter_text(box.filters[0]), "PNG (*.png)");
  EXPECT_EQ(app::filter_text(box.filters[1]), "JPEG (*.jpg)");
  EXPECT_EQ(app::filter_text(box.filters[2]), "Bitmap (*.bmp)");
  EXPECT_EQ(app::filter_text(box.filters[3]), "SVG (*.svg)");
  EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

TEST_F(StatisticsWindowTest, ExportWritesVisibleChartOrReportsTheSuffix) {
  open(sample_records());
  window->notebook()->setCurrentIndex(3);
  QCoreApplication::processEvents();
  // The capital suffix is deliberate: the format must be recognised whatever the casing.
  const auto png = temp / "kosten.PNG";
  const auto gif = temp / "kosten.gif";
  // One path is handed out per save dialog in this order, so the first export gets the PNG and the
  // second the GIF.
  dialogs.files = {QString::fromStdString(png.string()), QString::fromStdString(gif.string())};
  window->export_current();
  EXPECT_TRUE(dialogs.of_kind("error").empty());
  // Naming the format makes Qt decode the content as PNG, so a file that merely has the right
  // suffix would not pass.
  QImage written(QString::fromStdString(png.string()), "PNG");
  ASSERT_FALSE(written.isNull());
  EXPECT_EQ(written.size(), window->cost_canvas()->size());

  window->export_current();
  const auto errors = dialogs.of_kind("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].title, "Kelmora");
  EXPECT_EQ(errors[0].owner, window->window());
  // The message quotes the rejected suffix, and the check below makes sure that no empty file
  // stays behind.
  EXPECT_EQ(errors[0].text, "Die Grafik konnte nicht gespeichert werden:\n\n'.gif'");
  EXPECT_FALSE(std::filesystem::exists(gif));
}

TEST_F(StatisticsWindowTest, ToolButtonsByNameSaveAndOpenThePricingPage) {
  open(sample_records());
  auto* save = window->window()->findChild<QPushButton*>("button_save_chart");
  auto* copy = window->window()->findChild<QPushButton*>("button_copy_chart");
  auto* prices = window->window()->findChild<QPushButton*>("button_pricing_page");
  ASSERT_TRUE(save && copy && prices);
  EXPECT_EQ(save->text(), "Grafik speichern");
  EXPECT_EQ(copy->text(), "Grafik kopieren");
  EXPECT_EQ(prices->text(), "Azure-Preise");
  save->click();  // cancelled
  prices->click();
  dialogs.openers_fail = true;
  prices->click();  // a browser that cannot be started is logged, not boxed
  const std::string page = "url|https://azure.microsoft.com/en-us/pricing/details/monitor/";
  // The list is complete, so a box after the failed start would show up as an extra line. The
  // failed attempt itself is still recorded.
  EXPECT_EQ(dialogs.lines(), (std::vector<std::string>{"save|Statistikgrafik speichern", page, page}));
}

TEST_F(StatisticsWindowTest, CtrlCCopiesTheSelectedTabAndReportsOffWindows) {
  open(sample_records());
  window->notebook()->setCurrentIndex(3);
  // Key shortcuts reach only an active window, so the test has to wait for activation before it
  // sends Ctrl+C.
  window->window()->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window->window()));
  QTest::keyClick(window->window(), Qt::Key_C, Qt::ControlModifier);
  const auto errors = dialogs.of_kind("error");
  if (platform::is_windows()) {
    EXPECT_TRUE(errors.empty());  // the bitmap went to the clipboard
    return;
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].title, "Kelmora");
  EXPECT_EQ(errors[0].text, QString::fromUtf8("Die Grafik konnte nicht kopiert werden:\n\n"
                                              "Grafikkopieren ist derzeit nur unter Windows verfügbar."));
}

TEST_F(StatisticsWindowTest, ChildOfTheMainWindowWithoutStayingInFrontOfIt) {
  auto main_window = std::make_unique<QWidget>();
  main_window->show();
  // Built by hand because open always passes a null parent.
  window = std::make_unique<StatisticsWindow>(main_window.get(), sample_records(), status_with(""),
                                              StatisticsContext{&dialogs});
  QCoreApplication::processEvents();
  EXPECT_TRUE(window->window()->isWindow());
  EXPECT_EQ(window->window()->parentWidget(), main_window.get());
  // The native window handle is null until the window has been created, and the next line follows
  // it.
  ASSERT_NE(window->window()->windowHandle(), nullptr);
  // With a transient parent the window system would keep the statistics in front of the main
  // window. The widget parent alone is enough to tie the two lifetimes together.
  EXPECT_EQ(window->window()->windowHandle()->transientParent(), nullptr);
  // Qt deletes child widgets with their parent. The StatisticsWindow object in the fixture
  // outlives its widget, so it has to notice the loss and report it through exists.
  main_window.reset();  // the statistics window ends with the main window
  EXPECT_FALSE(window->exists());
}

TEST_F(StatisticsWindowTest, ClosingDestroysTheWindow) {
  open(sample_records());
  EXPECT_TRUE(window->exists());
  window->lift();
  window->window()->close();
  // Closing only schedules the deletion. Deferred deletes are not carried out by ordinary event
  // handling here, so they are requested by name.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(window->exists());
  window->redraw();  // harmless once the window has gone
  window->export_current();
  // An export after closing must return before it asks for a file name.
  EXPECT_TRUE(dialogs.shown.empty());
}

TEST(SceneRenderer, PlacesTextsByAnchorAndRotation) {
  application();
  QGraphicsScene scene;
  Drawing d;
  d.items.emplace_back(TextItem{80, 25, "Titel", Anchor::W, "#f4f8fc", {18, true}});
  d.items.emplace_back(TextItem{238, 80, "Programm", Anchor::E, "#e7f0f7", {9, false}});
  d.items.emplace_back(TextItem{300, 200, "123", Anchor::Center, "#ffffff", {8, true}});
  TextItem rotated{18, 300, "Anzahl", Anchor::Center, "#b5c9db", {10, false}};
  rotated.angle = 90;
  d.items.emplace_back(rotated);
  // The only place to break the line is the space between the two runs of 40 letters, so wrapping
  // at 200 must produce at least two lines.
  TextItem wrapped{48,         82,        std::string(40, 'x') + " " + std::string(40, 'y'),
                   Anchor::NW, "#b9f6d6", {11, true}};
  wrapped.wrap_width = 200;
  d.items.emplace_back(wrapped);
  d.items.emplace_back(RectItem{10, 20, 30, 60, "#4da3df", "#8fd1ff"});
  render_drawing(scene, d, QSizeF(640, 480));

  // The indices below rely on the items coming back in the order in which they were added to the
  // drawing.
  const auto items = scene.items(Qt::AscendingOrder);
  ASSERT_EQ(items.size(), 6);
  // An anchor names the point of the text that lies on x and y. For W that is the middle of the
  // left edge, so left and vertical centre are checked; for E it is the right edge.
  const QRectF title = items[0]->sceneBoundingRect();
  EXPECT_NEAR(title.left(), 80, 0.01);
  EXPECT_NEAR(title.center().y(), 25, 0.01);
  const QRectF name = items[1]->sceneBoundingRect();
  EXPECT_NEAR(name.right(), 238, 0.01);
  EXPECT_NEAR(items[2]->sceneBoundingRect().center().x(), 300, 0.01);
  EXPECT_NEAR(items[2]->sceneBoundingRect().center().y(), 200, 0.01);
  // The scene rectangle already includes the rotation, so a caption turned by 90 degrees is taller
  // than wide while its centre stays where the drawing put it.
  const QRectF caption = items[3]->sceneBoundingRect();
  EXPECT_GT(caption.height(), caption.width());  // reads upwards
  EXPECT_NEAR(caption.center().x(), 18, 0.01);
  EXPECT_NEAR(caption.center().y(), 300, 0.01);
  const QRectF block = items[4]->sceneBoundingRect();
  EXPECT_NEAR(block.topLeft().x(), 48, 0.01);
  EXPECT_NEAR(block.topLeft().y(), 82, 0.01);
  EXPECT_LE(block.width(), 200.01);
  // Two line heights less one pixel for rounding; text that had not been wrapped would be only one
  // line high.
  EXPECT_GT(block.height(), 2 * QFontMetricsF(chart_font({11, true})).height() - 1);
  // Without a scroll region the scene takes the size that was passed in. Once a region is set, as
  // below, it takes precedence over that size.
  EXPECT_EQ(scene.sceneRect(), QRectF(0, 0, 640, 480));

  d.scroll_region = ScrollRegion{1000, 2000};
  render_drawing(scene, d, QSizeF(640, 480));
  EXPECT_EQ(scene.items().size(), 6);  // cleared before drawing again
  EXPECT_EQ(scene.sceneRect(), QRectF(0, 0, 1000, 2000));
}

}  // namespace
}  // namespace kelmora::charts
