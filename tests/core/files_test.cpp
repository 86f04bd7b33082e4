#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/files.hpp"
#include "support/matchers.hpp"
#include "support/test_support.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kelmora::files {
namespace {

using kelmora::platform::error_message;
using kelmora::testing::read_bytes;
using kelmora::testing::TempDir;
using kelmora::testing::write_bytes;

TEST(Files, ReadReturnsBytesUnchanged) {
  TempDir dir;
  const std::string bytes = std::string("\xEF\xBB\xBFline\r\nzwei\0drei\xff", 20);
  write_bytes(dir / "a.csv", bytes);
  EXPECT_EQ(read_file(dir / "a.csv"), bytes);
  write_bytes(dir / "empty", "");
  EXPECT_EQ(read_file(dir / "empty"), "");
  std::string big(3 * 1024 * 1024 + 7, 'x');
  big[1234567] = 'y';
  write_bytes(dir / "big", big);
  EXPECT_EQ(read_file(dir / "big"), big);
  // Files of 8 MiB and more are read in two halves at once: every byte must land in its place, for
  // an even and an odd length.
  for (const std::size_t size : {std::size_t{8} << 20, (std::size_t{8} << 20) + 5}) {
    std::string large(size, '\0');
    for (std::size_t i = 0; i < size; ++i) large[i] = static_cast<char>((i * 31 + i / 4096) % 251);
    write_bytes(dir / "large", large);
    EXPECT_TRUE(bulk::view(read_bulk(dir / "large")) == large) << size;
  }
  // The same bytes in bulk memory.
  for (const char* name : {"a.csv", "empty", "big"})
    EXPECT_EQ(bulk::view(read_bulk(dir / name)), read_file(dir / name)) << name;
  EXPECT_THROW(read_bulk(dir / "fehlt"), FileError);
}

TEST(Files, ReadErrorsNameTheFile) {
  TempDir dir;
  const fs::path missing = dir / "fehlt.csv";
  EXPECT_EQ(
      testing::file_error_of([&] { read_file(missing); }),
      "[Errno " + std::to_string(ENOENT) + "] " + std::strerror(ENOENT) + ": '" + missing.string() + "'");
  EXPECT_EQ(testing::file_error_of([&] { read_file(dir.path()); }), error_message(EISDIR, dir.path()));
}

TEST(Files, AtomicWriteCreatesAndReplacesWithoutLeftovers) {
  TempDir dir;
  const fs::path target = dir / "kelmora.csv";
  write_file_atomic(target, "erste");
  EXPECT_EQ(read_bytes(target), "erste");
  // A temporary file left by an interrupted run is simply overwritten.
  write_bytes(dir / "kelmora.csv.tmp", "halb geschrieben und viel länger als der neue Inhalt");
  write_file_atomic(target, "zweite");
  EXPECT_EQ(read_bytes(target), "zweite");
  EXPECT_FALSE(fs::exists(dir / "kelmora.csv.tmp"));
  write_file_atomic(target, "");
  EXPECT_EQ(read_bytes(target), "");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Files, AtomicWriteFailuresKeepThePreviousFile) {
  TempDir dir;
  // A folder where the file should be.
  fs::create_directories(dir / "ordner.csv");
  EXPECT_EQ(testing::file_error_of([&] { write_file_atomic(dir / "ordner.csv", "x"); }),
            error_message(EISDIR, dir / "ordner.csv"));
  EXPECT_TRUE(fs::is_directory(dir / "ordner.csv"));
  EXPECT_FALSE(fs::exists(dir / "ordner.csv.tmp"));

  // The temporary name is taken by a folder: the target stays as it was.
  write_bytes(dir / "journal.csv", "alt");
  fs::create_directories(dir / "journal.csv.tmp");
  const std::string message = testing::file_error_of([&] { write_file_atomic(dir / "journal.csv", "neu"); });
  EXPECT_THAT(message, HasSubstr("journal.csv.tmp'")) << message;
  EXPECT_EQ(read_bytes(dir / "journal.csv"), "alt");

  // A missing folder names the temporary file that could not be created.
  const fs::path nowhere = dir / "fehlt" / "a.json";
  EXPECT_EQ(testing::file_error_of([&] { write_file_atomic(nowhere, "{}"); }),
            error_message(ENOENT, dir / "fehlt" / "a.json.tmp"));
}

TEST(Files, CopyReplacesTheTargetAndNamesAnUnreadableSource) {
  TempDir dir;
  std::string big(2 * 1024 * 1024 + 3, 'k');  // more than one piece of the copy
  big[1048577] = '\0';
  write_bytes(dir / "quelle.csv", big);
  write_bytes(dir / "ziel.csv", "alt");
  copy_file_atomic(dir / "quelle.csv", dir / "ziel.csv");
  EXPECT_EQ(read_bytes(dir / "ziel.csv"), big);
  EXPECT_FALSE(fs::exists(dir / "ziel.csv.tmp"));

  write_bytes(dir / "ziel.csv", "alt");
  EXPECT_EQ(testing::file_error_of([&] { copy_file_atomic(dir / "fehlt.csv", dir / "ziel.csv"); }),
            error_message(ENOENT, dir / "fehlt.csv"));
  EXPECT_EQ(read_bytes(dir / "ziel.csv"), "alt");
  EXPECT_FALSE(fs::exists(dir / "ziel.csv.tmp"));
}

// A file far larger than one writeback step, written in pieces, arrives whole, durable or not.
TEST(Files, ALargeFileWrittenInPiecesArrivesWhole) {
  std::string expected;
  for (int i = 0; i < 40; ++i) expected.append(std::size_t{1} << 20, static_cast<char>('a' + i % 26));
  for (const bool durable : {true, false}) {
    SCOPED_TRACE(durable ? "durable" : "not durable");
    TempDir dir;
    write_bytes(dir / "gross.csv", "alt");
    AtomicWriter writer(dir / "gross.csv", {.durable = durable});
    for (std::size_t at = 0; at < expected.size(); at += 3 << 20)
      writer.write(std::string_view(expected).substr(at, 3 << 20));
    writer.commit();
    EXPECT_TRUE(read_bytes(dir / "gross.csv") == expected);
    EXPECT_FALSE(fs::exists(dir / "gross.csv.tmp"));
  }
}

TEST(Files, AnUnfinishedWriterLeavesTheTargetAndNoTemporaryFile) {
  TempDir dir;
  write_bytes(dir / "a.csv", "alt");
  {
    AtomicWriter writer(dir / "a.csv");
    writer.write("halb");
    EXPECT_TRUE(fs::exists(dir / "a.csv.tmp"));
  }
  EXPECT_EQ(read_bytes(dir / "a.csv"), "alt");
  EXPECT_FALSE(fs::exists(dir / "a.csv.tmp"));
}

#ifdef __linux__
// A replaced file is let go of in the background: the target has its new bytes at once, and the old
// file does not stay open.
TEST(Files, AReplacedFileIsLetGoOfSoon) {
  TempDir dir;
  const auto unnamed_open = [] {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(entry.path(), ec).string().ends_with(" (deleted)")) ++count;
    }
    return count;
  };
  const int before = unnamed_open();
  const fs::path target = dir / "kelmora.csv";
  const std::string large(5 << 20, 'x');
  write_file_atomic(target, large, {.durable = false});
  write_file_atomic(target, "klein", {.durable = false});
  EXPECT_EQ(read_bytes(target), "klein");
  for (int i = 0; i < 500 && unnamed_open() != before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(unnamed_open(), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// The contents of a file being replaced leave the page cache once the temporary file is there, so
// that their memory takes the new ones; the file keeps them until the rename, and an unfinished
// replacement leaves it as it was.
TEST(Files, AFileBeingReplacedLeavesThePageCache) {
  TempDir dir;
  if (const std::string why = kelmora::testing::page_cache_unusable(dir.path()); !why.empty())
    GTEST_SKIP() << why;
  const fs::path target = dir / "kelmora.csv";
  const std::string old(std::size_t{1} << 20, 'a');
  write_file_atomic(target, old, {.durable = true});  // flushed: clean pages can be dropped
  EXPECT_EQ(read_bytes(target), old);
  ASSERT_GT(kelmora::testing::cached_pages(target), 0u);
  {
    AtomicWriter unfinished(target, {.durable = false});
    EXPECT_EQ(kelmora::testing::cached_pages(target), 0u);
  }
  EXPECT_EQ(read_bytes(target), old);
  AtomicWriter writer(target, {.durable = false});
  EXPECT_EQ(kelmora::testing::cached_pages(target), 0u);
  writer.write("neu");
  writer.commit();
  EXPECT_EQ(read_bytes(target), "neu");
}
#endif

#ifndef _WIN32
using kelmora::testing::ChildSetup;
using kelmora::testing::run_in_child;

// A link planted under the temporary name, pointing at a file of someone else's, must neither change
// that file nor create it; the target receives the new content and the link is gone.
TEST(Files, APlantedLinkUnderTheTemporaryNameIsNotFollowed) {
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> writers = {
      {"write_file_atomic", [](const fs::path& target) { write_file_atomic(target, "neu"); }},
      {"copy_file_atomic",
       [](const fs::path& target) {
         write_bytes(target.parent_path() / "quelle", "neu");
         copy_file_atomic(target.parent_path() / "quelle", target);
       }},
  };
  for (const auto& [name, write] : writers) {
    for (const bool victim_exists : {true, false}) {
      SCOPED_TRACE(std::string(name) + (victim_exists ? ", existing victim" : ", dangling link"));
      TempDir dir;
      const fs::path victim = dir / "fremd.txt";
      if (victim_exists) write_bytes(victim, "fremder Inhalt");
      fs::create_symlink(victim, dir / "kelmora.csv.tmp");
      write(dir / "kelmora.csv");
      EXPECT_EQ(read_bytes(dir / "kelmora.csv"), "neu");
      if (victim_exists) {
        EXPECT_EQ(read_bytes(victim), "fremder Inhalt");
      } else {
        EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
      }
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "kelmora.csv.tmp")));
    }
  }
}

TEST(Files, AtomicWriteIntoReadOnlyFolderFails) {
  TempDir dir;
  write_bytes(dir / "a.txt", "alt");
  ::chmod(dir.path().c_str(), 0500);
  // Permissions do not bind root: the write runs as an ordinary user that owns the folder.
  const std::string result = run_in_child(
      [] {
        if (read_bytes("a.txt") != "alt") return std::string("the folder cannot be read");
        const std::string message = testing::file_error_of([] { write_file_atomic("a.txt", "neu"); });
        return message == error_message(EACCES, "a.txt.tmp") ? std::string() : message;
      },
      ChildSetup{.folder = dir.path(), .unprivileged = true});
  ::chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(result, "");
  EXPECT_EQ(read_bytes(dir / "a.txt"), "alt");
  EXPECT_FALSE(fs::exists(dir / "a.txt.tmp"));
}

TEST(Files, AtomicWriteReportsAFullDiskAndKeepsThePreviousFile) {
  TempDir dir;
  write_bytes(dir / "kelmora.csv", "alt");
  // Every write beyond 16 bytes fails, as on a full disk.
  const std::string result = run_in_child(
      [] { return testing::file_error_of([] { write_file_atomic("kelmora.csv", std::string(4096, 'n')); }); },
      ChildSetup{.folder = dir.path(), .max_file_size = 16});
  EXPECT_EQ(result, error_message(EFBIG, "kelmora.csv.tmp"));
  EXPECT_EQ(read_bytes(dir / "kelmora.csv"), "alt");
  EXPECT_FALSE(fs::exists(dir / "kelmora.csv.tmp"));
}

// A device or pipe named by the user is written into, never replaced: a rename would remove it.
TEST(Files, AUserChosenDeviceOrPipeIsWrittenIntoInPlace) {
  TempDir dir;
  const fs::path pipe = dir / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // The reading end is opened first and without blocking, so the write finds its reader and a writer
  // that replaced the pipe instead leaves nothing to read rather than hanging.
  const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  write_file_atomic(pipe, "durch die Leitung", WriteOptions{.user_chosen_target = true});
  char buffer[64] = {};
  const ssize_t got = ::read(reader, buffer, sizeof buffer);
  ::close(reader);
  EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0), "durch die Leitung");
  EXPECT_EQ(fs::symlink_status(pipe).type(), fs::file_type::fifo);
  EXPECT_FALSE(fs::exists(dir / "pipe.tmp"));

  // /dev/full refuses every byte. The child is an ordinary user, so even a writer that wrongly put a
  // temporary file beside the device could not create one in /dev, let alone replace the device.
  const std::string result = run_in_child(
      [] {
        return testing::file_error_of(
            [] { write_file_atomic("/dev/full", "x", WriteOptions{.user_chosen_target = true}); });
      },
      ChildSetup{.unprivileged = true});
  EXPECT_EQ(result, error_message(ENOSPC, "/dev/full"));
  EXPECT_EQ(fs::status("/dev/full").type(), fs::file_type::character);
}
#endif

// The stream is handed over in pieces that do not line up with the reads of the file.
TEST(Files, ContentCheckTellsWhetherAFileHoldsExactlyTheStream) {
  TempDir dir;
  std::string big(2 * 1024 * 1024 + 5, 'k');
  big[1024 * 1024 + 3] = 'x';
  write_bytes(dir / "big", big);
  write_bytes(dir / "short", big.substr(0, 1000));
  write_bytes(dir / "changed", big.substr(0, big.size() - 1) + "!");
  write_bytes(dir / "longer", big + "\r\n");
  write_bytes(dir / "empty", "");
  fs::create_directories(dir / "folder");
  fs::create_symlink(dir / "big", dir / "link");
  struct Case {
    fs::path path;
    std::string stream;
    bool same;
  };
  const std::vector<Case> cases = {
      {dir / "big", big, true},     {dir / "short", big, false}, {dir / "changed", big, false},
      {dir / "longer", big, false}, {dir / "empty", "", true},   {dir / "empty", "x", false},
      {dir / "big", "", false},     {dir / "fehlt", "", false},  {dir / "folder", "", false},
      {dir / "link", big, false},  // a link is replaced, never kept
  };
  for (const Case& c : cases) {
    ContentCheck check(c.path);
    for (std::size_t at = 0; at < c.stream.size(); at += 300'007)
      check.compare(std::string_view(c.stream).substr(at, 300'007));
    EXPECT_EQ(check.same(), c.same) << c.path.filename() << ", " << c.stream.size() << " bytes";
  }
#ifndef _WIN32
  // A pipe under the name is not opened: that would wait for a writer.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  ContentCheck pipe(dir / "pipe");
  EXPECT_TRUE(pipe.differs());
  EXPECT_FALSE(pipe.same());
#endif
}

TEST(Files, CreateDirectoriesAndRegularFiles) {
  TempDir dir;
  const fs::path nested = dir / "a" / "b" / "c";
  files::create_directories(nested);
  EXPECT_TRUE(fs::is_directory(nested));
  files::create_directories(nested);  // existing folder is fine
  write_bytes(dir / "datei", "x");
  EXPECT_EQ(testing::file_error_of([&] { files::create_directories(dir / "datei"); }),
            error_message(EEXIST, dir / "datei"));
  EXPECT_THROW(files::create_directories(dir / "datei" / "unter"), FileError);
  EXPECT_TRUE(files::is_regular_file(dir / "datei"));
  EXPECT_FALSE(files::is_regular_file(dir / "a"));
  EXPECT_FALSE(files::is_regular_file(dir / "fehlt"));
}

}  // namespace
}  // namespace kelmora::files
