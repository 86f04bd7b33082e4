// The real program under Xvfb with a window manager: it starts on a copy of the demo signing folder,
// shows its top-level window "Kelmora", and ends with status 0 when the window is closed politely.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <thread>

#include "azure/profile.hpp"
#include "support/test_support.hpp"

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

// The exit status, or -1 when the process did not end in time.
int wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(50ms);
  }
  return -1;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (wait_for_exit(pid, 3000ms) < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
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
  // A configured Azure profile keeps the start-up question away; the update check fails quietly.
  azure::save_user_profile(azure::AZURE_ENDPOINTS[0], "demoaccount", "demoprofile");

  // A display number nobody uses.
  int display = 90 + static_cast<int>(getpid() % 400);
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(display)) || fs::exists("/tmp/.X" + std::to_string(display) + "-lock"))
    ++display;
  const std::string name = ":" + std::to_string(display);
  const pid_t xvfb = spawn({"Xvfb", name, "-screen", "0", "1400x900x24", "-nolisten", "tcp"});
  ASSERT_GT(xvfb, 0);
  testing::ScopedEnv display_env("DISPLAY", name);
  for (int i = 0; i < 100 && !fs::exists("/tmp/.X11-unix/X" + std::to_string(display)); ++i)
    std::this_thread::sleep_for(50ms);
  const pid_t wm = spawn({"openbox", "--sm-disable"});
  std::this_thread::sleep_for(500ms);

  const std::string program = std::string(KELMORA_BINARY_TREE) + "/bin/kelmora";
  const pid_t app = spawn({program, "--journal-root", (dir / "journal").string(), "--source-root", signing.string()});
  ASSERT_GT(app, 0);

  // Wait for the managed top-level window titled exactly "Kelmora".
  std::string window_id;
  for (int i = 0; i < 200 && window_id.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    const std::string list = capture({"wmctrl", "-l"});
    std::size_t start = 0;
    while (start < list.size()) {
      const std::size_t end = list.find('\n', start);
      const std::string line = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (line.size() > 8 && line.substr(line.size() - 8) == " Kelmora") window_id = line.substr(0, line.find(' '));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  EXPECT_FALSE(window_id.empty()) << "no window titled Kelmora appeared";
  EXPECT_TRUE(fs::exists(dir / "journal" / "kelmora.csv"));
  if (!window_id.empty()) {
    std::this_thread::sleep_for(1500ms);  // the update check starts after 1.2 s; closing must not wait for it
    capture({"wmctrl", "-i", "-c", window_id});
    EXPECT_EQ(wait_for_exit(app, 10s), 0);
  }
  stop(app);
  stop(wm);
  stop(xvfb);
}

}  // namespace
}  // namespace kelmora
