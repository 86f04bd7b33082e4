// Screen capture of real windows on a private X server (Xvfb, started by the test itself).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>

#include <sys/wait.h>
#include <unistd.h>
#include <QPalette>
#include <QTabWidget>
#include <QTest>
#include <QWidget>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include "app/scripted_dialogs.hpp"
#include "app/themed_application.hpp"

#include "app/capture/image_files.hpp"
#include "app/capture/widget_capture.hpp"
#include "app/charts/statistics_window.hpp"
#include "app/ui/theme.hpp"
#include "core/error.hpp"
#include "support/matchers.hpp"
#include "support/test_support.hpp"

namespace kelmora::capture {
namespace {

// Xvfb on a free display number for the lifetime of the test program.
class PrivateXServer {
 public:
  PrivateXServer() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~PrivateXServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

QApplication* application() {
  static PrivateXServer server;
  static QApplication* app = []() -> QApplication* {
    if (server.display().empty()) return nullptr;
    setenv("DISPLAY", server.display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    return &kelmora::testing::themed_application();
  }();
  return app;
}

QWidget* coloured_window(QColor colour, QRect geometry, Qt::WindowFlags flags = Qt::Window) {
  auto* w = new QWidget(nullptr, flags);
  w->setAutoFillBackground(true);
  QPalette p = w->palette();
  p.setColor(QPalette::Window, colour);
  w->setPalette(p);
  w->setStyleSheet(QStringLiteral("background: %1;").arg(colour.name()));
  w->setGeometry(geometry);
  w->show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(w));
  return w;
}

int count_colour(const QImage& image, QColor colour) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixelColor(x, y) == colour) ++n;
  return n;
}

// Captures `widget` until `shows` holds for the picture: the X server draws asynchronously. The time
// limit only guards against hanging; the last capture is returned either way, for the assertions.
QImage capture_once(QWidget* widget, const std::function<bool(const QImage&)>& shows) {
  QDeadlineTimer guard(std::chrono::seconds(30));
  QImage shot = capture_widget(widget);
  while (!shows(shot) && !guard.hasExpired()) {
    QTest::qWait(20);
    shot = capture_widget(widget);
  }
  return shot;
}

class ScreenCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (application() == nullptr) GTEST_SKIP() << "Xvfb could not be started";
  }
};

TEST_F(ScreenCapture, GrabsTheWidgetsScreenRectangleIncludingOverlappingWindows) {
  std::unique_ptr<QWidget> base(coloured_window(Qt::red, QRect(100, 120, 300, 200)));
  auto* inner = new QWidget(base.get());
  inner->setGeometry(50, 40, 200, 100);
  inner->setAutoFillBackground(true);
  inner->setStyleSheet(QStringLiteral("background: #00ff00;"));
  inner->show();

  QImage shot =
      capture_once(inner, [](const QImage& i) { return count_colour(i, QColor(0, 255, 0)) == 200 * 100; });
  ASSERT_EQ(shot.size(), QSize(200, 100));
  EXPECT_EQ(shot.format(), QImage::Format_RGB888);
  EXPECT_EQ(count_colour(shot, QColor(0, 255, 0)), 200 * 100);

  // A frameless window over the lower right corner of the inner widget shows in the capture.
  std::unique_ptr<QWidget> cover(
      coloured_window(Qt::blue, QRect(100 + 50 + 150, 120 + 40 + 60, 200, 200),
                      Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint));
  shot = capture_once(inner, [](const QImage& i) { return count_colour(i, QColor(0, 0, 255)) == 50 * 40; });
  EXPECT_EQ(count_colour(shot, QColor(0, 0, 255)), 50 * 40);
  EXPECT_EQ(shot.pixelColor(199, 99), QColor(0, 0, 255));
  EXPECT_EQ(shot.pixelColor(0, 0), QColor(0, 255, 0));

  kelmora::testing::TempDir dir;
  save_widget(inner, dir / "inner.bmp", "t");
  QImage saved(QString::fromStdString((dir / "inner.bmp").string()));
  EXPECT_EQ(saved.convertToFormat(QImage::Format_RGB888), shot);
}

TEST_F(ScreenCapture, UnsupportedSuffixAndCopyOffWindows) {
  std::unique_ptr<QWidget> w(coloured_window(Qt::red, QRect(10, 10, 50, 50)));
  kelmora::testing::TempDir dir;
  EXPECT_THAT([&] { save_widget(w.get(), dir / "chart.gif", "t"); }, ThrowsMessage<Error>(StrEq("'.gif'")));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_THAT([&] { copy_widget(w.get()); },
              ThrowsMessage<Error>(StrEq("Grafikkopieren ist derzeit nur unter Windows verfügbar.")));
}

// Saves each tab of a statistics window with sample data; the images land in the test's scratch folder
// (screenshots/) for a look by eye, and the test checks the colours that must appear.
TEST_F(ScreenCapture, StatisticsWindowTabsAsTheUserSeesThem) {
  RecordList records;
  const char* programs[] = {"Kelmora-Setup.exe", "SignTool Demo", "Straße",       "Backup-Agent", "",
                            "Updater",           "Portal-Client", "Treiberpaket", "Dokumentation"};
  for (int m = 0; m < 8; ++m)
    for (int p = 0; p < 9; ++p)
      for (int i = 0; i < (p * 3 + m * 2) % 11 + (p == 0 ? 6 : 0); ++i) {
        JournalRecord r;
        r.set(Field::Month, "2026-0" + std::to_string(m + 1));
        r.set(Field::Program, programs[p]);
        records.push_back(r);
      }
  wrapper::CaptureStatus status;
  status.message_de = "Lokaler Wrapper erkannt.";
  kelmora::testing::ScriptedDialogs dialogs;
  charts::StatisticsWindow window(nullptr, records, status, {&dialogs});
  window.window()->move(0, 0);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.window()));

  const auto folder =
      std::filesystem::path(std::getenv("KELMORA_TEST_SCRATCH") ? std::getenv("KELMORA_TEST_SCRATCH")
                                                                : "/tmp") /
      "screenshots";
  std::filesystem::create_directories(folder);
  // Per tab: the file name and a colour with the least number of its pixels that must show, besides
  // the background over a third of the picture.
  struct Tab {
    const char* name;
    QColor colour;
    int at_least;
  };
  const Tab tabs[] = {{"months.png", QColor("#4da3df"), 1000},
                      {"programs.png", QColor("#546bea"), 100},  // the "Unbekannt" bar
                      {"stacked.png", QColor("#dd9c51"), 100},   // Straße's segments
                      {"costs.png", QColor("#2d5f86"), 500}};    // separator lines
  for (int tab = 0; tab < 4; ++tab) {
    const Tab& t = tabs[tab];
    const auto drawn = [&t](const QImage& image) {
      return count_colour(image, QColor("#0b2035")) > image.width() * image.height() / 3 &&
             count_colour(image, t.colour) > t.at_least;
    };
    window.notebook()->setCurrentIndex(tab);
    capture_once(window.current_canvas(), drawn);  // until the tab is on the screen
    save_widget(window.current_canvas(), folder / t.name, charts::STATISTICS_WINDOW_TITLE);
    const QImage image(QString::fromStdString((folder / t.name).string()));
    ASSERT_EQ(image.size(), window.current_canvas()->size());
    EXPECT_GT(count_colour(image, QColor("#0b2035")), image.width() * image.height() / 3) << t.name;
    EXPECT_GT(count_colour(image, t.colour), t.at_least) << t.name;
  }
  window.window()->grab().save(QString::fromStdString((folder / "window.png").string()));
}

}  // namespace
}  // namespace kelmora::capture
