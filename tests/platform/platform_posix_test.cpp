#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "os_error_of.hpp"
#include "platform/platform.hpp"
#include "support/test_support.hpp"

namespace kelmora::platform {
namespace {

using kelmora::testing::read_bytes;
using kelmora::testing::ScopedEnv;
using kelmora::testing::TempDir;
using kelmora::testing::write_bytes;

// Waits up to five seconds for a file with content to appear.
std::string wait_for_file(const fs::path& path) {
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    if (fs::exists(path, ec) && fs::file_size(path, ec) > 0) return read_bytes(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

// Number of child processes of this process that are zombies.
int zombie_children() {
  int count = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  while (dirent* e = ::readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == ::getpid() &&
        state == 'Z') {
      ++count;
    }
  }
  ::closedir(proc);
  return count;
}

using test::message_of;
using test::os_error_of;

// A stand-in for xdg-open that records its arguments, one per line, behind their count.
fs::path fake_opener(const TempDir& dir) {
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  write_bytes(bin / "xdg-open",
              "#!/bin/sh\n"
              "out=\"$(dirname \"$0\")/../args.txt\"\n"
              "{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > \"$out.part\"\n"
              "mv \"$out.part\" \"$out\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  return bin;
}

TEST(PlatformPosix, SameFolderResolvesLinksAndRelativePaths) {
  TempDir dir;
  fs::create_directories(dir / "work");
  fs::create_directories(dir / "other");
  fs::create_directory_symlink(dir / "work", dir / "link");
  EXPECT_TRUE(same_folder(dir / "work", dir / "link"));
  EXPECT_TRUE(same_folder(dir / "work", dir / "other" / ".." / "work" / "."));
  EXPECT_FALSE(same_folder(dir / "work", dir / "other"));
  EXPECT_FALSE(same_folder(dir / "work", dir / "missing"));
  EXPECT_TRUE(same_folder(dir / "missing", dir / "link" / ".." / "missing"));
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir.path());
  EXPECT_TRUE(same_folder("work", dir / "link"));
  fs::current_path(old_cwd);
}

TEST(PlatformPosix, ReplaceFileRenamesOverTheTarget) {
  TempDir dir;
  write_bytes(dir / "a.tmp", "neu");
  write_bytes(dir / "a", "alt");
  replace_file(dir / "a.tmp", dir / "a");
  EXPECT_EQ(read_bytes(dir / "a"), "neu");
  EXPECT_FALSE(fs::exists(dir / "a.tmp"));
  const auto error = os_error_of([&] { replace_file(dir / "fehlt.tmp", dir / "a"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), std::error_code(ENOENT, std::generic_category()));
  EXPECT_EQ(error->path(), dir / "fehlt.tmp");
  EXPECT_STREQ(error->what(), ("[Errno 2] No such file or directory: '" + (dir / "fehlt.tmp").string() +
                               "' -> '" + (dir / "a").string() + "'")
                                  .c_str());
  EXPECT_EQ(read_bytes(dir / "a"), "neu");
}

// A hold on a file about to be replaced lets the page cache drop the file's contents, which stay on the
// disk as they were; a link is not followed, so an empty hold drops nothing.
TEST(PlatformPosix, AHoldLetsTheCacheDropTheContentsOfAFileAboutToBeReplaced) {
  TempDir dir;
  if (const std::string why = kelmora::testing::page_cache_unusable(dir.path()); !why.empty())
    GTEST_SKIP() << why;
  const std::string content(std::size_t{1} << 20, 'k');
  write_bytes(dir / "journal", content);
  {
    const int fd = ::open((dir / "journal").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fsync(fd), 0);  // only pages on the disk can be dropped
    ::close(fd);
  }
  fs::create_symlink(dir / "journal", dir / "verweis");
  EXPECT_EQ(read_bytes(dir / "journal"), content);
  const std::size_t cached = kelmora::testing::cached_pages(dir / "journal");
  ASSERT_GT(cached, 0u);

  FileHold(dir / "verweis").forget_cached_contents();
  EXPECT_EQ(kelmora::testing::cached_pages(dir / "journal"), cached);
  FileHold(dir / "journal").forget_cached_contents();
  EXPECT_EQ(kelmora::testing::cached_pages(dir / "journal"), 0u);
  EXPECT_EQ(read_bytes(dir / "journal"), content);
}

// How many descriptors of this process are open on files that no longer have a name.
int open_unnamed_files() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (!ec && target.ends_with(" (deleted)")) ++count;
  }
  return count;
}

// Waits up to five seconds until `count` descriptors are open on unnamed files.
bool unnamed_files_come_to(int count) {
  for (int i = 0; i < 500 && open_unnamed_files() != count; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return open_unnamed_files() == count;
}

TEST(PlatformPosix, AHoldKeepsAReplacedRegularFileUntilItIsReleased) {
  TempDir dir;
  write_bytes(dir / "gross", std::string(4096, 'a'));
  write_bytes(dir / "klein", "ab");
  fs::create_directory(dir / "ordner");
  fs::create_symlink(dir / "gross", dir / "verweis");
  ASSERT_EQ(::mkfifo((dir / "rohr").c_str(), 0600), 0);  // opening it must not wait for a writer
  const struct {
    const char* name;
    bool holds;
  } cases[] = {{"gross", true},    {"klein", true}, {"ordner", false},
               {"verweis", false}, {"rohr", false}, {"fehlt", false}};
  for (const auto& c : cases) EXPECT_EQ(FileHold(dir / c.name).holds(), c.holds) << c.name;

  const int before = open_unnamed_files();
  FileHold hold(dir / "gross");
  write_bytes(dir / "gross.tmp", "neu");
  replace_file(dir / "gross.tmp", dir / "gross");
  EXPECT_EQ(read_bytes(dir / "gross"), "neu");
  EXPECT_EQ(open_unnamed_files(), before + 1);
  FileHold moved = std::move(hold);
  EXPECT_FALSE(hold.holds());
  moved.release();
  EXPECT_FALSE(moved.holds());
  EXPECT_EQ(open_unnamed_files(), before);

  // Released in the background, one hold after another, each of them soon.
  for (const char* content : {"dritte", "vierte"}) {
    FileHold replaced(dir / "gross");
    write_bytes(dir / "gross.tmp", content);
    replace_file(dir / "gross.tmp", dir / "gross");
    release_in_background(std::move(replaced));
    EXPECT_FALSE(replaced.holds());
  }
  EXPECT_EQ(read_bytes(dir / "gross"), "vierte");
  EXPECT_TRUE(unnamed_files_come_to(before));
}

// Whether any process still has `path`, replaced and so without a name, open.
bool anyone_holds_replaced(const fs::path& path) {
  const std::string unnamed = path.string() + " (deleted)";
  std::error_code ec;
  for (const auto& process : fs::directory_iterator("/proc", ec)) {
    std::error_code gone;  // a process may end while it is looked at
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", gone)) {
      if (fs::read_symlink(fd.path(), gone).string() == unnamed) return true;
    }
  }
  return false;
}

// A process that ends with a hold still waiting ends normally, whoever reads its output sees the end,
// and the replaced file is let go of.
TEST(PlatformPosix, HoldsWaitingWhenTheProcessEndsAreLetGoOf) {
  TempDir dir;
  write_bytes(dir / "gross", std::string(1 << 20, 'a'));
  int output[2];
  ASSERT_EQ(::pipe(output), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(output[0]);
    FileHold replaced(dir / "gross");
    write_bytes(dir / "gross.tmp", "neu");
    replace_file(dir / "gross.tmp", dir / "gross");
    release_in_background(std::move(replaced));
    if (::write(output[1], "x", 1) != 1) ::_exit(1);
    std::exit(0);  // with the writing end still open, as a standard output would be
  }
  ::close(output[1]);
  std::string received;
  char buffer[64];
  for (ssize_t n; (n = ::read(output[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0)
      received.append(buffer, static_cast<std::size_t>(n));
    else if (errno != EINTR)
      break;
  }
  ::close(output[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(received, "x");
  EXPECT_EQ(read_bytes(dir / "gross"), "neu");
  bool held = anyone_holds_replaced(dir / "gross");
  for (int i = 0; i < 500 && held; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    held = anyone_holds_replaced(dir / "gross");
  }
  EXPECT_FALSE(held);
}

// A child made by fork() while the releasing thread waits has a copy of it but not the thread: holds
// handed over in the child are released there at once, and the child still ends when it calls exit().
TEST(PlatformPosix, AForkedChildReleasesItsHoldsAndEnds) {
  TempDir dir;
  write_bytes(dir / "vorher", "alt");
  FileHold started(dir / "vorher");
  write_bytes(dir / "vorher.tmp", "neu");
  replace_file(dir / "vorher.tmp", dir / "vorher");
  release_in_background(std::move(started));  // the thread now waits for this hold to be due
  write_bytes(dir / "gross", std::string(1 << 20, 'a'));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    FileHold replaced(dir / "gross");
    write_bytes(dir / "gross.tmp", "neu");
    replace_file(dir / "gross.tmp", dir / "gross");
    release_in_background(std::move(replaced));
    std::exit(anyone_holds_replaced(dir / "gross") ? 3 : 0);
  }
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 500 && ended == 0; ++i) {
    ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ended == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the child did not end";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The mode a file was created with, read while it is still open and empty.
fs::perms created_mode(const fs::path& path, bool owner_only) {
  OutputFile file = create_new_file(path, owner_only);
  EXPECT_TRUE(file.is_open());
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return static_cast<fs::perms>(st.st_mode & 07777);
}

// Whatever stands under the name may be another writer's file: it is neither removed nor written
// through, and the creation says so.
TEST(PlatformPosix, NewFilesNeverRemoveOrFollowWhatStandsUnderTheName) {
  TempDir dir;
  write_bytes(dir / "fremd", "fremd");
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> squatters = {
      {"another writer's file", [](const fs::path& p) { write_bytes(p, "halb geschrieben"); }},
      {"link to a file", [&](const fs::path& p) { fs::create_symlink(dir / "fremd", p); }},
      {"dangling link", [&](const fs::path& p) { fs::create_symlink(dir / "neu-angelegt", p); }},
      {"folder", [](const fs::path& p) { fs::create_directories(p / "inhalt"); }},
  };
  for (const auto& [what, plant] : squatters) {
    SCOPED_TRACE(what);
    const fs::path temp = dir / "a.tmp";
    plant(temp);
    const auto before = fs::symlink_status(temp).type();
    EXPECT_EQ(message_of([&] { create_new_file(temp, false); }),
              "[Errno 17] File exists: '" + temp.string() + "'");
    EXPECT_EQ(fs::symlink_status(temp).type(), before);
    EXPECT_EQ(read_bytes(dir / "fremd"), "fremd");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "neu-angelegt")));
    fs::remove_all(temp);
  }
  OutputFile file = create_new_file(dir / "a.tmp", false);
  file.write("neu");
  file.close();
  EXPECT_EQ(read_bytes(dir / "a.tmp"), "neu");
}

TEST(PlatformPosix, NewFilesHaveTheirModeFromTheFirstMoment) {
  TempDir dir;
  const mode_t old_mask = ::umask(0);  // nothing narrows the mode asked for at creation
  const fs::perms owner_only = created_mode(dir / "metadata.json.tmp", true);
  const fs::perms normal = created_mode(dir / "installation-id.txt.tmp", false);
  ::umask(old_mask);
  EXPECT_EQ(owner_only, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(normal, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
}

TEST(PlatformPosix, ExistingTargetsAreOpenedButNeverCreated) {
  TempDir dir;
  EXPECT_EQ(message_of([&] { open_existing_for_writing(dir / "fehlt"); }),
            "[Errno 2] No such file or directory: '" + (dir / "fehlt").string() + "'");
  EXPECT_FALSE(fs::exists(dir / "fehlt"));

  write_bytes(dir / "alt", "langer alter Inhalt");
  OutputFile file = open_existing_for_writing(dir / "alt");
  ASSERT_TRUE(file.is_open());
  file.write("neu");
  file.close();
  file.close();  // closing again does nothing
  EXPECT_EQ(read_bytes(dir / "alt"), "neu");

  // Writes that fail name the file and the cause; a device needs no synchronising.
  OutputFile full = open_existing_for_writing("/dev/full");
  ASSERT_TRUE(full.is_open());
  const auto error = os_error_of([&] { full.write("x"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), std::errc::no_space_on_device);
  EXPECT_STREQ(error->what(), "[Errno 28] No space left on device: '/dev/full'");
  full.sync();
}

TEST(PlatformPosix, EnvironmentAndHome) {
  {
    ScopedEnv unset("KELMORA_PLATFORM_TEST", std::nullopt);
    EXPECT_EQ(get_env("KELMORA_PLATFORM_TEST"), std::nullopt);
  }
  {
    ScopedEnv empty("KELMORA_PLATFORM_TEST", "");
    EXPECT_EQ(get_env("KELMORA_PLATFORM_TEST"), std::optional<std::string>(""));
  }
  {
    ScopedEnv home("HOME", "/srv/nutzer//");
    EXPECT_EQ(home_folder(), fs::path("/srv/nutzer"));
  }
  {
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_TRUE(home_folder().is_absolute());
  }
}

TEST(PlatformPosix, WindowsOnlyServicesAreAbsent) {
  EXPECT_EQ(user_registry().read_string("Software\\TervaneSoftware\\Kelmora", "_f3a91c7e"), std::nullopt);
  const NamedMutexClaim claim = create_named_mutex("Local\\TervaneSoftware.Kelmora.Gui");
  EXPECT_EQ(claim.mutex, nullptr);
  EXPECT_FALSE(claim.already_exists);
  EXPECT_FALSE(bring_window_to_front("Kelmora"));
  // Writing the registry and copying a bitmap are services this system does not offer.
  for (const std::function<void()>& unsupported : std::vector<std::function<void()>>{
           [] { user_registry().write_string("Software\\TervaneSoftware\\Kelmora", "_f3a91c7e", "x"); },
           [] { set_clipboard_dib("BM"); }}) {
    const auto error = os_error_of(unsupported);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), std::errc::operation_not_supported);
  }
}

TEST(PlatformPosix, SpawnPassesArgumentsVerbatimWithoutShellAndLeavesNoZombie) {
  TempDir dir;
  const std::string name = "a b; $(echo x) `id` 'q' \"*\"";
  spawn_detached({"touch", (dir / name).string()});
  for (int i = 0; i < 500 && !fs::exists(dir / name); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(dir / name));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  int zombies = 1;
  for (int i = 0; i < 500 && (zombies = zombie_children()) > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(zombies, 0);

  EXPECT_EQ(message_of([] { spawn_detached({"kelmora-no-such-program"}); }),
            "[Errno 2] No such file or directory: 'kelmora-no-such-program'");
  for (const std::vector<std::string>& refused :
       {std::vector<std::string>{}, {""}, {"touch", std::string("a\0b", 3)}}) {
    const auto error = os_error_of([&] { spawn_detached(refused); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), std::errc::invalid_argument);
  }
}

TEST(PlatformPosix, OpenUrlAndFolderHandOneArgumentToXdgOpen) {
  TempDir dir;
  const fs::path bin = fake_opener(dir);
  ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");

  open_url("https://example.com/a b?x=1&y=$(id)");
  EXPECT_EQ(wait_for_file(dir / "args.txt"), "1\nhttps://example.com/a b?x=1&y=$(id)\n");
  fs::remove(dir / "args.txt");

  fs::create_directories(dir / "Ordner mit Leerzeichen");
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir.path());
  open_folder("Ordner mit Leerzeichen");
  fs::current_path(old_cwd);
  EXPECT_EQ(wait_for_file(dir / "args.txt"), "1\n" + (dir / "Ordner mit Leerzeichen").string() + "\n");

  // Only addresses go to xdg-open: no options, no bare paths or program names, no files as folders.
  for (const char* refused :
       {"--help", "", "/usr/bin/xterm", "kelmora.desktop", "javascript:alert(1)", "-x:y"}) {
    const auto error = os_error_of([&] { open_url(refused); });
    ASSERT_TRUE(error) << refused;
    EXPECT_EQ(error->code(), std::make_error_code(std::errc::invalid_argument)) << refused;
  }
  write_bytes(dir / "programm.sh", "#!/bin/sh\n");
  for (const fs::path& no_folder : {dir / "programm.sh", dir / "fehlt"}) {
    const auto error = os_error_of([&] { open_folder(no_folder); });
    ASSERT_TRUE(error) << no_folder;
    EXPECT_EQ(error->code(), std::error_code(ENOTDIR, std::generic_category()));
    EXPECT_EQ(error->path(), no_folder);
  }
  fs::remove(dir / "args.txt");
  open_url("MAILTO:support@example.com");
  EXPECT_EQ(wait_for_file(dir / "args.txt"), "1\nMAILTO:support@example.com\n");
}

TEST(PlatformPosix, ProgramArgumentsLeaveOutTheProgramName) {
  char name[] = "kelmora";
  char first[] = "--json";
  char second[] = "ä b";
  char* argv[] = {name, first, second, nullptr};
  EXPECT_EQ(program_arguments(3, argv), (std::vector<std::string>{"--json", "ä b"}));
  EXPECT_TRUE(program_arguments(1, argv).empty());
  EXPECT_TRUE(program_arguments(0, argv).empty());
}

TEST(PlatformPosix, MeansAbsentForWhatTheFileSystemReportsOfPathsThatNameNothing) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  std::error_code ec;
  (void)fs::file_size(dir / "missing", ec);
  EXPECT_TRUE(means_absent(ec)) << ec.message();
  (void)fs::file_size(dir / "file" / "below", ec);
  EXPECT_TRUE(means_absent(ec)) << ec.message();
  (void)fs::file_size(dir / std::string(5000, 'n'), ec);
  EXPECT_TRUE(means_absent(ec)) << ec.message();
  EXPECT_FALSE(means_absent(std::make_error_code(std::errc::permission_denied)));
  EXPECT_FALSE(means_absent(std::make_error_code(std::errc::io_error)));
  EXPECT_FALSE(means_absent({}));
}

}  // namespace
}  // namespace kelmora::platform
