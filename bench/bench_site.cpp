// Site build of large journals: wall time, processor time and peak memory of build_site with the
// records given (no synchronisation), at several sizes so that the growth can be read off.
// Usage: bench_site [records...]   (default: 25000 50000 100000)
// Every size runs in a child process of its own, so each peak is measured alone.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "journal/sync.hpp"
#include "site/site_build.hpp"

namespace {

namespace fs = std::filesystem;
using kelmora::Field;
using kelmora::JournalRecord;
using kelmora::RecordList;
using kelmora::RecordOrigin;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

RecordList make_records(std::size_t count) {
  RecordList records;
  records.reserve(count);
  char buffer[64];
  for (std::size_t i = 0; i < count; ++i) {
    JournalRecord r(i % 3 == 0 ? RecordOrigin::Manual : RecordOrigin::Automatic);
    std::snprintf(buffer, sizeof buffer, "%024zx", i * 2654435761u);
    r.set(Field::RecordId, buffer);
    std::snprintf(buffer, sizeof buffer, "2026-%02zu-%02zuT%02zu:%02zu:%02zu+02:00", 12 - i % 12, 1 + i % 28, i % 24,
                  i % 60, (i * 7) % 60);
    r.set(Field::TimestampLocal, buffer);
    r.set(Field::TimestampUTC, std::string(r[Field::TimestampLocal].substr(0, 19)) + "Z");
    r.set(Field::Month, r[Field::TimestampLocal].substr(0, 7));
    r.set(Field::Program, i % 2 ? "PlotWise" : "Müller & Söhne <Tools>");
    r.set(Field::ArtifactName, "Setup-" + std::to_string(i) + ".exe");
    r.set(Field::ArtifactPath, "E:\\codex\\signing\\dist\\release-" + std::to_string(i / 100) + "\\" +
                             std::string(r[Field::ArtifactName]));
    r.set(Field::CaptureMode, i % 3 == 0 ? "Lokaler Wrapper" : "Wrapper-kompatibel umgerechnet");
    r.set(Field::Source, i % 3 == 0 ? "Zentrale Signierung" : "Automatische Signierung");
    r.set(Field::Status, i % 17 == 0 ? "NotSigned" : "Valid");
    r.set(Field::FileSha256, std::string(64, static_cast<char>('a' + i % 6)));
    r.set(Field::Notes, i % 10 == 0 ? "Zeile 1\nZeile 2, \"zitiert\"" : "");
    r.set(Field::OriginalRunId, "run-" + std::to_string(i / 10));
    r.set(Field::RecordQuality, "Direkt protokolliert");
    records.push_back(std::move(r));
  }
  return records;
}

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
  const RecordList records = make_records(count);
  kelmora::files::create_directories(workspace);
  kelmora::files::write_file_atomic(workspace / "kelmora.csv", kelmora::journal_csv_text(records));
  const long rss_before = peak_rss_kib();

  const double cpu_start = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  kelmora::site::build_site(workspace, &records, base / "src");
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpu_seconds() - cpu_start;
  const long rss_after = peak_rss_kib();

  std::printf("%8zu records: build %.3f s wall, %.3f s CPU; peak RSS %.1f MiB (records %.1f MiB, build +%.1f MiB); "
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
  for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<std::size_t>(std::strtoull(argv[i], nullptr, 10)));
  if (sizes.empty()) sizes = {25000, 50000, 100000};
  int status = 0;
  for (std::size_t size : sizes) {
    const pid_t child = fork();
    if (child == 0) _exit(run_one(size));
    int child_status = 0;
    waitpid(child, &child_status, 0);
    if (!WIFEXITED(child_status) || WEXITSTATUS(child_status) != 0) status = 1;
  }
  return status;
}
