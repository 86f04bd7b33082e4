// Builds the two sites the browser tests open: <out>/full (a small journal with awkward values) and
// <out>/empty (no entries). Usage: site_browser_fixture <output folder>
#include <filesystem>
#include <iostream>

#include "core/files.hpp"
#include "journal/sync.hpp"
#include "site/site_build.hpp"
#include "site_test_util.hpp"

namespace {

namespace fs = std::filesystem;
using kelmora::RecordList;
using kelmora::site::test::record;

// 2026-08-12T10:00:00Z
constexpr kelmora::timeutil::Seconds NOW = 1786528800;

void build(const fs::path& folder, const RecordList& records) {
  const fs::path workspace = folder / "ws";
  fs::remove_all(folder);
  kelmora::files::create_directories(workspace);
  kelmora::files::write_file_atomic(workspace / "kelmora.csv", kelmora::journal_csv_text(records));
  kelmora::site::build_site(workspace, &records, folder / "src", NOW);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: site_browser_fixture <output folder>\n";
    return 2;
  }
  try {
    const fs::path out = argv[1];
    // The artifact name identifies a row in the tests. The date of "tool.exe" is stored with a blank
    // instead of "T": its shown text sorts after "Setup.ZIP", its stored value before it.
    RecordList records = {
        record("r1", "2026-08-02T09:00:00+02:00", "Zeta", "Setup.ZIP", "VALID"),
        record("r2", "2026-08-02 10:00:00+02:00", "alpha", "tool.exe"),
        record("r3", "2026-08-01T08:00:00+02:00", "Äpfel", "archive.zip", "Invalid"),
        record("r4", "2026-07-15T12:00:00+02:00", "alpha", "<img src=x onerror=\"window.__xss=1\">"),
        record("r5", "2026-07-20T12:00:00+02:00", "</script><script>window.__xss=2</script>", "readme.txt"),
        record("r6", "", "Zeta", "empty-date.bin"),
    };
    records[2].set(kelmora::Field::ArtifactPath, "C:\\build\\\" onmouseover=\"window.__xss=3\" x=\"");
    // A path as long as real build trees make them: with it the table is wider than the page's column.
    records[0].set(kelmora::Field::ArtifactPath,
                   "C:\\Users\\builder\\source\\repos\\Kelmora Setup\\out\\build\\x64-Release\\"
                   "installer\\release-candidates\\2026-08\\Setup.ZIP");
    build(out / "full", records);
    build(out / "empty", {});
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
  return 0;
}
