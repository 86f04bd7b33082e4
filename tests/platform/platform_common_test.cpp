#include <gtest/gtest.h>

#include "platform/platform.hpp"

namespace kelmora::platform {
namespace {

TEST(PlatformCommon, NormalPathForm) {
  struct Case {
    const char* in;
    const char* out;
  };
#ifdef _WIN32
  const Case cases[] = {
      {"C:/Users//x/./data/kelmora.csv", "C:\\Users\\x\\data\\kelmora.csv"},
      {"data\\.\\kelmora.csv", "data\\kelmora.csv"},
      {"./data//kelmora.csv", "data\\kelmora.csv"},
      {"a/../b", "a\\..\\b"},
      {"\\\\server\\share\\\\x", "\\\\server\\share\\x"},
      {"C:./x", "C:x"},
      {"C:\\", "C:\\"},
      {"", "."},
      {".", "."},
  };
#else
  const Case cases[] = {
      {"/home/u//data/./kelmora.csv", "/home/u/data/kelmora.csv"},
      {"./data//kelmora.csv", "data/kelmora.csv"},
      {"data/.", "data"},
      {"a/../b", "a/../b"},
      {"a\\b", "a\\b"},
      {"//a//b", "//a/b"},
      {"///a", "/a"},
      {"/", "/"},
      {"a/", "a"},
      {"", "."},
      {".", "."},
      {"./.", "."},
  };
#endif
  for (const Case& c : cases) EXPECT_EQ(normal_path_text(c.in), c.out) << c.in;
}

TEST(PlatformCommon, PathTextRoundTripsUtf8) {
  const std::string text = "Prüfung/€/😀.csv";
  const fs::path p = path_from_text(text);
  EXPECT_EQ(path_text(p.filename()), "😀.csv");
  EXPECT_EQ(p.parent_path().filename(), path_from_text("€"));
#ifdef _WIN32
  EXPECT_EQ(path_text(p), "Prüfung\\€\\😀.csv");
#else
  EXPECT_EQ(path_text(p), text);
#endif
}

TEST(PlatformCommon, FileUriOfTheAbsolutePath) {
#ifdef _WIN32
  EXPECT_EQ(file_uri(path_from_text("C:\\tmp\\a b\\ä#.html")), "file:///C:/tmp/a%20b/%C3%A4%23.html");
#else
  EXPECT_EQ(file_uri(path_from_text("/tmp/a b/./ä#?.html")), "file:///tmp/a%20b/%C3%A4%23%3F.html");
#endif
  const std::string relative = file_uri("x/index.html");
  EXPECT_EQ(relative.rfind("file:///", 0), 0u) << relative;
  EXPECT_TRUE(relative.ends_with("/x/index.html")) << relative;
}

TEST(PlatformCommon, LineEnd) { EXPECT_EQ(newline(), is_windows() ? "\r\n" : "\n"); }

}  // namespace
}  // namespace kelmora::platform
