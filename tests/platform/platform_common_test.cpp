/*
 * Pins down what the platform layer promises on every system: the written form of paths, file
 * URIs, line ends, the texts and codes of errors, and the giving back of memory pages. The tests
 * share no state and may run in any order. Where the systems differ, the preprocessor selects the
 * expected values, so a change to a shared rule has to be made in both branches.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/platform.hpp"

namespace kelmora::platform {
namespace {

// The form is worked out from the text alone: repeated separators and "." parts go, but ".."
// stays, since "a/../b" names something other than "b" when "a" is a link. Text that shrinks to
// nothing becomes ".", never an empty path.
TEST(PlatformCommon, NormalPathForm) {
  struct Case {
    const char* in;
    const char* out;
  };
#ifdef _WIN32
  // The double backslash that opens a share name must survive while the later one collapses.
  // "C:./x" must not gain a separator: "C:x" is relative to the drive's current folder, "C:\x" to
  // its root.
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
  // Exactly two leading slashes stay, because POSIX lets a system give them a meaning of their
  // own; three or more mean one. A backslash is an ordinary character in a name here.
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
  // The escapes are the UTF-8 bytes, so "ä" becomes %C3%A4. A bare "#" would begin a fragment and
  // cut the path short.
  EXPECT_EQ(file_uri(path_from_text("C:\\tmp\\a b\\ä#.html")), "file:///C:/tmp/a%20b/%C3%A4%23.html");
#else
  EXPECT_EQ(file_uri(path_from_text("/tmp/a b/./ä#?.html")), "file:///tmp/a%20b/%C3%A4%23%3F.html");
#endif
  // The middle of this URI depends on the folder the test runs in, so only its two ends are
  // compared.
  const std::string relative = file_uri("x/index.html");
  EXPECT_EQ(relative.rfind("file:///", 0), 0u) << relative;
  EXPECT_TRUE(relative.ends_with("/x/index.html")) << relative;
}

TEST(PlatformCommon, LineEnd) { EXPECT_EQ(newline(), is_windows() ? "\r\n" : "\n"); }

TEST(PlatformCommon, ErrorMessagesNameCodeTextAndFile) {
  EXPECT_EQ(error_message(ENOENT, "a.csv"), "[Errno 2] No such file or directory: 'a.csv'");
  EXPECT_EQ(error_message(std::make_error_code(std::errc::permission_denied), path_from_text("Prüfung.csv")),
            "[Errno 13] Permission denied: 'Prüfung.csv'");
  EXPECT_EQ(error_message(ENOSPC), "[Errno 28] No space left on device");
#ifdef _WIN32
  // A Windows code keeps its number and the system's words, without the closing full stop.
  const std::string windows = error_message(std::error_code(5, std::system_category()), "a.csv");
  // The system's wording varies with its language, so only the frame is checked. The ending ":
  // 'a.csv'" has 9 characters, which makes size() - 10 the last character of the system's words.
  EXPECT_EQ(windows.rfind("[WinError 5] ", 0), 0u) << windows;
  EXPECT_EQ(windows.substr(windows.size() - 9), ": 'a.csv'") << windows;
  EXPECT_NE(windows[windows.size() - 10], '.') << windows;
  EXPECT_EQ(windows.find_first_of("\r\n"), std::string::npos) << windows;
#else
  EXPECT_EQ(error_message(std::error_code(ENOENT, std::system_category()), "a"),
            "[Errno 2] No such file or directory: 'a'");
#endif
}

TEST(PlatformCommon, OsErrorKeepsTheCodeAndTheFile) {
  const OsError file(std::error_code(ENOSPC, std::generic_category()), "a.tmp");
  EXPECT_EQ(file.code(), std::errc::no_space_on_device);
  EXPECT_EQ(file.path(), fs::path("a.tmp"));
  EXPECT_STREQ(file.what(), "[Errno 28] No space left on device: 'a.tmp'");

  // With two files, path() gives the source, and only the text names both.
  const OsError rename(std::error_code(ENOENT, std::generic_category()), "a.tmp", "a");
  EXPECT_EQ(rename.path(), fs::path("a.tmp"));
  EXPECT_STREQ(rename.what(), "[Errno 2] No such file or directory: 'a.tmp' -> 'a'");

  const OsError call("clipboard", std::make_error_code(std::errc::operation_not_supported));
  EXPECT_TRUE(call.path().empty());
  EXPECT_EQ(call.what(),
            "clipboard: " + error_message(std::make_error_code(std::errc::operation_not_supported)));
  // Callers that know only the standard type see the same.
  try {
    throw OsError(std::error_code(EACCES, std::generic_category()), "b");
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::permission_denied);
    EXPECT_STREQ(e.what(), "[Errno 13] Permission denied: 'b'");
  }
}

// Giving back the front of a buffer: what is given back ends on a page boundary, so that the next
// call can start there, and nothing outside it changes. Linux reads given-back pages as zeros.
TEST(PlatformCommon, DiscardedPagesEndOnAPageBoundaryAndLeaveTheRestAsItWas) {
  constexpr std::size_t SIZE = std::size_t{12} << 20;
  std::vector<char> block(SIZE, 'x');
  // One byte past the allocation's aligned start, so the range never begins on a page boundary.
  char* const start = block.data() + 1;
  // 100 bytes cannot hold a whole page, so nothing may be given back.
  EXPECT_EQ(discard_pages(start, 100), 0u);
  EXPECT_EQ(block[1], 'x');

  const std::size_t asked = std::size_t{7} << 20;
  const std::size_t given = discard_pages(start, asked);
  ASSERT_GT(given, 0u);
  ASSERT_LE(given, asked);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(start + given) % 4096, 0u);
  EXPECT_EQ(block[0], 'x');
  // The first byte after the given-back part. It exists because at most 7 of the 12 MiB were given
  // back.
  EXPECT_EQ(start[given], 'x');
  EXPECT_EQ(block[SIZE - 1], 'x');
#ifdef __linux__
  EXPECT_EQ(start[given - 1], '\0');
#endif

  // Going on from there gives back the next pages.
  const std::size_t more = discard_pages(start + given, SIZE - 1 - given);
  EXPECT_GT(more, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(start + given + more) % 4096, 0u);
  EXPECT_EQ(block[SIZE - 1], 'x');
}

}  // namespace
}  // namespace kelmora::platform
