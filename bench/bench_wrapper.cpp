// The wrapper script's log step on a large log: signings of one file each, with the stand-in SignTool,
// once on a log of 100,000 rows and once starting from no log. All runs of one series share one
// PowerShell process (tests/wrapper/run_wrapper_cases.ps1), so that PowerShell's start-up does not
// drown the figure. Prints wall time per signing; asserts nothing.
// Usage: bench_wrapper [signings per series, default 10]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/json_writer.hpp"
#include "run_program.hpp"

namespace fs = std::filesystem;
using kelmora::testing::run_program;

namespace {

// Creates missing parent folders and replaces the content of an existing file. The stream is a
// temporary that closes at the end of its statement, so the bytes are written out before a child
// process is started to read them.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Builds the CSV in memory: a UTF-8 byte order mark, the header, then `rows` rows of the same 16
// columns with RecordId, Signer and OriginalRunId left empty.
std::string large_log(std::size_t rows) {
  std::string text =
      "\xEF\xBB\xBFRecordId,TimestampLocal,TimestampUTC,Month,Program,ArtifactName,ArtifactPath,"
      "CaptureMode,Source,Status,OperationId,Signer,FileSha256,Notes,OriginalRunId,RecordQuality\r\n";
  for (std::size_t i = 0; i < rows; ++i) {
    char line[1024];
    // The remainders keep days within 1 to 28 and minutes within 0 to 59: row 61 gets
    // 2026-06-06T10:01:00+02:00 and, as the same instant, 08:01:00Z. The notes cell holds doubled
    // quotes, so a reader has to handle CSV quoting. A row stays below 300 bytes at these counts,
    // well within the buffer.
    std::snprintf(
        line, sizeof line,
        ",2026-06-%02zuT10:%02zu:00+02:00,2026-06-%02zuT08:%02zu:00Z,2026-06,VELQUOR Machine,"
        "Setup-%zu.exe,E:\\codex\\signing\\dist\\Setup-%zu.exe,Lokaler Wrapper,Zentrale Signierung,Valid,"
        "op-%zu,,9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08,\"Prüfung \"\"ok\"\"\",,"
        "Direkt protokolliert\r\n",
        i % 28 + 1, i % 60, i % 28 + 1, i % 60, i, i, i);
    text += line;
  }
  return text;
}

// Seconds for `count` signings into `signing`, all in one PowerShell process.
double series(const fs::path& base, const fs::path& signing, int count) {
  kelmora::json::Value cases = kelmora::json::Value::array();
  for (int i = 0; i < count; ++i) {
    const fs::path file = base / "files" / ("app" + std::to_string(i) + ".exe");
    // Every series reuses the names app0.exe, app1.exe and so on, so the payload is written afresh
    // and each series starts from the same bytes.
    write_file(file, "payload " + std::to_string(i));
    cases.push_back({{"cwd", base.string()},
                     {"args",
                      {"-SigningRoot", signing.string(), "-SignToolPath", KELMORA_FAKE_SIGNTOOL_PATH,
                       "-DlibPath", (base / "dlib.dll").string(), file.string()}},
                     {"env", kelmora::json::Value::object()}});
  }
  write_file(base / "cases.json", cases.dump());
  // The clock starts after the payloads and the case list are on disk, so preparing them is not
  // part of the figure.
  const auto start = std::chrono::steady_clock::now();
  const auto r =
      run_program(KELMORA_PWSH_PATH,
                  {"-NoProfile", "-NonInteractive", "-File", KELMORA_CASES_SCRIPT, KELMORA_WRAPPER_SCRIPT,
                   (base / "cases.json").string(), (base / "results.json").string()},
                  {{"POWERSHELL_TELEMETRY_OPTOUT", "1"},
                   {"POWERSHELL_UPDATECHECK", "Off"},
                   {"DOTNET_CLI_TELEMETRY_OPTOUT", "1"},
                   {"DOTNET_NOLOGO", "1"},
                   {"NO_COLOR", "1"},
                   {"LOCALAPPDATA", (base / "appdata").string()}},
                  base);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (r.exit_code != 0)
    std::fprintf(stderr, "series failed (%d): %s%s\n", r.exit_code, r.out.c_str(), r.err.c_str());
  std::ifstream results(base / "results.json");
  std::string text((std::istreambuf_iterator<char>(results)), {});
  // With a count of 0 there is no exit code to find, hence the guard. The match is on literal
  // text, including the blank after the colon, so it depends on how the script formats its JSON. A
  // missing results file reads as empty text and is reported too.
  if (count > 0 &&
      (text.find("\"exit\": 0") == std::string::npos || text.find("\"exit\": 1") != std::string::npos)) {
    std::fprintf(stderr, "a signing failed: %s\n", text.c_str());
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10;
  // The process id keeps the scratch folders of concurrent runs apart.
  const fs::path base = fs::temp_directory_path() / ("kelmora-bench-wrapper-" + std::to_string(::getpid()));
  fs::create_directories(base);
  write_file(base / "dlib.dll", "stand-in");
  const std::string metadata =
      std::string("{\"Endpoint\": \"https://weu.") + KELMORA_SIGNING_DOMAIN +
      "\", \"CodeSigningAccountName\": \"bench\", \"CertificateProfileName\": \"bench-profile\"}";
  // Both signing folders get the same metadata, so they differ only in the log.
  write_file(base / "empty" / "metadata.json", metadata);
  write_file(base / "large" / "metadata.json", metadata);
  const std::string log = large_log(100000);
  write_file(base / "large" / "manual-signature-log.csv", log);

  // A series with no signing measures PowerShell's start-up and the script's compilation alone.
  const double startup = series(base, base / "empty", 0);
  const double empty = series(base, base / "empty", count);
  const double large = series(base, base / "large", count);
  std::printf("wrapper log step, %d signings per series (stand-in SignTool, wall time)\n", count);
  std::printf("  PowerShell start-up and driver:        %8.1f ms\n", startup * 1000);
  // Subtracting the series without signings leaves the cost of the signings alone: 0.5 s for
  // start-up and 2.5 s for 10 signings give 200 ms each.
  std::printf("  per signing, starting without a log:   %8.1f ms\n", (empty - startup) * 1000 / count);
  std::printf("  per signing, log of 100,000 rows (%zu MB): %8.1f ms\n", log.size() >> 20,
              (large - startup) * 1000 / count);
  fs::remove_all(base);
  return 0;
}
