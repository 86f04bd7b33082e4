// Image files and the clipboard bitmap made from a captured image (no screen needed).
#include <gtest/gtest.h>

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "app/capture/image_files.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "support/matchers.hpp"
#include "support/test_support.hpp"

namespace kelmora::capture {
namespace {

// Creates the Qt application on the first call and returns at once on later ones. argc and argv
// are static because Qt keeps referring to them as long as the application lives, and the platform
// variable must be set before the constructor reads it.
void ensure_app() {
  static int argc = 1;
  static char name[] = "capture_files_test";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");  // encoders only: no display needed
    return new QGuiApplication(argc, argv);
  }();
  (void)app;
}

// A gradient in which position determines colour: pixel (1, 2) is red 1, green 2, blue 3. A
// flipped, shifted or channel-swapped result therefore differs from the original.
QImage test_image(int w, int h) {
  QImage image(w, h, QImage::Format_RGB888);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) image.setPixelColor(x, y, QColor(x % 256, y % 256, (x + y) % 256));
  return image;
}

// Reads four bytes with the lowest first, starting at the highest: 28 00 00 00 in hexadecimal
// gives 40. Without the cast to unsigned char, a byte of 80 or more could be sign-extended and
// spoil the upper bits.
std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// Invalid characters yield an empty result instead of being skipped, so damaged base64 fails the
// caller's PNG signature check.
std::string decode_base64(const std::string& text) {
  return QByteArray::fromBase64(QByteArray::fromStdString(text), QByteArray::AbortOnBase64DecodingErrors)
      .toStdString();
}

TEST(CaptureFiles, SuffixRules) {
  // The last dot of the file name starts the suffix unless it is the first or last character:
  // ".png" and "chart." have none, but "..png" has one. Dots in folder names do not count. The
  // capital sharp s becomes "ss", which shows full case folding rather than plain lower-casing.
  const std::pair<const char*, const char*> cases[] = {
      {"chart.png", ".png"}, {"chart.PNG", ".png"}, {"a.b.JPEG", ".jpeg"}, {"chart", ""},
      {".png", ""},          {"chart.", ""},        {"..png", ".png"},     {"dir.d/chart", ""},
      {"CHART.SVG", ".svg"}, {"x.GIF", ".gif"},     {"bild.ẞMP", ".ssmp"},
  };
  for (const auto& [name, suffix] : cases) EXPECT_EQ(file_suffix(name), suffix) << name;
  EXPECT_EQ(format_for_suffix(".jpg"), ImageFormat::Jpeg);
  EXPECT_EQ(format_for_suffix(".jpeg"), ImageFormat::Jpeg);
  EXPECT_EQ(format_for_suffix(".png"), ImageFormat::Png);
  EXPECT_EQ(format_for_suffix(".bmp"), ImageFormat::Bmp);
  EXPECT_EQ(format_for_suffix(".svg"), ImageFormat::Svg);
  EXPECT_FALSE(format_for_suffix(".gif"));
  EXPECT_FALSE(format_for_suffix(""));
}

TEST(CaptureFiles, WritesEachFormatBySuffix) {
  ensure_app();
  kelmora::testing::TempDir dir;
  const QImage image = test_image(40, 30);
  struct Case {
    const char* name;
    const char* magic;
    const char* qt_format;
  };
  for (const Case& c : {Case{"a.PNG", "\x89PNG", "png"}, Case{"b.jpg", "\xFF\xD8\xFF", "jpeg"},
                        Case{"c.JPEG", "\xFF\xD8\xFF", "jpeg"}, Case{"d.jpeg", "\xFF\xD8\xFF", "jpeg"},
                        Case{"e.Bmp", "BM", "bmp"}}) {
    const auto path = dir / c.name;
    write_image_file(image, path, "Titel");
    const std::string bytes = kelmora::testing::read_bytes(path);
    // rfind with position 0 is a "starts with" test. The raw bytes are checked as well because an
    // image reader may take hints from the file's suffix.
    EXPECT_EQ(bytes.rfind(c.magic, 0), 0u) << c.name;
    QImageReader reader(QString::fromStdString(path.string()));
    EXPECT_EQ(reader.format(), c.qt_format) << c.name;
    EXPECT_EQ(reader.size(), QSize(40, 30)) << c.name;
  }
  // PNG keeps the pixels exactly.
  QImage back(QString::fromStdString((dir / "a.PNG").string()));
  // Image equality includes the pixel format, and a loaded PNG may use another one, hence the
  // conversion. JPEG is lossy and could not pass this comparison.
  EXPECT_EQ(back.convertToFormat(QImage::Format_RGB888), image);
}

TEST(CaptureFiles, UnsupportedSuffixFailsWithQuotedSuffixAndWritesNothing) {
  ensure_app();
  kelmora::testing::TempDir dir;
  const QImage image = test_image(8, 8);
  // The message is the case-folded suffix in quotes; names without a suffix, including ".png",
  // give an empty pair.
  for (auto [name, message] : {std::pair{"x.gif", "'.gif'"}, std::pair{"x.GIF", "'.gif'"},
                               std::pair{"noext", "''"}, std::pair{".png", "''"}}) {
    EXPECT_THAT([&] { write_image_file(image, dir / name, "t"); }, ThrowsMessage<Error>(StrEq(message)))
        << name;
  }
  // Checked after all four attempts, so neither a target nor a temporary file may remain from any
  // of them.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // Here the suffix is supported and the parent folder is absent, so the failure comes from the
  // file system and has the type FileError.
  EXPECT_THROW(write_image_file(image, dir / "missing" / "x.png", "t"), FileError);
}

#ifndef _WIN32
TEST(CaptureFiles, AFullDiskFailsTheSaveAndKeepsThePreviousImage) {
  ensure_app();
  const QImage image = test_image(40, 30);
  kelmora::testing::TempDir dir;
  for (const char* name : {"chart.png", "chart.svg"}) {
    SCOPED_TRACE(name);
    // Written by the parent process, which has no size limit; the old content is 15 bytes in UTF-8
    // and so already longer than the 8 allowed to the child.
    kelmora::testing::write_bytes(dir / name, "frühere Grafik");
    // No write may make a file larger than 8 bytes, as on a full disk.
    const std::string result = kelmora::testing::run_in_child(
        [&] { return testing::file_error_of([&] { write_image_file(image, name, "t"); }); },
        kelmora::testing::ChildSetup{.folder = dir.path(), .max_file_size = 8});
    // The error names the temporary file: the new image is written beside the target and fails
    // before replacing it, which is why the old bytes survive.
    EXPECT_THAT(result, ::testing::MatchesRegex(kelmora::testing::temporary_file_error_pattern(EFBIG, name)));
    EXPECT_EQ(kelmora::testing::read_bytes(dir / name), "frühere Grafik");
    EXPECT_THAT(kelmora::testing::temporary_files(dir.path()), ::testing::IsEmpty());
  }

  // A name that leads to /dev/full is written into and fails there. The child is an ordinary user, so
  // a writer that wrongly wrote beside the device could not touch /dev.
  std::filesystem::create_symlink("/dev/full", dir / "voll.jpg");
  const std::string result = kelmora::testing::run_in_child(
      [&] { return testing::file_error_of([&] { write_image_file(image, "voll.jpg", "t"); }); },
      kelmora::testing::ChildSetup{.folder = dir.path(), .unprivileged = true});
  // Every write to /dev/full fails with ENOSPC. The message names the link itself, not a temporary
  // file, which shows that the device was written directly.
  EXPECT_EQ(result, platform::error_message(ENOSPC, "voll.jpg"));
  // The device must not have been replaced by a regular file.
  EXPECT_EQ(std::filesystem::status("/dev/full").type(), std::filesystem::file_type::character);
}
#endif

TEST(CaptureFiles, SvgWrapsPngOnOneLine) {
  ensure_app();
  const QImage image = test_image(400, 300);
  // The title holds all five characters that need escaping in the attribute, plus a non-ASCII dot
  // that must pass through unchanged.
  const std::string svg = svg_document(image, "Statistikgrafiken · Kelmora & \"Co\" <'x'>");
  const std::string head =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"400\" height=\"300\" role=\"img\" "
      "aria-label=\"Statistikgrafiken · Kelmora &amp; &quot;Co&quot; &lt;&#x27;x&#x27;&gt;\">"
      "<image width=\"100%\" height=\"100%\" href=\"data:image/png;base64,";
  ASSERT_EQ(svg.rfind(head, 0), 0u) << svg.substr(0, 300);
  const std::string tail = "\"/></svg>\n";
  ASSERT_GT(svg.size(), head.size() + tail.size());
  EXPECT_EQ(svg.substr(svg.size() - tail.size()), tail);
  // The first line break is also the last byte, so the document is a single line.
  EXPECT_EQ(svg.find('\n'), svg.size() - 1);
  EXPECT_THAT(svg, Not(HasSubstr("\r")));
  // First and last occurrence coincide, so there is exactly one image element.
  EXPECT_EQ(svg.find("<image"), svg.rfind("<image"));

  const std::string base64 = svg.substr(head.size(), svg.size() - head.size() - tail.size());
  // Padded base64 comes in groups of four characters.
  EXPECT_EQ(base64.size() % 4, 0u);
  const std::string png = decode_base64(base64);
  ASSERT_EQ(png.rfind("\x89PNG", 0), 0u);
  QImage decoded;
  ASSERT_TRUE(decoded.loadFromData(QByteArray::fromStdString(png), "PNG"));
  EXPECT_EQ(decoded.size(), QSize(400, 300));
  EXPECT_EQ(decoded.convertToFormat(QImage::Format_RGB888), image);

  kelmora::testing::TempDir dir;
  write_image_file(image, dir / "chart.Svg", "Statistikgrafiken · Kelmora");
  const std::string file = kelmora::testing::read_bytes(dir / "chart.Svg");
  // The mixed-case suffix still selects SVG, and the file must equal the in-memory document byte
  // for byte.
  EXPECT_EQ(file, svg_document(image, "Statistikgrafiken · Kelmora"));
  EXPECT_THAT(file, HasSubstr("aria-label=\"Statistikgrafiken \xC2\xB7 Kelmora\""));
}

TEST(CaptureFiles, PackedDibIsTheBmpWithoutItsFileHeader) {
  ensure_app();
  // Both widths need row padding: 3 pixels take 9 bytes, stored as 12, and 101 pixels take 303,
  // stored as 304.
  for (QSize size : {QSize(3, 2), QSize(101, 7)}) {
    QImage image = test_image(size.width(), size.height());
    // Captures may come in with an alpha channel; the bitmap is three-channel all the same.
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    const std::string bmp = encode_image(argb, ImageFormat::Bmp);
    const std::string dib = packed_dib(argb);
    // A BMP file starts with a 14-byte file header, which the clipboard form leaves out.
    EXPECT_EQ(dib.size() + 14, bmp.size());
    EXPECT_EQ(bmp.substr(14), dib);
    EXPECT_EQ(le32(dib, 0), 40u);  // BITMAPINFOHEADER
    EXPECT_EQ(le32(dib, 4), static_cast<std::uint32_t>(size.width()));
    // A positive height marks rows stored from the bottom up.
    EXPECT_EQ(le32(dib, 8), static_cast<std::uint32_t>(size.height()));
    EXPECT_EQ(static_cast<unsigned char>(dib[14]), 24);  // bits per pixel
    EXPECT_EQ(le32(dib, 16), 0u);                        // BI_RGB, uncompressed
    // Rounds the row up to a multiple of 4 bytes. For 3 x 2 pixels, (9 + 3) / 4 * 4 is 12, so the
    // whole block is 40 + 12 * 2 = 64 bytes.
    const std::size_t row = (static_cast<std::size_t>(size.width()) * 3 + 3) / 4 * 4;
    EXPECT_EQ(dib.size(), 40 + row * size.height());
    // Bottom-up rows of blue, green, red: the first stored pixel is the bottom-left one.
    const QColor bottom_left = image.pixelColor(0, size.height() - 1);
    // Pixel data follows the 40-byte header directly, as 24-bit images need no colour table. For 3
    // x 2 the bottom-left pixel (0, 1) is stored as 1, 1, 0.
    EXPECT_EQ(static_cast<unsigned char>(dib[40]), bottom_left.blue());
    EXPECT_EQ(static_cast<unsigned char>(dib[41]), bottom_left.green());
    EXPECT_EQ(static_cast<unsigned char>(dib[42]), bottom_left.red());
  }
}

}  // namespace
}  // namespace kelmora::capture
