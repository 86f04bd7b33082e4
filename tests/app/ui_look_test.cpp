// The shared look: the logo's whole-number subsampling, the place of shipped images and the named
// styles of the style sheet.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QStyle>

#include "app/ui/resources.hpp"
#include "app/ui/theme.hpp"

namespace kelmora::ui {
namespace {

// The factor is the whole part of extent / 56, raised to 1 where that gives 0. So 55 gives 0 and
// becomes 1, 111 stays at 1, 112 is the first to reach 2, and 1024 / 56 = 18.28 gives 18.
TEST(UiLogo, SubsampleFactorIsTheWholeNumberQuotientAtLeastOne) {
  struct Case {
    int extent, factor;
  };
  for (const Case c : {Case{0, 1}, Case{55, 1}, Case{56, 1}, Case{111, 1}, Case{112, 2}, Case{167, 2},
                       Case{168, 3}, Case{256, 4}, Case{1024, 18}})
    EXPECT_EQ(subsample_factor(c.extent), c.factor) << c.extent;
}

TEST(UiLogo, SubsampleKeepsEveryNthPixelFromTheFirst) {
  // Each pixel stores its own column in red and its row in green, so a sampled pixel tells where
  // it came from. A width of 256 is the widest that fits, since red ends at 255.
  QImage image(256, 100, QImage::Format_ARGB32);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, qRgba(x, y, 0, 255));
  const QImage small = subsample(image);
  // 256 / 56 = 4 across, 100 / 56 = 1 down.
  EXPECT_EQ(small.size(), QSize(64, 100));
  EXPECT_EQ(qRed(small.pixel(0, 0)), 0);
  EXPECT_EQ(qRed(small.pixel(1, 0)), 4);
  // Column 63 is the last of 64 and comes from 63 * 4 = 252. Row 7 stays row 7 because the factor
  // down is 1.
  EXPECT_EQ(qRed(small.pixel(63, 7)), 252);
  EXPECT_EQ(qGreen(small.pixel(63, 7)), 7);
  // An odd width keeps the last partial step: ceil(170 / 3) columns.
  EXPECT_EQ(subsample(QImage(170, 170, QImage::Format_ARGB32)).size(), QSize(57, 57));
  // Both sides give factor 1, so the size is kept. The pixels are not initialised, hence the size
  // alone is compared.
  const QImage tiny(100, 50, QImage::Format_ARGB32);
  EXPECT_EQ(subsample(tiny).size(), tiny.size());
  EXPECT_TRUE(subsample(QImage()).isNull());
}

TEST(UiLogo, ImagesAreLookedUpInTheAssetsOfTheBundleFolder) {
  const auto path = resource_path("kelmora.png");
  EXPECT_EQ(path.filename(), "kelmora.png");
  EXPECT_EQ(path.parent_path().filename(), "assets");
  EXPECT_TRUE(load_image(path.parent_path() / "does-not-exist.png").isNull());
}

TEST(UiTheme, NamedStylesCarryTheirColoursAndFonts) {
  // Qt picks its platform plugin while QApplication is constructed, so this has to come first. The
  // offscreen plugin needs no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // QApplication keeps a reference to argc and uses argv for its whole life, so both are static.
  static int argc = 1;
  static char name[] = "ui_look_test";
  static char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  apply_theme(app);
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor("#071320"));
  const QString sheet = style_sheet();
  for (const char* rule :
       {"QLabel[kstyle=\"Card\"] { background-color: #102944; color: #4fc3a1; }",
        "QLabel[kstyle=\"Sub\"] { background-color: #071320; color: #b5c9db; }",
        "QPushButton:hover { background-color: #2d7eb4;", "padding: 6px 10px;",
        "QHeaderView::section {\n  background-color: #163a5e; color: #ffffff; padding: 6px;"})
    EXPECT_TRUE(sheet.contains(QString::fromUtf8(rule))) << rule;
  // Every colour name of the sheet has a value.
  EXPECT_FALSE(sheet.contains(QLatin1Char('@'))) << sheet.toStdString();

  QLabel title("Kelmora");
  set_style(&title, Style::Title);
  // A widget that was not shown has not yet taken on the style sheet. This applies it now, so that
  // the font and palette below are the styled ones.
  title.ensurePolished();
  EXPECT_EQ(title.property("kstyle").toString(), "Title");
  EXPECT_EQ(title.font().pointSize(), 20);
  EXPECT_TRUE(title.font().bold());
  EXPECT_EQ(title.palette().color(QPalette::WindowText), QColor("#f4f8fc"));
  QLabel card("0");
  set_style(&card, Style::Card);
  card.ensurePolished();
  EXPECT_EQ(card.font().pointSize(), 24);
  EXPECT_EQ(card.palette().color(QPalette::WindowText), QColor("#4fc3a1"));
}

}  // namespace
}  // namespace kelmora::ui
