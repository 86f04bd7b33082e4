// "check-release" over a release folder of many signed programs: walking, the Authenticode digest and
// the journal's SHA-256 of every file in one pass each, on all processors. Goal: at least 300 MB/s of
// hashing over 1,000 files of 1 MB on the two-core build machine (the files lie in the page cache, as
// a freshly built release does).
//
// Usage: bench_check_release [files] [MB per file] [runs] [signed template.exe]
//   (default: 1000 1 5; without a template one is made by tests/signature/make_fixtures.sh)
// Every file is the template with filler inserted before its certificate table, so each carries a
// full signature (time stamp included) and the whole file is hashed twice; the digests no longer
// match, which costs the same.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/files.hpp"
#include "core/tasks.hpp"
#include "core/timestamp.hpp"
#include "journal/digest_index.hpp"
#include "tools/release_check.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::uint32_t get_u32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}
void put_u32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelmora;
  const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000;
  const std::size_t megabytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  const fs::path work = fs::temp_directory_path() / ("kelmora-bench-release-" + std::to_string(::getpid()));
  fs::create_directories(work / "release");

  fs::path template_file;
  if (argc > 4) {
    template_file = argv[4];
  } else {
    const std::string command = "bash '" + std::string(KELMORA_SOURCE_DIR_PATH) +
                                "/tests/signature/make_fixtures.sh' '" + (work / "fixtures").string() +
                                "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "could not make a signed template (osslsigncode, openssl, MinGW-w64 needed)\n");
      return 1;
    }
    template_file = work / "fixtures" / "timestamped.exe";
  }
  const std::string signed_program = files::read_file(template_file);
  const std::size_t pe = get_u32(signed_program, 0x3c);
  const std::size_t entry =
      pe + 24 + (static_cast<unsigned char>(signed_program[pe + 25]) == 0x02 ? 144 : 128);
  const std::size_t table = get_u32(signed_program, entry);
  const std::size_t target = megabytes * 1000 * 1000;
  std::size_t filler = target > signed_program.size() ? target - signed_program.size() : 0;
  filler -= filler % 8;
  std::string bytes = signed_program.substr(0, table);
  for (std::size_t i = 0; i < filler; ++i) bytes.push_back(static_cast<char>((i * 131) >> 5));
  bytes += signed_program.substr(table);
  put_u32(bytes, entry, static_cast<std::uint32_t>(table + filler));
  for (std::size_t i = 0; i < count; ++i) {
    bytes[table] = static_cast<char>(i);  // files of their own
    files::write_file_atomic(work / "release" / ("program-" + std::to_string(i) + ".exe"), bytes,
                             {.durable = false});
  }
  const double total_mb = static_cast<double>(bytes.size()) * static_cast<double>(count) / 1e6;

  std::printf("check-release: %zu files of %.2f MB (%.0f MB), %u processors\n", count,
              static_cast<double>(bytes.size()) / 1e6, total_mb, tasks::processors());
  std::vector<double> rates;
  const DigestIndex journal;
  for (int run = 0; run < runs; ++run) {
    tools::ReleaseOptions options;
    options.examine.now = timeutil::current_time();
    const auto start = Clock::now();
    const tools::ReleaseReport report = tools::check_release({work / "release"}, journal, options);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (report.files.size() != count) {
      std::fprintf(stderr, "examined %zu files instead of %zu\n", report.files.size(), count);
      return 1;
    }
    rates.push_back(total_mb / seconds);
    std::printf("  run %d: %.3f s, %.0f MB/s\n", run + 1, seconds, total_mb / seconds);
  }
  std::sort(rates.begin(), rates.end());
  std::printf("MB/s: min %.0f, median %.0f, max %.0f (goal: at least 300)\n", rates.front(),
              rates[rates.size() / 2], rates.back());
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
