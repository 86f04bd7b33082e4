// `team push` into a PostgreSQL database: N generated entries from a new agent, then the same push
// again (the database has everything), then a second agent pushing the same entries (every one a copy).
// Prints wall time and rows per second for each; nothing is asserted.
//
// Usage: bench_team_push [--database CONNINFO] [rows...]   default rows 1000000
// The database is --database, else KELMORA_DATABASE; it is set up (team init) when needed and the
// owner of the connection must be allowed to. Each run uses new agents, so runs pile up in the
// database: use a scratch database. The local side (team identities, hash chain) is included, the
// synchronisation of the raw logs is not (bench_sync measures that).
//
// bench_team_push --sync [--database CONNINFO] [rows]   default rows 1000000; an EMPTY database
// `team sync` against the local synchronisation of the same journal: a signing folder of `rows` rows
// (bench/signing_folder_generator.hpp) is synchronised locally, pushed, and the team journal written
// into a workspace of its own, twice (the second time nothing changed). Each synchronisation runs in a
// child process of its own, so that its peak resident memory is its own. The database must hold no
// other entries, since team sync writes all of them.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "identity/installation_identity.hpp"
#include "journal/record.hpp"
#include "journal/sync.hpp"
#include "signing_folder_generator.hpp"
#include "team/schema.hpp"
#include "team/team_journal.hpp"

namespace {

using namespace kelmora;

RecordList generate(std::size_t rows) {
  RecordList records;
  records.reserve(rows);
  RecordArena arena;
  const char* programs[] = {"Alpha", "Beta", "Gamma Studio", "Kelmora"};
  for (std::size_t i = rows; i-- > 0;) {  // newest first, as a synchronisation returns them
    const std::int64_t t = 1767225600 + static_cast<std::int64_t>(i) * 37;
    char utc[32];
    const std::time_t tt = t;
    std::tm tm{};
    gmtime_r(&tt, &tm);
    std::strftime(utc, sizeof utc, "%Y-%m-%dT%H:%M:%SZ", &tm);
    char local[40];
    std::strftime(local, sizeof local, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
    const std::string n = std::to_string(i);
    const std::string path = "C:\\ci\\build-" + n + "\\bin\\Program" + std::to_string(i % 97) + ".exe";
    const std::string sha = crypto::sha256_hex(n);
    const std::string id = sha.substr(0, 24);
    const std::string run = "run-" + n;
    FieldValues v{};
    v[static_cast<std::size_t>(Field::RecordId)] = id;
    v[static_cast<std::size_t>(Field::TimestampLocal)] = local;
    v[static_cast<std::size_t>(Field::TimestampUTC)] = utc;
    v[static_cast<std::size_t>(Field::Month)] = std::string_view(utc, 7);
    v[static_cast<std::size_t>(Field::Program)] = programs[i % 4];
    v[static_cast<std::size_t>(Field::ArtifactName)] = "Program.exe";
    v[static_cast<std::size_t>(Field::ArtifactPath)] = path;
    v[static_cast<std::size_t>(Field::CaptureMode)] = "Wrapper-kompatibel umgerechnet";
    v[static_cast<std::size_t>(Field::Source)] = "Automatische Signierung";
    v[static_cast<std::size_t>(Field::Status)] = "Valid";
    v[static_cast<std::size_t>(Field::FileSha256)] = sha;
    v[static_cast<std::size_t>(Field::OriginalRunId)] = run;
    v[static_cast<std::size_t>(Field::RecordQuality)] = "Direkt protokolliert";
    records.emplace_back(RecordOrigin::Automatic, v, arena);
  }
  return records;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Times `part` in a child process and prints its wall time and peak resident memory.
void timed_in_child(const char* what, const std::function<std::string()>& part) {
  bench::in_child([&] {
    bench::reset_peak_rss();
    const auto start = std::chrono::steady_clock::now();
    const std::string detail = part();
    std::printf("  %-34s %6.2f s, peak %4.0f MB (%s)\n", what, seconds_since(start),
                static_cast<double>(bench::peak_rss_kib()) / 1024.0, detail.c_str());
    return 0;
  });
}

int sync_benchmark(const std::string& database, std::size_t rows) {
  const fs::path base = fs::temp_directory_path() / ("bench-team-sync-" + std::to_string(::getpid()));
  fs::remove_all(base);
  const bench::GeneratedFolder folder = bench::generate_signing_folder(base / "signing", rows);
  std::printf("%zu rows (%llu MB of raw logs):\n", rows, static_cast<unsigned long long>(folder.bytes >> 20));
  for (int run = 1; run <= 2; ++run) {
    timed_in_child(run == 1 ? "local sync, first" : "local sync, unchanged", [&] {
      return std::to_string(sync_journal(base / "local", base / "signing", false).size()) + " entries";
    });
  }
  {
    team::Connection connection({database, false});
    team::init_schema(connection);
    const RecordList records = sync_journal(base / "local", base / "signing", false);
    const team::PushOutcome o = team::push_journal(
        connection, {identity::new_installation_id(), "bench-sync", records, base / "local", std::nullopt});
    std::printf("  pushed %llu entries\n", static_cast<unsigned long long>(o.new_entries));
  }
  for (int run = 1; run <= 2; ++run) {
    timed_in_child(run == 1 ? "team sync, first" : "team sync, unchanged", [&] {
      const team::TeamSyncOutcome o = team::sync_team_journal({database, false}, base / "team");
      return std::to_string(o.entries) + " entries, " + (o.changed ? "written" : "left as it was");
    });
  }
  std::printf("  kelmora.csv: local %llu bytes, team %llu bytes\n",
              static_cast<unsigned long long>(fs::file_size(base / "local" / "kelmora.csv")),
              static_cast<unsigned long long>(fs::file_size(base / "team" / "kelmora.csv")));
  fs::remove_all(base);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string database;
  std::vector<std::size_t> sizes;
  bool sync_mode = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--database" && i + 1 < argc)
      database = argv[++i];
    else if (arg == "--sync")
      sync_mode = true;
    else
      sizes.push_back(std::stoul(arg));
  }
  if (database.empty()) {
    if (const char* env = std::getenv("KELMORA_DATABASE")) database = env;
  }
  if (database.empty()) {
    std::fprintf(stderr, "usage: bench_team_push [--database CONNINFO] [rows...] (or KELMORA_DATABASE)\n");
    return 2;
  }
  if (sizes.empty()) sizes = {1000000};
  if (sync_mode) {
    // The generated folder's duplicates fold only in the zone that generated them (see the generator).
    setenv("TZ", "Europe/Berlin", 1);
    try {
      return sync_benchmark(database, sizes.front());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
  }
  try {
    team::Connection connection({database, false});
    team::init_schema(connection);
    for (const std::size_t rows : sizes) {
      const RecordList records = generate(rows);
      const fs::path no_workspace = fs::temp_directory_path() / "bench-team-push-no-ledger";
      const team::PushInput first{identity::new_installation_id(), "bench-1", records, no_workspace,
                                  std::nullopt};
      const team::PushInput second{identity::new_installation_id(), "bench-2", records, no_workspace,
                                   std::nullopt};
      auto start = std::chrono::steady_clock::now();
      const team::PushOutcome a = team::push_journal(connection, first);
      const double t1 = seconds_since(start);
      start = std::chrono::steady_clock::now();
      const team::PushOutcome b = team::push_journal(connection, first);
      const double t2 = seconds_since(start);
      start = std::chrono::steady_clock::now();
      const team::PushOutcome c = team::push_journal(connection, second);
      const double t3 = seconds_since(start);
      std::printf(
          "%zu entries: first push %.2f s (%.0f rows/s, %llu new); again %.2f s (%llu known); "
          "second agent %.2f s (%llu copies)\n",
          rows, t1, static_cast<double>(rows) / t1, static_cast<unsigned long long>(a.new_entries), t2,
          static_cast<unsigned long long>(b.known_entries), t3,
          static_cast<unsigned long long>(c.new_duplicates));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
