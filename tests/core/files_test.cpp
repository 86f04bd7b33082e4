#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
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
  // Large files are read in two halves at once: every byte must land in its place, for an even and an
  // odd length, and for halves smaller than a page.
  for (const std::size_t size :
       {std::size_t{1}, std::size_t{4097}, std::size_t{1} << 20, (std::size_t{1} << 20) + 5}) {
    std::string large(size, '\0');
    for (std::size_t i = 0; i < size; ++i) large[i] = static_cast<char>((i * 31 + i / 4096) % 251);
    write_bytes(dir / "large", large);
    EXPECT_TRUE(bulk::view(read_bulk(dir / "large", {.read_in_halves_from = 0})) == large) << size;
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
  // A file under a temporary name may be another writer's, in the middle of its work: it is left alone.
  write_bytes(dir / "kelmora.csv.tmp", "halb geschrieben und viel länger als der neue Inhalt");
  write_file_atomic(target, "zweite");
  EXPECT_EQ(read_bytes(target), "zweite");
  EXPECT_EQ(read_bytes(dir / "kelmora.csv.tmp"), "halb geschrieben und viel länger als der neue Inhalt");
  fs::remove(dir / "kelmora.csv.tmp");

  // Two writers of one target at once write under names of their own; the later commit wins.
  {
    AtomicWriter first(target);
    AtomicWriter second(target);
    first.write("von eins");
    second.write("von zwei");
    EXPECT_EQ(testing::temporary_files(dir.path()).size(), 2U);
    for (const std::string& name : testing::temporary_files(dir.path()))
      EXPECT_THAT(name, ::testing::MatchesRegex(std::string("kelmora\\.csv") + testing::TEMPORARY_SUFFIX));
    first.commit();
    EXPECT_EQ(read_bytes(target), "von eins");
    second.commit();
    EXPECT_EQ(read_bytes(target), "von zwei");
  }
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
  EXPECT_THAT(testing::temporary_files(dir.path()), IsEmpty());

  // A missing folder names the temporary file that could not be created.
  const fs::path nowhere = dir / "fehlt" / "a.json";
  EXPECT_THAT(testing::file_error_of([&] { write_file_atomic(nowhere, "{}"); }),
              ::testing::MatchesRegex("\\[Errno 2\\] .*/fehlt/a\\.json" +
                                      std::string(testing::TEMPORARY_SUFFIX) + "'"));
}

TEST(Files, CopyReplacesTheTargetAndNamesAnUnreadableSource) {
  TempDir dir;
  std::string big(2 * 1024 * 1024 + 3, 'k');  // more than one piece of the copy
  big[1048577] = '\0';
  write_bytes(dir / "quelle.csv", big);
  write_bytes(dir / "ziel.csv", "alt");
  copy_file_atomic(dir / "quelle.csv", dir / "ziel.csv");
  EXPECT_EQ(read_bytes(dir / "ziel.csv"), big);
  EXPECT_THAT(testing::temporary_files(dir.path()), IsEmpty());

  write_bytes(dir / "ziel.csv", "alt");
  EXPECT_EQ(testing::file_error_of([&] { copy_file_atomic(dir / "fehlt.csv", dir / "ziel.csv"); }),
            error_message(ENOENT, dir / "fehlt.csv"));
  EXPECT_EQ(read_bytes(dir / "ziel.csv"), "alt");
  EXPECT_THAT(testing::temporary_files(dir.path()), IsEmpty());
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
    EXPECT_THAT(testing::temporary_files(dir.path()), IsEmpty());
  }
}

TEST(Files, AnUnfinishedWriterLeavesTheTargetAndNoTemporaryFile) {
  TempDir dir;
  write_bytes(dir / "a.csv", "alt");
  {
    AtomicWriter writer(dir / "a.csv");
    writer.write("halb");
    EXPECT_EQ(testing::temporary_files(dir.path()).size(), 1U);
  }
  EXPECT_EQ(read_bytes(dir / "a.csv"), "alt");
  EXPECT_THAT(testing::temporary_files(dir.path()), IsEmpty());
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

// A link planted under a temporary name, pointing at a file of someone else's, must neither change
// that file nor create it, nor be removed (it is not ours); the target receives the new content.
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
      EXPECT_TRUE(fs::is_symlink(dir / "kelmora.csv.tmp"));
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
        return ::testing::Value(message,
                                ::testing::MatchesRegex("\\[Errno 13\\] Permission denied: 'a\\.txt" +
                                                        std::string(testing::TEMPORARY_SUFFIX) + "'"))
                   ? std::string()
                   : message;
      },
      ChildSetup{.folder = dir.path(), .unprivileged = true});
  ::chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(result, "");
  EXPECT_EQ(read_bytes(dir / "a.txt"), "alt");
  EXPECT_THAT(testing::temporary_files(dir.path()), IsEmpty());
}

TEST(Files, AtomicWriteReportsAFullDiskAndKeepsThePreviousFile) {
  TempDir dir;
  write_bytes(dir / "kelmora.csv", "alt");
  // Every write beyond 16 bytes fails, as on a full disk.
  const std::string result = run_in_child(
      [] { return testing::file_error_of([] { write_file_atomic("kelmora.csv", std::string(4096, 'n')); }); },
      ChildSetup{.folder = dir.path(), .max_file_size = 16});
  EXPECT_THAT(result, ::testing::MatchesRegex("\\[Errno 27\\] File too large: 'kelmora\\.csv" +
                                              std::string(testing::TEMPORARY_SUFFIX) + "'"));
  EXPECT_EQ(read_bytes(dir / "kelmora.csv"), "alt");
  EXPECT_THAT(testing::temporary_files(dir.path()), IsEmpty());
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

#ifdef __linux__
// Files that others can put in place: a link (where it must not be followed), a pipe or a device is
// refused by the open handle's facts, without waiting for a writer or reading without end, and a
// limit bounds what is read.
TEST(Files, ReadingRefusesLinksPipesDevicesAndFilesPastTheLimit) {
  TempDir dir;
  write_bytes(dir / "echt.csv", "a,b\r\n");
  fs::create_symlink(dir / "echt.csv", dir / "link.csv");
  ASSERT_EQ(::mkfifo((dir / "pipe.csv").c_str(), 0600), 0);
  const auto named = [](const fs::path& path, const std::string& text) {
    return "'" + path.string() + "': " + text;
  };
  const std::string not_regular = "keine gewöhnliche Datei (Gerät, Pipe oder Socket); sie wird nicht gelesen";
  struct Case {
    const char* what;
    fs::path path;
    ReadOptions options;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"link not followed",
       dir / "link.csv",
       {.follow_links = false},
       named(dir / "link.csv", "eine Verknüpfung wird nicht gelesen, nur eine gewöhnliche Datei")},
      {"pipe without a writer", dir / "pipe.csv", {}, named(dir / "pipe.csv", not_regular)},
      {"device without end", "/dev/zero", {}, named("/dev/zero", not_regular)},
      {"larger than the limit",
       dir / "echt.csv",
       {.max_bytes = 4},
       named(dir / "echt.csv", "größer als die Grenze von 4 Bytes")},
      // Its size says 0, its content is longer: the limit holds while reading, as for a growing file.
      {"passes the limit while read",
       "/proc/self/status",
       {.max_bytes = 16},
       named("/proc/self/status", "größer als die Grenze von 16 Bytes")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(testing::file_error_of([&] { read_file(c.path, c.options); }), c.message);
    EXPECT_EQ(testing::file_error_of([&] { read_bulk(c.path, c.options); }), c.message);
    EXPECT_EQ(testing::file_error_of([&] {
                read_chunks(
                    c.path, [](std::string_view) {}, c.options);
              }),
              c.message);
  }
  EXPECT_THROW(read_file(dir / "echt.csv", {.max_bytes = 4}), FileTooLarge);
  // Where allowed, a link is followed; a file of exactly the limit is read.
  EXPECT_EQ(read_file(dir / "link.csv"), "a,b\r\n");
  EXPECT_EQ(bulk::view(read_bulk(dir / "echt.csv", {.follow_links = false, .max_bytes = 5})), "a,b\r\n");
}

// What read_chunks handed on must be one state of the file: a file that changes meanwhile is refused.
TEST(Files, ReadingInPiecesNoticesAFileThatChangedMeanwhile) {
  TempDir dir;
  const fs::path file = dir / "signiert.exe";
  write_bytes(file, std::string((3 << 20) + 1, 'x'));
  int pieces = 0;
  const std::string message = testing::file_error_of([&] {
    read_chunks(file, [&](std::string_view) {
      if (++pieces == 1) {
        std::ofstream(file, std::ios::binary | std::ios::app) << "angehängt";
      }
    });
  });
  EXPECT_EQ(message, "'" + file.string() +
                         "': die Datei wurde während des Lesens geändert (Größe oder Änderungszeit)");
  std::uint64_t total = 0;
  read_chunks(file, [&](std::string_view piece) { total += piece.size(); });
  EXPECT_EQ(total, (3u << 20) + 1 + std::string("angehängt").size());
}

// Writers of one folder take turns, across processes and between two holders in one process.
TEST(Files, AFolderLockLetsOneWriterInAtATime) {
  TempDir dir;
  const std::string busy =
      "Der Ordner '" + dir.path().string() +
      "' wird von einem anderen Kelmora-Vorgang geschrieben; nach 0 Sekunden Warten wurde "
      "aufgegeben. Bitte später erneut versuchen.";
  std::atomic<bool> released{false};
  std::atomic<bool> in_order{false};
  {
    std::optional<FolderLock> held(std::in_place, dir.path(), std::chrono::seconds(0));
    EXPECT_EQ(testing::file_error_of([&] { FolderLock(dir.path(), std::chrono::seconds(0)); }), busy);
    EXPECT_EQ(testing::run_in_child([&] {
                try {
                  FolderLock other(dir.path(), std::chrono::seconds(0));
                } catch (const FolderBusy&) {
                  return std::string();
                }
                return std::string("the child got the lock");
              }),
              "");
    // A waiter gets in only once the holder has let go.
    std::thread waiter([&] {
      const FolderLock mine(dir.path(), std::chrono::seconds(60));
      in_order = released.load();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    released = true;
    held.reset();
    waiter.join();
  }
  EXPECT_TRUE(in_order);
  EXPECT_TRUE(fs::is_regular_file(dir / "kelmora.lock"));  // stays for the next writer

  // Something planted under the lock file's name is refused, never followed or removed.
  TempDir other;
  fs::create_symlink(dir / "kelmora.lock", other / "kelmora.lock");
  EXPECT_THAT(testing::file_error_of([&] { FolderLock(other.path(), std::chrono::seconds(0)); }),
              HasSubstr("[Errno 40]"));
  EXPECT_TRUE(fs::is_symlink(other / "kelmora.lock"));
}
#endif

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
