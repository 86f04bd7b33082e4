// The real program under Xvfb with a window manager: it starts on a copy of the demo signing folder,
// shows its top-level window "Kelmora", and ends with status 0 when the window is closed politely.
// Every wait is on a condition; the time limits only guard against hanging.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "azure/profile.hpp"
#include "core/timestamp.hpp"
#include "support/test_support.hpp"
#include "update/update_check.hpp"

extern char** environ;

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Standard output of a short helper program (xdotool, wmctrl), started without a shell.
std::string capture(const std::vector<std::string>& args) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  std::string out;
  std::array<char, 4096> buffer{};
  ssize_t n = 0;
  while (rc == 0 && (n = read(pipe_fds[0], buffer.data(), buffer.size())) > 0) out.append(buffer.data(), n);
  close(pipe_fds[0]);
  if (rc == 0) waitpid(pid, nullptr, 0);
  return out;
}

bool tool_exists(const char* name) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"})
    if (access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
  return false;
}

// The exit status of a child that has ended, or -1 while it runs (or was already reaped).
int exit_status(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Ends a helper process that may still run (SIGTERM, then SIGKILL after a grace period) and reaps it.
void stop(pid_t pid) {
  if (pid <= 0 || kill(pid, SIGTERM) != 0) return;
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (exit_status(pid) == -1) {
    if (std::chrono::steady_clock::now() >= end) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
}

// Xvfb on a display number it picks itself (-displayfd); the number is read from a pipe.
pid_t start_xvfb(std::string& display) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  const std::string fd = std::to_string(fds[1]);
  std::vector<std::string> args = {"Xvfb", "-displayfd",  fd,          "-screen",
                                   "0",    "1400x900x24", "-nolisten", "tcp"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string number;
  char c = 0;
  while (rc == 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (rc != 0) return -1;
  if (number.empty()) {
    stop(pid);
    return -1;
  }
  display = ":" + number;
  return pid;
}

// Polls `done` until it holds or the generous guard against hanging has passed.
bool eventually(const std::function<bool()>& done, std::chrono::seconds guard = 60s) {
  const auto end = std::chrono::steady_clock::now() + guard;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The id of the top-level window titled exactly `title` in `wmctrl -l`, or empty.
std::string window_titled(const std::string& title) {
  const std::string list = capture({"wmctrl", "-l"});
  std::size_t start = 0;
  while (start < list.size()) {
    const std::size_t end = list.find('\n', start);
    const std::string line = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.size() > title.size() && line.substr(line.size() - title.size() - 1) == " " + title)
      return line.substr(0, line.find(' '));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

TEST(DesktopEndToEnd, OpensTheMainWindowAndEndsWithZeroWhenClosed) {
  for (const char* tool : {"Xvfb", "openbox", "wmctrl"})
    ASSERT_TRUE(tool_exists(tool)) << tool << " is missing: scripts/install-deps.sh --test installs it";

  testing::TempDir dir;
  const fs::path signing = dir / "signing";
  fs::copy(fs::path(KELMORA_SOURCE_TREE) / "examples" / "demo-signing", signing, fs::copy_options::recursive);
  testing::ScopedEnv appdata("LOCALAPPDATA", (dir / "appdata").string());
  testing::ScopedEnv home("HOME", (dir / "home").string());
  testing::ScopedEnv root("KELMORA_ROOT", std::nullopt);
  testing::ScopedEnv platform("QT_QPA_PLATFORM", "xcb");
  // A configured Azure profile keeps the start-up question away.
  azure::save_user_profile(azure::AZURE_ENDPOINTS[0], "demoaccount", "demoprofile");
  // The update check has already run today, so the program does not contact the maker's host (a
  // check would rewrite the state file with its outcome).
  update::UpdateState state = update::UpdateState::object();
  state["last_check_date"] = timeutil::date_text(update::local_today());
  update::save_update_state(state);
  const std::string state_before = testing::read_bytes(update::default_update_state_file());

  std::string display;
  const pid_t xvfb = start_xvfb(display);
  ASSERT_GT(xvfb, 0) << "Xvfb did not start";
  testing::ScopedEnv display_env("DISPLAY", display);
  pid_t wm = spawn({"openbox", "--sm-disable"});
  // wmctrl -m answers once a window manager runs on the display. On a loaded machine openbox has been
  // seen to give up at once, unable to open a display that answered wmctrl right after; it is started
  // again then.
  EXPECT_TRUE(eventually([&] {
    if (exit_status(wm) != -1) wm = spawn({"openbox", "--sm-disable"});
    return capture({"wmctrl", "-m"}).find("Name:") != std::string::npos;
  })) << "openbox did not start";

  const std::string program = std::string(KELMORA_BINARY_TREE) + "/bin/kelmora";
  const pid_t app =
      spawn({program, "--journal-root", (dir / "journal").string(), "--source-root", signing.string()});
  ASSERT_GT(app, 0);

  // The managed top-level window titled exactly "Kelmora".
  std::string window_id;
  EXPECT_TRUE(eventually([&] { return !(window_id = window_titled("Kelmora")).empty(); }))
      << "no window titled Kelmora appeared";
  EXPECT_TRUE(fs::exists(dir / "journal" / "kelmora.csv"));
  if (!window_id.empty()) {
    capture({"wmctrl", "-i", "-c", window_id});
    int status = -1;
    EXPECT_TRUE(eventually([&] { return (status = exit_status(app)) != -1; })) << "the program did not end";
    EXPECT_EQ(status, 0);
  }
  EXPECT_EQ(testing::read_bytes(update::default_update_state_file()), state_before);
  stop(app);
  stop(wm);
  stop(xvfb);
}

}  // namespace
}  // namespace kelmora
