// "Verify a file" on a big journal: builds the index by digest once (as each refresh does), hashes a
// file, and times the lookup that follows the hashing. Goal: the lookup on 1,000,000 entries takes
// less than 50 ms. Usage: bench_verify [entries] [file MiB]   (default: 1000000 64)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_support.hpp"
#include "core/crypto.hpp"
#include "journal/digest_index.hpp"

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace kelmora;
  const std::size_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::size_t file_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 64;

  // A file of its own, and a journal where every entry has a digest of its own, written in upper case
  // as the logs write it; the file's digest is signed three times, spread over the journal.
  const fs::path file =
      fs::temp_directory_path() / ("kelmora-bench-verify-" + std::to_string(::getpid()) + ".bin");
  {
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) >> 5);
    std::ofstream out(file, std::ios::binary);
    for (std::size_t i = 0; i < file_mib; ++i)
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  std::string file_digest = crypto::sha256_file_hex(file);
  std::string upper = file_digest;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return static_cast<char>(std::toupper(c)); });

  RecordList records = bench::synthetic_records(entries);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const bool planted = entries >= 3 && (i == entries / 7 || i == entries / 2 || i == entries - 1);
    records[i].set(Field::FileSha256, planted ? upper : crypto::sha256_hex(std::to_string(i)));
  }

  auto start = Clock::now();
  double cpu = bench::cpu_seconds();
  const DigestIndex index(records);
  const double build_ms = ms_since(start);
  const double build_cpu_ms = (bench::cpu_seconds() - cpu) * 1000.0;

  start = Clock::now();
  const std::string digest = crypto::sha256_file_hex(file);
  const double hash_ms = ms_since(start);

  // The lookup after hashing, once as the command does it and then the slowest of 1,000 repetitions.
  start = Clock::now();
  const auto matches = index.find(digest);
  const double lookup_ms = ms_since(start);
  double slowest_ms = 0;
  std::size_t total = 0;
  cpu = bench::cpu_seconds();
  for (int i = 0; i < 1000; ++i) {
    start = Clock::now();
    total += index.find(i % 2 ? digest : crypto::sha256_hex(std::to_string(i * 997))).size();
    slowest_ms = std::max(slowest_ms, ms_since(start));
  }
  const double mean_cpu_ms = (bench::cpu_seconds() - cpu);  // seconds for 1000 lookups = ms per lookup

  std::printf(
      "entries %zu  indexed %zu  index build %.1f ms, CPU %.1f ms (once per refresh)  hashing %zu MiB %.1f "
      "ms "
      "(%.0f MiB/s)\n"
      "lookup after hashing %.3f ms (%zu matches), slowest of 1000 lookups %.3f ms, mean CPU %.4f ms  "
      "goal < 50 ms: %s  (%zu)\n"
      "peak RSS %.1f MB\n",
      records.size(), index.size(), build_ms, build_cpu_ms, file_mib, hash_ms,
      static_cast<double>(file_mib) / (hash_ms / 1000.0), lookup_ms, matches.size(), slowest_ms, mean_cpu_ms,
      std::max(lookup_ms, slowest_ms) < 50.0 ? "met" : "MISSED", total,
      static_cast<double>(bench::peak_rss_kib()) / 1024.0);
  std::error_code ec;
  fs::remove(file, ec);
  return matches.size() == (entries >= 3 ? 3u : 0u) ? 0 : 1;
}
