// Times sync_journal + calculate_stats on a generated signing folder and prints rows per second and
// the peak resident memory. Usage: bench_sync [rows...]   (default: 25000 250000 1000000)
// Every size runs in a child process of its own, so each peak is measured alone. Wall-clock time
// depends on what else runs on the machine; the CPU time of the process is printed beside it.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "core/files.hpp"
#include "journal/ledger.hpp"
#include "journal/stats.hpp"
#include "journal/sync.hpp"
#include "signing_folder_generator.hpp"

namespace {

int run_one(std::uint64_t rows) {
  namespace fs = std::filesystem;
  char folder_template[] = "/tmp/kelmora-bench-XXXXXX";
  if (!mkdtemp(folder_template)) return 1;
  const fs::path base = folder_template;
  const auto folder = kelmora::bench::generate_signing_folder(base / "signing", rows);
  const long rss_before = kelmora::bench::peak_rss_kib();

  const double cpu_start = kelmora::bench::cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  const kelmora::RecordList records = kelmora::sync_journal(base / "journal", base / "signing", true);
  const auto synced = std::chrono::steady_clock::now();
  const kelmora::JournalStats stats = kelmora::calculate_stats(records);
  const auto done = std::chrono::steady_clock::now();
  const double cpu = kelmora::bench::cpu_seconds() - cpu_start;

  const double sync_s = std::chrono::duration<double>(synced - start).count();
  const double stats_s = std::chrono::duration<double>(done - synced).count();
  const double total_s = sync_s + stats_s;
  std::printf(
      "rows %9llu  raw logs %7.1f MB  entries %9zu  sync %7.3f s  stats %6.3f s  total %7.3f s  "
      "%10.0f rows/s  CPU %6.3f s (%10.0f rows/s)  peak RSS %7.1f MB (before sync %5.1f MB)  total=%lld\n",
      static_cast<unsigned long long>(rows), static_cast<double>(folder.bytes) / 1e6, records.size(), sync_s,
      stats_s, total_s, static_cast<double>(rows) / total_s, cpu, static_cast<double>(rows) / cpu,
      static_cast<double>(kelmora::bench::peak_rss_kib()) / 1024.0, static_cast<double>(rss_before) / 1024.0,
      static_cast<long long>(stats.total));
  std::fflush(stdout);

  // The ledger's share: hashing both logs against their entries (the check a later synchronisation
  // makes), on bytes already in memory as the synchronisation has them.
  const auto ledger = kelmora::read_ledger(base / "journal");
  const std::string ledger_folder = kelmora::ledger_folder_text(base / "signing");
  std::string logs[2];
  int i = 0;
  for (std::string_view name : {kelmora::AUTOMATIC_LOG_NAME, kelmora::MANUAL_LOG_NAME}) {
    const fs::path path = base / "signing" / std::string(name);
    if (fs::exists(path)) logs[i] = kelmora::files::read_file(path);
    ++i;
  }
  const double hash_start = kelmora::bench::cpu_seconds();
  i = 0;
  for (std::string_view name : {kelmora::AUTOMATIC_LOG_NAME, kelmora::MANUAL_LOG_NAME})
    kelmora::compare_log(logs[i++], ledger ? ledger->last(ledger_folder, name) : nullptr);
  const double hash_cpu = kelmora::bench::cpu_seconds() - hash_start;
  std::printf("  ledger hashing CPU %6.3f s (%4.1f %% of the synchronisation's CPU time)\n", hash_cpu,
              100.0 * hash_cpu / cpu);
  std::fflush(stdout);
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // For profiling: "--generate DIR ROWS" writes a folder, "--sync DIR" only synchronises it.
  if (argc == 4 && std::string(argv[1]) == "--generate") {
    kelmora::bench::generate_signing_folder(argv[2], std::strtoull(argv[3], nullptr, 10));
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "--sync") {
    const std::filesystem::path dir = argv[2];
    const auto records = kelmora::sync_journal(dir / "journal", dir, false);
    std::printf("%lld entries\n", static_cast<long long>(kelmora::calculate_stats(records).total));
    return 0;
  }
  std::vector<std::uint64_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {25'000, 250'000, 1'000'000};
  int status_all = 0;
  for (std::uint64_t rows : sizes) {
    const pid_t pid = fork();
    if (pid == 0) _exit(run_one(rows));
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) status_all = 1;
  }
  return status_all;
}
