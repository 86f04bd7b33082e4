// The .ods and .xls files open in a real spreadsheet program: LibreOffice Calc converts them to CSV
// headless, and every cell must come back as written.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "export_fixtures.hpp"
#include "exports/exports.hpp"
#include "support/test_support.hpp"

namespace kelmora {
namespace {

namespace fs = std::filesystem;

// Writes two records in one spreadsheet format, has LibreOffice convert the file to CSV in a child
// process, and compares the parsed rows with the field values. find_soffice looks the program up
// in PATH, and an empty result skips the test. The conversion's exit status must be 0 before its
// output is read. Both formats share one parameterised test, whose parameter serves as file
// extension and selects the exporter.
std::string find_soffice() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // The bound includes dirs.size(), so an empty entry after a trailing colon is still tried; an
  // empty entry means the current folder.
  while (start <= dirs.size()) {
    const std::size_t colon = dirs.find(':', start);
    const std::string dir =
        dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/soffice";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return {};
}

// Runs a program with an argument vector (no shell) and returns its exit status.
int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  // execv returns only on failure; _exit then ends the child without running the exit handlers it
  // inherited from the test program.
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  // A failed fork must not reach waitpid, because a pid of -1 there would wait for any child.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// RFC 4180 reading of LibreOffice's CSV output (comma, double quotes, LF or CR LF row ends).
std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
  std::vector<std::vector<std::string>> rows(1);
  std::string cell;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // A doubled quote inside quotes is one literal quote, and the extra step of i skips its
      // twin: "setup ""final""" is read as setup "final".
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        cell += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cell += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().push_back(cell);
      cell.clear();
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      rows.back().push_back(cell);
      cell.clear();
      rows.emplace_back();
    } else {
      cell += c;
    }
  }
  // Saves the last cell when the text has no closing line end; for a,b, the third, empty cell is
  // kept too. After a closing line end both parts are empty and nothing is added.
  if (!cell.empty() || !rows.back().empty()) rows.back().push_back(cell);
  if (rows.back().empty()) rows.pop_back();
  return rows;
}

class SpreadsheetRoundTrip : public ::testing::TestWithParam<const char*> {};

TEST_P(SpreadsheetRoundTrip, CalcReadsEveryCellBack) {
  const std::string soffice = find_soffice();
  if (soffice.empty())
    GTEST_SKIP() << "LibreOffice (soffice) is not installed; install libreoffice-calc-nogui";

  JournalRecord automatic = testing::tricky_automatic();
  automatic.set(Field::Status, "Gültig");
  automatic.set(Field::ArtifactPath, "C:\\Builds\\Ärger & Freude\\setup \"final\".exe");
  JournalRecord manual = testing::make_record(RecordOrigin::Manual, "m");
  manual.set(Field::Notes, "Zeile A\nZeile B — ✓ 日本");
  // Characters XML cannot carry would make the file unreadable; they are left out.
  manual.set(Field::Signer, std::string("Steuer\x01zeichen\x1b und\x0b \xEF\xBF\xBF Ende\0", 30));
  const RecordList records = {automatic, manual};
  JournalRecord manual_read_back = manual;
  // The control characters, U+FFFF and the final zero byte go, but the blank after \x0b and the
  // one after U+FFFF both stay, which leaves two blanks before Ende.
  manual_read_back.set(Field::Signer, "Steuerzeichen und  Ende");

  testing::TempDir dir;
  const std::string extension = GetParam();
  const fs::path file = dir / ("journal." + extension);
  if (extension == "ods") {
    exports::export_ods(records, file);
  } else {
    exports::export_xls(records, file);
  }
  const fs::path out = dir / "out";
  fs::create_directories(out);
  // A profile of its own inside the temporary folder keeps the run apart from the user's settings.
  // 44 and 34 are the character codes of the comma and the double quote that parse_csv expects.
  const int status = run({soffice, "-env:UserInstallation=file://" + (dir / "profile").string(), "--headless",
                          "--convert-to", "csv:Text - txt - csv (StarCalc):44,34,76", "--outdir",
                          out.string(), file.string()});
  ASSERT_EQ(status, 0);
  const auto rows = parse_csv(testing::read_bytes(out / "journal.csv"));
  ASSERT_EQ(rows.size(), 3u);

  // The automatic record comes first and sets the columns, so the manual row is expected in that
  // order too, with RecordId last.
  const auto columns = column_order(records);
  std::vector<std::string> header, first, second;
  for (Field f : columns) {
    header.emplace_back(field_name(f));
    first.emplace_back(automatic[f]);
    second.emplace_back(manual_read_back[f]);
  }
  EXPECT_EQ(rows[0], header);
  EXPECT_EQ(rows[1], first);
  EXPECT_EQ(rows[2], second);
}

INSTANTIATE_TEST_SUITE_P(Formats, SpreadsheetRoundTrip, ::testing::Values("ods", "xls"));

}  // namespace
}  // namespace kelmora
