// Synchronisation end to end on a generated signing folder (signing_folder_generator.hpp), seen two ways:
//   - in process: sync_journal + calculate_stats in a child process of their own, with rows per second,
//     CPU time, peak resident memory and the ledger hashing's share: where the time goes;
//   - whole process: what a user waits for. The real command-line tool,
//     `kelmora-journal sync --journal-root <workspace> --source-root <signing folder>`, is started with
//     posix_spawn (no shell) N times. First N runs into a fresh workspace each (a new machine, a team's
//     first synchronisation: the workspace and the mirror are removed before each, nothing is reused);
//     the last of them leaves the workspace that the later runs re-synchronise into, with the tool mirroring
//     kelmora.csv into the signing folder as it does for a user: N runs with nothing changed (journal
//     and mirror are only read), then N runs with both changed near their start before each run (both
//     are written again), then N runs each after a new signing, a row more in the manual log (journal,
//     mirror and ledger are written; the log gets its length back at the end). Wall time is taken with a
//     steady clock around spawn..wait, user and system time and the peak resident memory come from
//     wait4(). Printed: median, minimum and maximum wall time, the medians of user time, system time
//     and peak memory, and the raw logs' bytes and lines and the journal's size;
//   - reading on: the desktop window's refreshes, one Synchroniser in a child process (time_read_on).
// Nothing is asserted: wall time depends on what else runs on the machine.
//
// Usage:
//   bench_sync [--runs N] [--tool PATH] [rows...]   default rows 25000 250000 1000000, 5 runs
//   bench_sync --generate DIR ROWS                   writes a signing folder and prints what it holds
//   bench_sync --sync DIR                            only the in-process synchronisation (profiling)
//   bench_sync --process DIR [--runs N] [--tool PATH]   only the whole-process timing on an existing
//                                                    signing folder (workspace in a temporary folder)
//   bench_sync --read-on DIR [--runs N]              only the window's refreshes (Synchroniser) on an
//                                                    existing signing folder
// The tool is looked for next to this executable unless --tool names it. TZ is set to Europe/Berlin
// for everything, the tool included: the generator's repeated manual rows carry identities made in the
// local time zone, and only a synchronisation in the same zone folds them.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "core/files.hpp"
#include "journal/ledger.hpp"
#include "journal/stats.hpp"
#include "journal/sync.hpp"
#include "signing_folder_generator.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr double MB = 1e6;

// ---- in process ----------------------------------------------------------------------------------

// sync_journal + calculate_stats on `base`/signing into `base`/journal-in-process, in this process.
int run_in_process(const fs::path& base, std::uint64_t rows) {
  const fs::path signing = base / "signing";
  const fs::path journal = base / "journal-in-process";
  const long rss_before = kelmora::bench::peak_rss_kib();

  const double cpu_start = kelmora::bench::cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  const kelmora::RecordList records = kelmora::sync_journal(journal, signing, true);
  const auto synced = std::chrono::steady_clock::now();
  const kelmora::JournalStats stats = kelmora::calculate_stats(records);
  const auto done = std::chrono::steady_clock::now();
  const double cpu = kelmora::bench::cpu_seconds() - cpu_start;

  const double sync_s = std::chrono::duration<double>(synced - start).count();
  const double stats_s = std::chrono::duration<double>(done - synced).count();
  const double total_s = sync_s + stats_s;
  std::printf(
      "  in process:    entries %9zu  sync %7.3f s  stats %6.3f s  total %7.3f s  %10.0f rows/s  CPU %6.3f s "
      "(%10.0f rows/s)  peak RSS %7.1f MB (before sync %5.1f MB)  total=%lld\n",
      records.size(), sync_s, stats_s, total_s, static_cast<double>(rows) / total_s, cpu,
      static_cast<double>(rows) / cpu, static_cast<double>(kelmora::bench::peak_rss_kib()) / 1024.0,
      static_cast<double>(rss_before) / 1024.0, static_cast<long long>(stats.total));
  std::fflush(stdout);

  // The ledger's share: hashing both logs against their entries (the check a later synchronisation
  // makes), on bytes already in memory as the synchronisation has them.
  const auto ledger = kelmora::read_ledger(journal);
  const std::string ledger_folder = kelmora::ledger_folder_text(signing);
  const std::string ledger_resolved = kelmora::ledger_resolved_text(signing);
  std::string logs[2];
  int i = 0;
  for (std::string_view name : {kelmora::AUTOMATIC_LOG_NAME, kelmora::MANUAL_LOG_NAME}) {
    const fs::path path = signing / std::string(name);
    if (fs::exists(path)) logs[i] = kelmora::files::read_file(path);
    ++i;
  }
  const double hash_start = kelmora::bench::cpu_seconds();
  i = 0;
  for (std::string_view name : {kelmora::AUTOMATIC_LOG_NAME, kelmora::MANUAL_LOG_NAME})
    kelmora::compare_log(logs[i++],
                         ledger ? ledger->history(ledger_folder, ledger_resolved, name).available : nullptr);
  const double hash_cpu = kelmora::bench::cpu_seconds() - hash_start;
  std::printf("  ledger hashing CPU %6.3f s (%4.1f %% of the synchronisation's CPU time)\n", hash_cpu,
              100.0 * hash_cpu / cpu);
  std::fflush(stdout);
  return 0;
}

// ---- whole process -------------------------------------------------------------------------------

struct ProcessRun {
  double wall_s = 0;
  double user_s = 0;
  double sys_s = 0;
  double peak_mb = 0;
};

double seconds_of(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// One run of `tool sync --journal-root workspace --source-root source`, its standard output (the
// journal's path) discarded. nullopt, with a message, when it cannot start or does not end with 0.
std::optional<ProcessRun> run_tool(const fs::path& tool, const fs::path& workspace, const fs::path& source) {
  std::vector<std::string> args = {tool.string(),      "sync",          "--journal-root",
                                   workspace.string(), "--source-root", source.string()};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawn_error = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawn_error != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", tool.c_str(), std::strerror(spawn_error));
    return std::nullopt;
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) {
    std::fprintf(stderr, "wait4 failed: %s\n", std::strerror(errno));
    return std::nullopt;
  }
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s sync ended with status %d\n", tool.c_str(), status);
    return std::nullopt;
  }
  ProcessRun run;
  run.wall_s = std::chrono::duration<double>(end - start).count();
  run.user_s = seconds_of(usage.ru_utime);
  run.sys_s = seconds_of(usage.ru_stime);
  run.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
  return run;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// Changes one byte near the start of a file in place, as a new entry at the top of the journal would.
void spoil(const fs::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "r+b");
  if (f == nullptr) return;
  std::fseek(f, 200, SEEK_SET);
  std::fputc('~', f);
  std::fclose(f);
}

// Appends the row of a new signing to the manual log, later than every generated row, as the wrapper
// does after signing a file.
void add_signing(const fs::path& manual_log, int number) {
  std::FILE* f = std::fopen(manual_log.c_str(), "ab");
  if (f == nullptr) return;
  std::fprintf(f,
               ",2027-01-15T10:%02d:%02d+01:00,,,,,E:\\bench\\Neu-%d.exe,,,Valid,op-bench-%d,"
               "\"CN=Tervane Software GmbH, C=DE\",%064d,,,\r\n",
               number / 60 % 60, number % 60, number, number, number);
  std::fclose(f);
}

// The whole-process figures for the signing folder `source`, with its workspace in `workspace_base`:
// re-synchronising with nothing changed (the journal and its mirror already hold what is written and
// are only read); with both differing from their first rows on (they are written again); and after a
// new signing, a row more in the manual log (journal, mirror and ledger are written). Signings come
// minutes apart, so before each of those runs the system writes out what the run before left to
// write; the manual log gets its old length back at the end.
int time_process(const fs::path& tool, const fs::path& source, const fs::path& workspace, int runs) {
  std::printf("  whole process: %s sync --journal-root <workspace> --source-root <signing folder>\n",
              tool.c_str());
  std::printf(
      "                 %d run(s) into a fresh workspace, then %d timed re-sync(s) into the last one; mirror "
      "on\n",
      runs, runs);
  std::fflush(stdout);
  const fs::path manual_log = source / kelmora::MANUAL_LOG_NAME;
  std::error_code no_log;
  const auto manual_bytes = fs::file_size(manual_log, no_log);
  enum class Case { FirstSync, NothingChanged, JournalChanged, NewSigning };
  for (const Case change : {Case::FirstSync, Case::NothingChanged, Case::JournalChanged, Case::NewSigning}) {
    if (change == Case::NewSigning && no_log) continue;  // no log to add to
    std::vector<double> wall, user, sys, peak;
    for (int i = 0; i < runs; ++i) {
      if (change == Case::FirstSync) {
        std::error_code ignored;
        fs::remove_all(workspace, ignored);
        fs::remove(source / kelmora::JOURNAL_FILE_NAME, ignored);
        ::sync();
      } else if (change == Case::JournalChanged) {
        spoil(workspace / kelmora::JOURNAL_FILE_NAME);
        spoil(source / kelmora::JOURNAL_FILE_NAME);
      } else if (change == Case::NewSigning) {
        add_signing(manual_log, i);
        ::sync();
      }
      const auto run = run_tool(tool, workspace, source);
      if (change == Case::NewSigning && (i + 1 == runs || !run)) {
        std::error_code ignored;
        fs::resize_file(manual_log, manual_bytes, ignored);
      }
      if (!run) return 1;
      wall.push_back(run->wall_s);
      user.push_back(run->user_s);
      sys.push_back(run->sys_s);
      peak.push_back(run->peak_mb);
    }
    std::error_code ec;
    const auto journal_bytes = fs::file_size(workspace / kelmora::JOURNAL_FILE_NAME, ec);
    std::printf(
        "    %s wall median %7.3f s (min %7.3f s, max %7.3f s)  user %7.3f s  sys %6.3f s  "
        "peak RSS %7.1f MB  journal %7.1f MB\n",
        change == Case::FirstSync        ? "first sync:      "
        : change == Case::NothingChanged ? "nothing changed: "
        : change == Case::JournalChanged ? "journal changed: "
                                         : "new signing:     ",
        median(wall), *std::min_element(wall.begin(), wall.end()),
        *std::max_element(wall.begin(), wall.end()), median(user), median(sys), median(peak),
        ec ? 0.0 : static_cast<double>(journal_bytes) / MB);
    std::fflush(stdout);
  }
  return 0;
}

// ---- reading on -----------------------------------------------------------------------------------

// What the desktop window's refreshes cost: one Synchroniser, as the window keeps it, synchronises the
// signing folder `source` into `workspace` once in full, then `runs` times with nothing changed and
// `runs` times each after a new signing (a row more in the manual log, written out to disk first as
// with signings minutes apart; the log gets its old length back at the end). Each run must read on;
// one that reads whole is reported.
int time_read_on(const fs::path& source, const fs::path& workspace, int runs) {
  std::printf("  reading on:    one Synchroniser in this process (the window's refreshes); mirror on\n");
  std::fflush(stdout);
  kelmora::Synchroniser synchroniser;
  auto start = std::chrono::steady_clock::now();
  synchroniser.run(workspace, source);
  std::printf("    first run, in full:  wall %7.3f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  const fs::path manual_log = source / kelmora::MANUAL_LOG_NAME;
  std::error_code no_log;
  const auto manual_bytes = fs::file_size(manual_log, no_log);
  int result = 0;
  for (const bool new_signing : {false, true}) {
    if (new_signing && no_log) continue;  // no log to add to
    std::vector<double> wall, cpu;
    std::string read_whole;  // why the first run that read whole did
    const char* whole_check = "";
    for (int i = 0; i < runs; ++i) {
      if (new_signing) {
        add_signing(manual_log, 100 + i);
        ::sync();
      }
      const double cpu_start = kelmora::bench::cpu_seconds();
      start = std::chrono::steady_clock::now();
      try {
        synchroniser.run(workspace, source);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "synchronisation failed: %s\n", e.what());
        result = 1;
      }
      wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      cpu.push_back(kelmora::bench::cpu_seconds() - cpu_start);
      if (read_whole.empty() && synchroniser.last_decision() != kelmora::ReadOnDecision::ReadOn)
        read_whole = "  (some runs READ WHOLE: " +
                     std::string(kelmora::read_on_decision_name(synchroniser.last_decision())) + ")";
    }
    if (new_signing) {
      // Reading on must give what reading whole gives: the journals are compared byte for byte.
      const fs::path whole = workspace.parent_path() / (workspace.filename().string() + "-whole");
      kelmora::sync_journal(whole, source, false);
      const bool same = kelmora::files::read_file(whole / kelmora::JOURNAL_FILE_NAME) ==
                        kelmora::files::read_file(workspace / kelmora::JOURNAL_FILE_NAME);
      whole_check = same ? "    journal as a full synchronisation writes it: yes\n"
                         : "    journal as a full synchronisation writes it: NO\n";
      if (!same) result = 1;
      std::error_code ignored;
      fs::remove_all(whole, ignored);
      fs::resize_file(manual_log, manual_bytes, ignored);
    }
    std::printf("    %s wall median %7.3f s (min %7.3f s, max %7.3f s)  CPU (all threads) %7.3f s%s\n",
                new_signing ? "new signing:    " : "nothing changed:", median(wall),
                *std::min_element(wall.begin(), wall.end()), *std::max_element(wall.begin(), wall.end()),
                median(cpu), read_whole.c_str());
    std::fputs(whole_check, stdout);
    std::fflush(stdout);
  }
  return result;
}

// ---- folders -------------------------------------------------------------------------------------

void print_folder(const kelmora::bench::GeneratedFolder& f) {
  const std::uint64_t rows = f.automatic_rows + f.manual_rows;
  const auto share = [rows](std::uint64_t n) {
    return rows ? 100.0 * static_cast<double>(n) / static_cast<double>(rows) : 0.0;
  };
  std::printf("  raw logs %.1f MB (%llu bytes) in %llu lines; %llu automatic and %llu manual rows\n",
              static_cast<double>(f.bytes) / MB, static_cast<unsigned long long>(f.bytes),
              static_cast<unsigned long long>(f.lines), static_cast<unsigned long long>(f.automatic_rows),
              static_cast<unsigned long long>(f.manual_rows));
  std::printf(
      "  costly cases: %llu manual rows repeat an automatic row (%.1f %% of the manual rows); of all rows "
      "%.2f %% repairable misread text, %.2f %% unrepairable, %.2f %% correct umlauts, %.2f %% quoted notes "
      "(%.2f %% with line breaks), %.2f %% paths over 100 characters, %.2f %% of 230 or more\n",
      static_cast<unsigned long long>(f.duplicate_rows),
      f.manual_rows ? 100.0 * static_cast<double>(f.duplicate_rows) / static_cast<double>(f.manual_rows)
                    : 0.0,
      share(f.repairable_rows), share(f.unrepairable_rows), share(f.umlaut_rows), share(f.quoted_note_rows),
      share(f.multiline_rows), share(f.long_path_rows), share(f.very_long_path_rows));
  std::printf("  %.2f %% of the rows with every cell quoted, %.2f %% with the signing tool's whole output\n",
              share(f.fully_quoted_rows), share(f.long_output_rows));
  std::printf("  time forms:");
  for (const auto& [name, count] : f.time_forms) std::printf(" %s %.2f %%;", name.c_str(), share(count));
  std::printf("\n");
  std::fflush(stdout);
}

// Bytes and lines of the two raw logs of an existing folder.
void print_existing_folder(const fs::path& folder) {
  std::uint64_t bytes = 0, lines = 0;
  for (std::string_view name : {kelmora::AUTOMATIC_LOG_NAME, kelmora::MANUAL_LOG_NAME}) {
    const fs::path path = folder / std::string(name);
    if (!fs::exists(path)) continue;
    const std::string text = kelmora::files::read_file(path);
    bytes += text.size();
    lines += static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  }
  std::printf("%s: raw logs %.1f MB (%llu bytes) in %llu lines\n", folder.c_str(),
              static_cast<double>(bytes) / MB, static_cast<unsigned long long>(bytes),
              static_cast<unsigned long long>(lines));
  std::fflush(stdout);
}

fs::path make_temp_folder() {
  char folder_template[] = "/tmp/kelmora-bench-XXXXXX";
  if (!mkdtemp(folder_template)) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return folder_template;
}

// One size: generate, the in-process figures, the whole-process figures, the reading on. Everything but
// the whole-process runs happens in child processes, so that this process stays small:
// a program started by posix_spawn inherits its parent's peak memory figure (Linux counts what the
// parent's memory had reached in ru_maxrss of the new program), and the tool's peak would otherwise read
// as at least the generator's.
int run_size(std::uint64_t rows, const fs::path& tool, int runs) {
  const fs::path base = make_temp_folder();
  std::printf("rows %llu\n", static_cast<unsigned long long>(rows));
  int result = kelmora::bench::in_child([&] {
    print_folder(kelmora::bench::generate_signing_folder(base / "signing", rows));
    return 0;
  });
  if (result == 0) {
    if (kelmora::bench::in_child([&] { return run_in_process(base, rows); }) != 0) result = 1;
    if (time_process(tool, base / "signing", base / "workspace", runs) != 0) result = 1;
    if (kelmora::bench::in_child(
            [&] { return time_read_on(base / "signing", base / "workspace-read-on", runs); }) != 0)
      result = 1;
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  return result;
}

fs::path default_tool() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::path(".") : self.parent_path()) / "kelmora-journal";
}

}  // namespace

int main(int argc, char** argv) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "--generate") {
    std::printf("%s\n", args[1].c_str());
    print_folder(
        kelmora::bench::generate_signing_folder(args[1], std::strtoull(args[2].c_str(), nullptr, 10)));
    return 0;
  }
  if (args.size() == 2 && args[0] == "--sync") {
    const fs::path dir = args[1];
    const auto records = kelmora::sync_journal(dir / "journal", dir, false);
    std::printf("%lld entries\n", static_cast<long long>(kelmora::calculate_stats(records).total));
    return 0;
  }

  fs::path tool = default_tool();
  int runs = 5;
  std::optional<fs::path> process_folder;
  bool read_on_only = false;
  std::vector<std::uint64_t> sizes;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool has_value = i + 1 < args.size();
    if (args[i] == "--runs" && has_value) {
      runs = std::max(1, std::atoi(args[++i].c_str()));
    } else if (args[i] == "--tool" && has_value) {
      tool = args[++i];
    } else if (args[i] == "--process" && has_value) {
      process_folder = args[++i];
    } else if (args[i] == "--read-on" && has_value) {
      process_folder = args[++i];
      read_on_only = true;
    } else if (!args[i].empty() && args[i].find_first_not_of("0123456789") == std::string::npos) {
      sizes.push_back(std::strtoull(args[i].c_str(), nullptr, 10));
    } else {
      std::fprintf(stderr,
                   "usage: bench_sync [--runs N] [--tool PATH] [rows...]\n"
                   "       bench_sync --process DIR [--runs N] [--tool PATH]\n"
                   "       bench_sync --read-on DIR [--runs N]\n"
                   "       bench_sync --generate DIR ROWS\n"
                   "       bench_sync --sync DIR\n");
      return 2;
    }
  }
  if (!fs::exists(tool)) {
    std::fprintf(stderr, "%s not found; build the target kelmora-journal or name it with --tool\n",
                 tool.c_str());
    return 1;
  }
  tool = fs::absolute(tool);

  if (process_folder) {
    print_existing_folder(*process_folder);
    const fs::path base = make_temp_folder();
    const int result = read_on_only
                           ? time_read_on(fs::absolute(*process_folder), base / "workspace", runs)
                           : time_process(tool, fs::absolute(*process_folder), base / "workspace", runs);
    std::error_code ec;
    fs::remove_all(base, ec);
    return result;
  }
  if (sizes.empty()) sizes = {25'000, 250'000, 1'000'000};
  int status_all = 0;
  for (std::uint64_t rows : sizes) status_all |= run_size(rows, tool, runs);
  return status_all;
}
