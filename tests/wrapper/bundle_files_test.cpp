// The files shipped in the bundle folder have the forms their readers rely on.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "core/unicode.hpp"
#include "journal/record.hpp"
#include "kelmora/version.hpp"
#include "support/matchers.hpp"
#include "support/test_support.hpp"
#include "wrapper/capture_status.hpp"

namespace kelmora::wrapper {
namespace {

namespace fs = std::filesystem;

std::uint32_t be32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b.at(at + i));
  return v;
}
std::uint32_t le16(const std::string& b, std::size_t at) {
  return static_cast<unsigned char>(b.at(at)) | (static_cast<unsigned char>(b.at(at + 1)) << 8);
}

fs::path asset(std::string_view name) { return bundled_file("assets") / std::string(name); }

TEST(BundleFiles, HeaderLogoSubsamplesToExactly56Pixels) {
  const std::string png = testing::read_bytes(asset("kelmora.png"));
  ASSERT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  const std::uint32_t width = be32(png, 16), height = be32(png, 20);
  EXPECT_EQ(width, height);
  EXPECT_GE(width, 112u) << "smaller images are not reduced";
  EXPECT_EQ(width % 56, 0u);
  EXPECT_EQ(width / (width / 56), 56u);
}

TEST(BundleFiles, IconHoldsEverySizeFrom16To256) {
  const std::string ico = testing::read_bytes(asset("kelmora.ico"));
  ASSERT_EQ(le16(ico, 0), 0u);
  ASSERT_EQ(le16(ico, 2), 1u);
  const std::uint32_t count = le16(ico, 4);
  std::set<std::uint32_t> sizes;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t entry = 6 + 16 * i;
    const std::uint32_t dim = static_cast<unsigned char>(ico.at(entry));
    const std::uint32_t length = le16(ico, entry + 8) | (le16(ico, entry + 10) << 16);
    const std::uint32_t offset = le16(ico, entry + 12) | (le16(ico, entry + 14) << 16);
    ASSERT_LE(std::size_t{offset} + length, ico.size());
    const std::string image = ico.substr(offset, length);
    ASSERT_EQ(image.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(be32(image, 16), dim == 0 ? 256u : dim) << "directory and image agree";
    sizes.insert(dim == 0 ? 256u : dim);
  }
  EXPECT_EQ(sizes, (std::set<std::uint32_t>{16, 24, 32, 48, 64, 128, 256}));
  const std::string svg = testing::read_bytes(asset("kelmora.svg"));
  EXPECT_THAT(svg, StartsWith("<svg xmlns=\"http://www.w3.org/2000/svg\""));
}

TEST(BundleFiles, TextsAreUtf8AndTheWrapperWritesTheJournalColumns) {
  for (auto name :
       {WRAPPER_FILENAME, WRAPPER_HELP_FILENAME, AZURE_HELP_FILENAME, std::string_view("versionen.txt")}) {
    SCOPED_TRACE(name);
    const std::string bytes = testing::read_bytes(bundled_file(name));
    EXPECT_TRUE(text::is_valid_utf8(bytes));
    if (name != "versionen.txt") {
      // Windows PowerShell 5.1 and old editors read files without a byte-order mark as ANSI.
      EXPECT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF");
    }
  }
  const std::string script = testing::read_bytes(bundled_file(WRAPPER_FILENAME));
  // The column list of the script, written across lines, equals JOURNAL_FIELDS in order.
  std::string fields;
  for (auto f : JOURNAL_FIELDS) fields += std::string(fields.empty() ? "" : ",") + "'" + std::string(f) + "'";
  std::string squeezed;
  for (char c : script) {
    if (c != ' ' && c != '\r' && c != '\n') squeezed += c;
  }
  EXPECT_THAT(squeezed, HasSubstr("$JournalFields=@(" + fields + ")"));
  EXPECT_THAT(script, HasSubstr("'Lokaler Wrapper'"));
  EXPECT_THAT(script, HasSubstr("'manual-signature-log.csv'"));
  EXPECT_THAT(script, Not(HasSubstr("Invoke-Expression"))) << "no command text is ever evaluated";

  const auto history = text::split_lines(testing::read_bytes(bundled_file("versionen.txt")));
  bool names_current = false;
  for (const auto& line : history)
    names_current = names_current || line.rfind(std::string(VERSION) + " ", 0) == 0;
  EXPECT_TRUE(names_current) << "the version history covers the current version";
}

}  // namespace
}  // namespace kelmora::wrapper
