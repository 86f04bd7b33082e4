// Site build of large journals: wall time, processor time and peak memory of build_site with the
// records given (no synchronisation), at several sizes so that the growth can be read off.
// Usage: bench_site [records...]   (default: 25000 50000 100000)
// Every size runs in a child process of its own, so each peak is measured alone.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "core/files.hpp"
#include "journal/sync.hpp"
#include "site/site_build.hpp"

namespace {

namespace fs = std::filesystem;
using kelmora::RecordList;

std::uintmax_t folder_bytes(const fs::path& folder) {
  std::uintmax_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

int run_one(std::size_t count) {
  char folder_template[] = "/tmp/kelmora-bench-site-XXXXXX";
  if (!mkdtemp(folder_template)) return 1;
  const fs::path base = folder_template;
  const fs::path workspace = base / "ws";
  const RecordList records = kelmora::bench::synthetic_records(count);
  kelmora::files::create_directories(workspace);
  kelmora::files::write_file_atomic(workspace / "kelmora.csv", kelmora::journal_csv_text(records));
  const long rss_before = kelmora::bench::peak_rss_kib();

  const double cpu_start = kelmora::bench::cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  kelmora::site::build_site(workspace, &records, base / "src");
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = kelmora::bench::cpu_seconds() - cpu_start;
  const long rss_after = kelmora::bench::peak_rss_kib();

  std::printf(
      "%8zu records: build %.3f s wall, %.3f s CPU; peak RSS %.1f MiB (records %.1f MiB, build +%.1f MiB); "
      "site %.1f MB\n",
      count, wall, cpu, rss_after / 1024.0, rss_before / 1024.0, (rss_after - rss_before) / 1024.0,
      static_cast<double>(folder_bytes(workspace / "website-local")) / 1e6);
  std::fflush(stdout);
  fs::remove_all(base);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i)
    sizes.push_back(static_cast<std::size_t>(std::strtoull(argv[i], nullptr, 10)));
  if (sizes.empty()) sizes = {25000, 50000, 100000};
  int status = 0;
  for (std::size_t size : sizes)
    if (kelmora::bench::in_child([size] { return run_one(size); }) != 0) status = 1;
  return status;
}
