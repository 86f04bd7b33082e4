#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "core/error.hpp"
#include "core/files.hpp"
#include "support/test_support.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kelmora::files {
namespace {

using kelmora::testing::read_bytes;
using kelmora::testing::TempDir;
using kelmora::testing::write_bytes;

std::string failure_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const FileError& e) {
    return e.what();
  }
  return "no FileError";
}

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
}

TEST(Files, ReadErrorsNameTheFile) {
  TempDir dir;
  const fs::path missing = dir / "fehlt.csv";
  EXPECT_EQ(failure_of([&] { read_file(missing); }),
            "[Errno " + std::to_string(ENOENT) + "] " + std::strerror(ENOENT) + ": '" + missing.string() + "'");
  EXPECT_EQ(failure_of([&] { read_file(dir.path()); }),
            error_message(EISDIR, dir.path()));
  EXPECT_EQ(error_message(2, "/x/a.csv"), "[Errno 2] No such file or directory: '/x/a.csv'");
  EXPECT_EQ(error_message(std::make_error_code(std::errc::permission_denied), "/x"),
            "[Errno 13] Permission denied: '/x'");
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
  EXPECT_EQ(failure_of([&] { write_file_atomic(dir / "ordner.csv", "x"); }),
            error_message(EISDIR, dir / "ordner.csv"));
  EXPECT_TRUE(fs::is_directory(dir / "ordner.csv"));
  EXPECT_FALSE(fs::exists(dir / "ordner.csv.tmp"));

  // The temporary name is taken by a folder: the target stays as it was.
  write_bytes(dir / "journal.csv", "alt");
  fs::create_directories(dir / "journal.csv.tmp");
  const std::string message = failure_of([&] { write_file_atomic(dir / "journal.csv", "neu"); });
  EXPECT_NE(message.find("journal.csv.tmp'"), std::string::npos) << message;
  EXPECT_EQ(read_bytes(dir / "journal.csv"), "alt");

  // A missing folder names the temporary file that could not be created.
  const fs::path nowhere = dir / "fehlt" / "a.json";
  EXPECT_EQ(failure_of([&] { write_file_atomic(nowhere, "{}"); }),
            error_message(ENOENT, dir / "fehlt" / "a.json.tmp"));
}

#ifndef _WIN32
TEST(Files, AtomicWriteIntoReadOnlyFolderFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "file permissions do not bind the super-user";
  TempDir dir;
  write_bytes(dir / "a.txt", "alt");
  ::chmod(dir.path().c_str(), 0500);
  const std::string message = failure_of([&] { write_file_atomic(dir / "a.txt", "neu"); });
  ::chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(message, error_message(EACCES, dir / "a.txt.tmp"));
  EXPECT_EQ(read_bytes(dir / "a.txt"), "alt");
}

TEST(Files, AtomicWriteReportsAFullDiskAndKeepsThePreviousFile) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
  TempDir dir;
  write_bytes(dir / "kelmora.csv", "alt");
  // The temporary name leads to a device on which every write fails with "No space left on device".
  fs::create_symlink("/dev/full", dir / "kelmora.csv.tmp");
  EXPECT_EQ(failure_of([&] { write_file_atomic(dir / "kelmora.csv", "neu"); }),
            error_message(ENOSPC, dir / "kelmora.csv.tmp"));
  EXPECT_EQ(read_bytes(dir / "kelmora.csv"), "alt");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "kelmora.csv.tmp")));
}
#endif

TEST(Files, CreateDirectoriesAndRegularFiles) {
  TempDir dir;
  const fs::path nested = dir / "a" / "b" / "c";
  files::create_directories(nested);
  EXPECT_TRUE(fs::is_directory(nested));
  files::create_directories(nested);  // existing folder is fine
  write_bytes(dir / "datei", "x");
  EXPECT_EQ(failure_of([&] { files::create_directories(dir / "datei"); }), error_message(EEXIST, dir / "datei"));
  EXPECT_THROW(files::create_directories(dir / "datei" / "unter"), FileError);
  EXPECT_TRUE(files::is_regular_file(dir / "datei"));
  EXPECT_FALSE(files::is_regular_file(dir / "a"));
  EXPECT_FALSE(files::is_regular_file(dir / "fehlt"));
}

}  // namespace
}  // namespace kelmora::files
