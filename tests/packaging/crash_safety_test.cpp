// Kills the programs with SIGKILL at random moments while they replace their files, and checks that
// every file is then either the complete old or the complete new version, and that the next run
// succeeds. Covers the journal (kelmora-journal sync, with its mirror in the source root and its
// ledger) and the writers of installation-id.txt, update-state.json and Azure\metadata.json.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kelmora::testing::read_bytes;
using kelmora::testing::TempDir;
using kelmora::testing::write_bytes;
using Clock = std::chrono::steady_clock;

constexpr int KILLS = 50;

// A started child process; killed and reaped by the owner.
pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The inherited environment, with the given variables replacing inherited ones of the same name.
  std::vector<std::string> env_texts;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const bool replaced = std::any_of(extra_env.begin(), extra_env.end(), [&](const std::string& extra) {
      const std::string_view name(extra.data(), extra.find('=') + 1);
      return entry.substr(0, name.size()) == name;
    });
    if (!replaced) env_texts.emplace_back(entry);
  }
  for (const auto& e : extra_env) env_texts.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return status;
}

int run(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
  const int status = wait_for(start(args, extra_env));
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether the child has ended, without reaping it (kill_after still waits for it).
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Kills the child after `delay`; true when it was still running (killed in the middle of its work).
bool kill_after(pid_t pid, std::chrono::microseconds delay) {
  std::this_thread::sleep_for(delay);
  kill(pid, SIGKILL);
  const int status = wait_for(pid);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

std::string file_state(const fs::path& path, const std::string& a, const std::string& b) {
  if (!fs::exists(path)) return "missing";
  const std::string bytes = read_bytes(path);
  if (bytes == a) return "A";
  if (bytes == b) return "B";
  return "mixed (" + std::to_string(bytes.size()) + " bytes)";
}

// Whether `folder` holds an entry other than `known`: a temporary file that a kill in the middle of a
// replacement left behind (whatever its name).
// Whether a temporary file stands in the folder that was not among `left` (those left by runs killed
// before): a replacement is in progress, or was when the run was killed.
bool holds_a_new_temporary_file(const fs::path& folder, const std::vector<std::string>& left) {
  for (const std::string& name : kelmora::testing::temporary_files(folder))
    if (std::find(left.begin(), left.end(), name) == left.end()) return true;
  return false;
}

// The file's inode number (0 when it is missing): a replacement by rename gives the name a new one.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A raw log of `rows` automatic signing rows; `variant` changes every row's identity and content.
std::string signature_log(int rows, int variant) {
  std::mt19937_64 rng(static_cast<unsigned>(variant) + 7);
  std::string out =
      "\xEF\xBB\xBFTimestamp,ArtifactPath,Reason,ZipEntry,Title,AfterStatus,AfterSha256,RunId\r\n";
  char line[512];
  for (int i = 0; i < rows; ++i) {
    std::snprintf(
        line, sizeof line,
        "2025-%02d-%02dT%02d:%02d:%02d+01:00,C:\\Builds\\Prog%d\\release\\app%d-%d.exe,signing,,Programm %d,"
        "Valid,%016llx%016llx%016llx%016llx,run-%d-%d\r\n",
        i % 12 + 1, i % 28 + 1, i % 24, i % 60, (i * 7 + variant) % 60, i % 17, i, variant, i % 17,
        static_cast<unsigned long long>(rng()), static_cast<unsigned long long>(rng()),
        static_cast<unsigned long long>(rng()), static_cast<unsigned long long>(rng()), variant, i);
    out += line;
  }
  return out;
}

TEST(CrashSafety, KilledJournalSyncLeavesACompleteJournalAndMirror) {
  TempDir dir;
  const fs::path source = dir / "signing";
  const fs::path workspace = dir / "workspace";
  fs::create_directories(source);
  const std::string logs[2] = {signature_log(12000, 0), signature_log(12500, 1)};
  const std::string tool = KELMORA_JOURNAL_TOOL;
  const std::vector<std::string> sync = {
      tool, "sync", "--journal-root", workspace.string(), "--source-root", source.string()};

  // The two complete journals, and how long a whole run takes.
  std::string journal[2];
  Clock::duration longest{};
  for (int v : {1, 0}) {
    write_bytes(source / "signature-log.csv", logs[v]);
    const auto started = Clock::now();
    ASSERT_EQ(run(sync), 0);
    longest = std::max(longest, Clock::now() - started);
    journal[v] = read_bytes(workspace / "kelmora.csv");
    ASSERT_EQ(read_bytes(source / "kelmora.csv"), journal[v]);
  }
  ASSERT_NE(journal[0], journal[1]);

  std::mt19937 rng(20261216);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(longest * 11 / 10).count();
  std::uniform_int_distribution<long long> delay(0, span);
  int interrupted = 0;
  int workspace_changed = 0;
  std::string previous_ledger = read_bytes(workspace / "kelmora-ledger.jsonl");
  int mid_replacement = 0;  // kills that left a temporary file beside a journal
  for (int i = 0; i < KILLS; ++i) {
    const int target = (i + 1) % 2;  // the journal currently holds version 1 - target
    write_bytes(source / "signature-log.csv", logs[target]);
    const ino_t journal_before = inode_of(workspace / "kelmora.csv");
    const std::vector<std::string> left_in_workspace = kelmora::testing::temporary_files(workspace);
    const std::vector<std::string> left_in_source = kelmora::testing::temporary_files(source);
    const auto replacing = [&] {
      return holds_a_new_temporary_file(workspace, left_in_workspace) ||
             holds_a_new_temporary_file(source, left_in_source);
    };
    const pid_t sync_pid = start(sync);
    // A third of the kills are spread over the whole run. So that others land at the moments that
    // matter whatever the machine's speed, a third wait for a temporary file beside a journal (a
    // replacement in progress) and a third for the workspace journal to have been replaced (the mirror
    // and the ledger still to come), and then strike within a few milliseconds.
    const int kind = i % 3;
    const auto guard = Clock::now() + std::chrono::seconds(60);  // against hanging only
    const auto waiting = [&] { return Clock::now() < guard && !has_ended(sync_pid); };
    if (kind == 1) {
      while (!replacing() && waiting()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    } else if (kind == 2) {
      while (inode_of(workspace / "kelmora.csv") == journal_before && waiting())
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (kill_after(sync_pid, std::chrono::microseconds(kind == 0 ? delay(rng) : delay(rng) % 3000)))
      ++interrupted;
    if (replacing()) ++mid_replacement;

    const std::string in_workspace = file_state(workspace / "kelmora.csv", journal[0], journal[1]);
    const std::string in_source = file_state(source / "kelmora.csv", journal[0], journal[1]);
    ASSERT_TRUE(in_workspace == "A" || in_workspace == "B")
        << "kill " << i << ": workspace journal " << in_workspace;
    ASSERT_TRUE(in_source == "A" || in_source == "B") << "kill " << i << ": mirrored journal " << in_source;
    if (in_workspace == (target == 0 ? "A" : "B")) ++workspace_changed;

    // The next run succeeds, and leaves no temporary file of its own behind. Those of the killed run
    // stay: nothing can tell them from another writer's that is still at work.
    const std::vector<std::string> killed_in_workspace = kelmora::testing::temporary_files(workspace);
    const std::vector<std::string> killed_in_source = kelmora::testing::temporary_files(source);
    ASSERT_EQ(run(sync), 0) << "run after kill " << i;
    ASSERT_EQ(read_bytes(workspace / "kelmora.csv"), journal[target]);
    ASSERT_EQ(read_bytes(source / "kelmora.csv"), journal[target]);
    ASSERT_EQ(kelmora::testing::temporary_files(workspace), killed_in_workspace);
    ASSERT_EQ(kelmora::testing::temporary_files(source), killed_in_source);
    // The ledger (each run records the swapped log) only ever grows by whole lines.
    const std::string ledger = read_bytes(workspace / "kelmora-ledger.jsonl");
    ASSERT_TRUE(ledger.starts_with(previous_ledger) && ledger.size() > previous_ledger.size() &&
                ledger.ends_with("}\n"))
        << "kill " << i << ": ledger of " << ledger.size() << " bytes after " << previous_ledger.size();
    previous_ledger = ledger;
  }
  std::printf(
      "kelmora-journal sync: %d of %d kills interrupted a run, %d in the middle of replacing a journal; "
      "%d runs had replaced the journal\n",
      interrupted, KILLS, mid_replacement, workspace_changed);
  // The kills must have hit the moments that matter, or the checks above prove nothing.
  EXPECT_GT(mid_replacement, 0) << "no kill landed while a journal was being written";
  EXPECT_GT(workspace_changed, 0) << "no kill landed after the journal was replaced";
}

class StateFileCrash : public ::testing::TestWithParam<const char*> {};

TEST_P(StateFileCrash, KilledWriterLeavesTheOldOrTheNewFile) {
  TempDir dir;
  const std::string kind = GetParam();
  const std::string writer = KELMORA_CRASH_WRITER;
  const fs::path appdata = dir / "localappdata";
  const fs::path target =
      kind == std::string("azure-profile")
          ? appdata / "TervaneSoftware" / "Kelmora" / "Azure" / "metadata.json"
          : dir / "TervaneSoftware" / "Kelmora" / (kind + (kind == "update-state" ? ".json" : ".txt"));
  const std::vector<std::string> env = {"LOCALAPPDATA=" + appdata.string(),
                                        "HOME=" + (dir / "home").string()};
  auto writer_run = [&](const char* count) {
    return std::vector<std::string>{writer, kind, target.string(), count};
  };

  ASSERT_EQ(run(writer_run("2"), env), 0);
  const std::string b = read_bytes(target);
  ASSERT_EQ(run(writer_run("1"), env), 0);
  const std::string a = read_bytes(target);
  ASSERT_NE(a, b);

  std::mt19937 rng(4711);
  std::uniform_int_distribution<int> delay(0, 20000);
  // The writer alternates A and B until it is killed. Once the file holds B the writer is inside its
  // loop (a loaded machine may take longer to start it than any fixed delay); the kill then lands at a
  // random moment of the alternation.
  int found[2] = {0, 0};    // kills after which the file was A, B
  int mid_replacement = 0;  // kills that left a temporary file beside it
  for (int i = 0; i < KILLS; ++i) {
    const std::vector<std::string> left = kelmora::testing::temporary_files(target.parent_path());
    const pid_t writer_pid = start(writer_run("0"), env);
    const auto guard = Clock::now() + std::chrono::seconds(60);  // against hanging only
    while (file_state(target, a, b) != "B" && Clock::now() < guard && !has_ended(writer_pid))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_TRUE(kill_after(writer_pid, std::chrono::microseconds(delay(rng))))
        << "kill " << i << ": the writer had ended or never wrote B";
    const std::string state = file_state(target, a, b);
    ASSERT_TRUE(state == "A" || state == "B") << "kill " << i << ": " << target << " is " << state;
    ++found[state == "B"];
    if (holds_a_new_temporary_file(target.parent_path(), left)) ++mid_replacement;
    ASSERT_EQ(run(writer_run("1"), env), 0) << "run after kill " << i;
    ASSERT_EQ(read_bytes(target), a);
  }
  std::printf("%s: of %d kills %d found A, %d found B, %d left a temporary file\n", kind.c_str(), KILLS,
              found[0], found[1], mid_replacement);
  // The kills must have hit the moments that matter, or the checks above prove nothing.
  EXPECT_GT(found[0], 0) << "no kill landed after A was written";
  EXPECT_GT(mid_replacement, 0) << "no kill landed in the middle of a replacement";
}

INSTANTIATE_TEST_SUITE_P(Writers, StateFileCrash,
                         ::testing::Values("installation-id", "update-state", "azure-profile"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

}  // namespace
