// Throughput of the hot paths of a synchronisation: CSV reading, UTF-8 validation, case folding and
// time-stamp reading. Prints figures; asserts nothing.
#include <cstdio>
#include <ctime>
#include <string>

#include "core/csv.hpp"
#include "core/timestamp.hpp"
#include "core/unicode.hpp"

namespace {

// Processor time of this process: the build machine is shared, and wall time would mostly measure
// the other processes.
struct Clock {
  using time_point = double;
  // Seconds as a double, the nanoseconds scaled by 1e-9. The process clock adds up the time of all
  // threads, so work spread over several threads would count in full.
  static double now() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }
};

double seconds_since(Clock::time_point start) { return Clock::now() - start; }

// Builds the input in memory, so no disk access enters the figures. Each row has the header's 16
// cells, and the later loops pick theirs by position.
std::string sample_log(std::size_t rows) {
  std::string text =
      "\xEF\xBB\xBFRecordId,TimestampLocal,TimestampUTC,Month,Program,ArtifactName,ArtifactPath,"
      "CaptureMode,Source,Status,OperationId,Signer,FileSha256,Notes,OriginalRunId,RecordQuality\r\n";
  for (std::size_t i = 0; i < rows; ++i) {
    char line[1024];
    // The remainders keep each time stamp valid: days run from 1 to 28, minutes from 0 to 59. Row
    // 59 gets day 59 % 28 + 1 = 4 and minute 59, so 2026-06-04T10:59:00+02:00 and 08:59 in UTC.
    // The signer holds a comma and the note doubled quotes, so the parser's quoting paths run on
    // every row.
    std::snprintf(
        line, sizeof line,
        "%024zx,2026-06-%02zuT10:%02zu:00+02:00,2026-06-%02zuT08:%02zu:00Z,2026-06,VELQUOR Machine,"
        "VELQUORMachine-Setup-%zu.exe,E:\\codex\\signing\\dist\\VELQUORMachine-Setup-%zu.exe,Lokaler Wrapper,"
        "Zentrale Signierung,Valid,op-%zu,\"CN=Tervane Software, O=Tervane\","
        "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08,\"Prüfung \"\"ok\"\"\",run-%zu,"
        "Direkt protokolliert\r\n",
        i, i % 28 + 1, i % 60, i % 28 + 1, i % 60, i, i, i, i);
    text += line;
  }
  return text;
}

}  // namespace

int main() {
  using namespace kelmora;
  const std::string text = sample_log(400000);
  const double mb = static_cast<double>(text.size()) / 1e6;

  // The first run pays for the first touch of fresh memory, as a synchronisation does.
  auto cold_start = Clock::now();
  // Must stay the first parse of the text: any parse before it would leave memory already touched,
  // and the figure would no longer be a cold one.
  csv::parse_table(text);
  const double t_cold = seconds_since(cold_start);

  auto start = Clock::now();
  const bool valid = text::is_valid_utf8(text);
  const double t_utf8 = seconds_since(start);

  start = Clock::now();
  // This table is kept, because the case folding and time stamp loops below read their cells from
  // it.
  const csv::Table table = csv::parse_table(text);
  const double t_csv = seconds_since(start);

  start = Clock::now();
  std::size_t cells = 0;
  // Counting the cells gives the callback a result that is printed later, so the pass cannot be
  // optimised away.
  csv::for_each_row(text, [&](const std::vector<std::string_view>& row) { cells += row.size(); });
  const double t_views = seconds_since(start);

  start = Clock::now();
  std::size_t folded = 0;
  // Counting from 0, cell 4 is Program, plain ASCII, and cell 13 is Notes, whose "ü" takes folding
  // beyond ASCII. A changed column order in sample_log must be followed here.
  for (const auto& row : table.rows) folded += text::casefold(row[4]).size() + text::casefold(row[13]).size();
  const double t_fold = seconds_since(start);

  start = Clock::now();
  std::int64_t sum = 0;
  // A fixed reference time instead of the clock gives every run the same input.
  const timeutil::Seconds now = 1781956800;
  for (const auto& row : table.rows) sum += timeutil::parse_timestamp(row[1], now).epoch;
  const double t_time = seconds_since(start);

  const double rows = static_cast<double>(table.rows.size());
  std::printf("input: %.1f MB, %zu rows (valid UTF-8: %s)\n", mb, table.rows.size(), valid ? "yes" : "no");
  std::printf("UTF-8 validation: %.0f MB/s\n", mb / t_utf8);
  std::printf("CSV parse_table:  %.0f MB/s first run, %.0f MB/s repeated (%.0f ns per row)\n", mb / t_cold,
              mb / t_csv, t_csv * 1e9 / rows);
  std::printf("CSV for_each_row: %.0f MB/s (%zu cells)\n", mb / t_views, cells);
  std::printf("casefold:         %.0f ns per cell (2 cells per row, one non-ASCII)  [%zu]\n",
              t_fold * 1e9 / (2 * rows), folded);
  // The remainder only makes the sum a used result; its value says nothing about speed.
  std::printf("parse_timestamp:  %.0f ns per value  [%lld]\n", t_time * 1e9 / rows,
              static_cast<long long>(sum % 7));
  return 0;
}
