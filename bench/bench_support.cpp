/*
 * Measures CPU time and resident memory of the calling process through POSIX calls and Linux's
 * /proc, and builds deterministic journal records. The memory figures belong to whichever process
 * asks, so a part that needs its own peak runs through the fork helper and asks from inside the
 * child.
 */
#include "bench_support.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace kelmora::bench {

double cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

namespace {

// A "Key:   1234 kB" line of /proc/self/status; -1 where there is none.
long status_kib(std::string_view key) {
  std::ifstream status("/proc/self/status");
  // The colon must follow the key directly, so a longer name with the same beginning does not
  // match; atol skips the padding and stops before "kB".
  for (std::string line; std::getline(status, line);)
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':')
      return std::atol(line.c_str() + key.size() + 1);
  return -1;
}

}  // namespace

long peak_rss_kib() {
  // getrusage's maximum cannot be reset, so it serves only where the kernel keeps no VmHWM.
  if (const long hwm = status_kib("VmHWM"); hwm >= 0) return hwm;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

long current_rss_kib() { return status_kib("VmRSS"); }

// The temporary stream is flushed and closed at the end of the statement; a failed open goes
// unreported.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

int in_child(const std::function<int()>& part) {
  // Text still buffered at the fork would be copied into the child and printed twice.
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    const int result = part();
    std::fflush(stdout);
    // _exit skips exit handlers and stdio flushing, hence the flush above. Only the low 8 bits of
    // the result reach the parent: 256 would arrive as 0.
    _exit(result);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

RecordList synthetic_records(std::size_t count) {
  RecordList records;
  records.reserve(count);
  char buffer[64];
  for (std::size_t i = 0; i < count; ++i) {
    JournalRecord r(i % 3 == 0 ? RecordOrigin::Manual : RecordOrigin::Automatic);
    // The odd factor keeps the ids distinct even when the product wraps; i = 1 gives sixteen
    // zeros, then 9e3779b1.
    std::snprintf(buffer, sizeof buffer, "%024zx", i * 2654435761u);
    r.set(Field::RecordId, buffer);
    // Days stop at 28 so that every month has them; i = 13 gives 2026-11-14T13:13:31+02:00.
    std::snprintf(buffer, sizeof buffer, "2026-%02zu-%02zuT%02zu:%02zu:%02zu+02:00", 12 - i % 12, 1 + i % 28,
                  i % 24, i % 60, (i * 7) % 60);
    r.set(Field::TimestampLocal, buffer);
    r.set(Field::TimestampUTC, std::string(r[Field::TimestampLocal].substr(0, 19)) + "Z");
    r.set(Field::Month, r[Field::TimestampLocal].substr(0, 7));
    r.set(Field::Program, i % 2 ? "PlotWise" : "Müller & Söhne <Tools>");
    r.set(Field::ArtifactName, "Setup-" + std::to_string(i) + ".exe");
    r.set(Field::ArtifactPath, "E:\\codex\\signing\\dist\\release-" + std::to_string(i / 100) + "\\" +
                                   std::string(r[Field::ArtifactName]));
    // Same test as for the origin above, so the three values agree within a record.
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

}  // namespace kelmora::bench
