// Exports of large journals: wall time and peak memory per format, at three sizes so that the growth
// can be read off. Usage: bench_exports [records] (default 100000; also runs a quarter and a half).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "exports/exports.hpp"

namespace {

namespace fs = std::filesystem;
using kelmora::RecordList;

}  // namespace

int main(int argc, char** argv) {
  const std::size_t full = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  // The process id keeps the folders of runs at the same time apart.
  const fs::path folder = fs::temp_directory_path() / ("kelmora-bench-exports-" + std::to_string(::getpid()));
  fs::create_directories(folder);

  struct Format {
    const char* name;
    // One signature for all formats lets a single loop measure them alike.
    std::function<void(const RecordList&, const fs::path&)> write;
  };
  const std::vector<Format> formats = {
      {"csv", kelmora::exports::export_csv},
      {"json", kelmora::exports::export_json},
      {"xml", kelmora::exports::export_xml},
      {"xls", kelmora::exports::export_xls},
      {"ods", [](const RecordList& r, const fs::path& p) { kelmora::exports::export_ods(r, p); }},
  };

  std::printf("%-6s %9s %10s %10s %12s %14s\n", "format", "records", "seconds", "cpu s", "file MiB",
              "extra peak MiB");
  // Whole-number division: 100000 gives 25000, 50000 and 100000. Each size doubles the one before,
  // so a figure that grows linearly doubles from block to block.
  for (std::size_t count : {full / 4, full / 2, full}) {
    // Made once per size and outside the timing; all formats write the same records.
    const RecordList records = kelmora::bench::synthetic_records(count);
    for (const auto& format : formats) {
      const fs::path target = folder / (std::string("bench.") + format.name);
      // The peak is reset before every export, or a hungrier format measured earlier would hide
      // this one's. The current size is read next, with the records already in memory, so the
      // difference leaves them out.
      kelmora::bench::reset_peak_rss();
      const long before = kelmora::bench::current_rss_kib();
      const double cpu_start = kelmora::bench::cpu_seconds();
      const auto start = std::chrono::steady_clock::now();
      format.write(records, target);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const double cpu = kelmora::bench::cpu_seconds() - cpu_start;
      // Read before the printing below, so that only the export can have raised it. The figures
      // are in KiB: a peak of 300000 over 197600 before prints as 100.0 MiB.
      const long peak = kelmora::bench::peak_rss_kib();
      std::printf("%-6s %9zu %10.3f %10.3f %12.1f %14.1f\n", format.name, count, seconds, cpu,
                  static_cast<double>(fs::file_size(target)) / (1024.0 * 1024.0),
                  static_cast<double>(peak - before) / 1024.0);
    }
  }
  fs::remove_all(folder);
  return 0;
}
