// Runs the shipped wrapper script (data/Kelmora-SignTool-Wrapper.ps1) under PowerShell 7 against the
// stand-in SignTool (fake_signtool.cpp), and reads what it wrote with Kelmora's own readers.
// GCC 12 reports std::regex internals as maybe-uninitialized when built with the sanitizers (-O1
// with ASan); the warning comes from inside libstdc++ and is a known false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "../tools/run_program.hpp"
#include "azure/profile.hpp"
#include "core/crypto.hpp"
#include "core/csv.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "journal/locations.hpp"
#include "journal/record.hpp"
#include "support/matchers.hpp"
#include "support/test_support.hpp"

namespace kelmora::testing {
namespace {

const std::string BOM = "\xEF\xBB\xBF";
const std::string DOMAIN(azure::AZURE_SIGNING_DOMAIN);
const std::string MARKER = "\n-- signed by fake signtool --\n";
const std::string TIMESTAMP_MARKER = "\n-- timestamped by fake signtool --\n";
const std::vector<std::string> FAILURE_FIELDS = {"TimestampLocal",
                                                 "TimestampUTC",
                                                 "Program",
                                                 "ArtifactName",
                                                 "ArtifactPath",
                                                 "Phase",
                                                 "ExitCode",
                                                 "ErrorCode",
                                                 "Message",
                                                 "Endpoint",
                                                 "CodeSigningAccountName",
                                                 "CertificateProfileName",
                                                 "CorrelationId",
                                                 "Machine",
                                                 "OperationId",
                                                 "FileSha256"};

std::string header_line() {
  std::string line;
  for (const auto name : JOURNAL_FIELDS) line += (line.empty() ? "" : ",") + std::string(name);
  return line;
}
const std::string HEADER = header_line();

std::string failure_header() {
  std::string line;
  for (const auto& name : FAILURE_FIELDS) line += (line.empty() ? "" : ",") + name;
  return line;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::string valid_metadata(const std::string& extra = "") {
  return "{\"Endpoint\": \"https://weu." + DOMAIN + "/\", \"CodeSigningAccountName\": \"kelmora-test\", " +
         "\"CertificateProfileName\": \"release-profile\"" + extra + "}";
}

fs::path wrapper_script() { return source_dir() / "data" / "Kelmora-SignTool-Wrapper.ps1"; }

std::string cell(const csv::Table& table, const csv::Row& row, std::string_view name) {
  const int i = table.column(name);
  return i >= 0 && static_cast<std::size_t>(i) < row.size() ? row[static_cast<std::size_t>(i)]
                                                            : std::string();
}

// The JSON lines the stand-in SignTool recorded (none when it never ran).
std::vector<json::Value> calls(const fs::path& record) {
  std::vector<json::Value> out;
  if (!fs::exists(record)) return out;
  const std::string text = read_bytes(record);
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    out.push_back(json::read(text.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

// The calls whose first argument is `kind` and whose last argument is `file`.
std::size_t calls_of(const std::vector<json::Value>& recorded, const std::string& kind,
                     const std::string& file) {
  std::size_t n = 0;
  for (const auto& c : recorded) {
    const auto& args = c["args"];
    if (args.size() >= 2 && args[0] == kind && args[args.size() - 1] == file) ++n;
  }
  return n;
}

class WrapperScript : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string pwsh = KELMORA_PWSH_PATH;
    if (pwsh.empty() || access(pwsh.c_str(), X_OK) != 0) {
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string(ci) == "true") {
        FAIL() << "PowerShell (pwsh) was not found at configure time; CI requires the wrapper tests";
      }
      GTEST_SKIP() << "PowerShell (pwsh) was not found at configure time (scripts/install-deps.sh --test "
                      "installs it where dotnet exists)";
    }
    root = fs::canonical(dir.path());
    write_bytes(root / "Azure.CodeSigning.Dlib.dll", "any file serves as the dlib");
    fs::create_directories(root / "tmp");
  }

  EnvOverrides environment(const fs::path& record) const {
    return {{"POWERSHELL_TELEMETRY_OPTOUT", "1"},
            {"POWERSHELL_UPDATECHECK", "Off"},
            {"DOTNET_CLI_TELEMETRY_OPTOUT", "1"},
            {"DOTNET_NOLOGO", "1"},
            {"NO_COLOR", "1"},
            {"LOCALAPPDATA", (root / "appdata").string()},
            {"TMPDIR", (root / "tmp").string()},
            {"KELMORA_SIGNING_DLIB", (root / "Azure.CodeSigning.Dlib.dll").string()},
            {"KELMORA_SIGNTOOL", std::nullopt},
            {"FAKE_SIGNTOOL_RECORD", record.string()},
            {"FAKE_SIGNTOOL_FAIL_SIGN", std::nullopt},
            {"FAKE_SIGNTOOL_FAIL_VERIFY", std::nullopt},
            {"FAKE_SIGNTOOL_OUTCOMES", std::nullopt},
            {"FAKE_SIGNTOOL_NOCERT", std::nullopt},
            {"FAKE_SIGNTOOL_PAUSE", std::nullopt}};
  }

  std::vector<std::string> pwsh_args(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"-NoProfile", "-NonInteractive", "-File", wrapper_script().string()};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  // One run of the wrapper as a build starts it: its own PowerShell process.
  RunningProgram start_wrapper(const std::vector<std::string>& args, EnvOverrides extra = {}) const {
    EnvOverrides env = environment(root / "record.jsonl");
    for (auto& [k, v] : extra) env[k] = v;
    return start_program(KELMORA_PWSH_PATH, pwsh_args(args), env, root);
  }
  ProgramResult run_wrapper(const std::vector<std::string>& args, EnvOverrides extra = {}) const {
    return start_wrapper(args, std::move(extra)).wait();
  }

  struct Case {
    fs::path cwd;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool native_errors = false;  // the caller has $PSNativeCommandUseErrorActionPreference set
  };
  struct CaseResult {
    int exit_code;
    std::string output;
  };
  // Several runs in one PowerShell process (run_wrapper_cases.ps1), to save PowerShell's start-up.
  std::vector<CaseResult> run_cases(const std::vector<Case>& cases) const {
    json::Value list = json::Value::array();
    for (const auto& c : cases) {
      json::Value env = json::Value::object();
      env["FAKE_SIGNTOOL_FAIL_SIGN"] = "";
      env["FAKE_SIGNTOOL_FAIL_VERIFY"] = "";
      env["FAKE_SIGNTOOL_OUTCOMES"] = "";
      env["FAKE_SIGNTOOL_NOCERT"] = "";
      for (const auto& [k, v] : c.env) env[k] = v;
      list.push_back(
          {{"cwd", c.cwd.string()}, {"args", c.args}, {"env", env}, {"nativeErrors", c.native_errors}});
    }
    write_bytes(root / "cases.json", list.dump());
    const ProgramResult r = run_program(
        KELMORA_PWSH_PATH,
        {"-NoProfile", "-NonInteractive", "-File",
         std::string(KELMORA_WRAPPER_TEST_DIR) + "/run_wrapper_cases.ps1", wrapper_script().string(),
         (root / "cases.json").string(), (root / "results.json").string()},
        environment(root / "record.jsonl"), root);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    std::string text = read_bytes(root / "results.json");
    if (text.starts_with(BOM)) text.erase(0, BOM.size());
    std::vector<CaseResult> out;
    for (const auto& entry : json::read(text)) {
      out.push_back(
          {entry["exit"].get<int>(), entry["output"].is_string() ? entry["output"].get<std::string>() : ""});
    }
    EXPECT_EQ(out.size(), cases.size());
    out.resize(cases.size(), CaseResult{-3, "no result"});
    return out;
  }

  // A signing folder with a valid metadata file and files to sign, for a case of its own.
  fs::path prepare_case(const std::string& name, const std::vector<std::string>& files,
                        const std::string& metadata = valid_metadata()) const {
    const fs::path folder = root / name;
    fs::create_directories(folder / "signing");
    write_bytes(folder / "signing" / "metadata.json", metadata);
    for (const auto& f : files) write_bytes(folder / f, "payload of " + f);
    return folder;
  }

  std::vector<std::string> common_args(const fs::path& folder) const {
    return {"-SigningRoot", (folder / "signing").string(), "-SignToolPath", KELMORA_FAKE_SIGNTOOL_PATH};
  }

  csv::Table read_log(const fs::path& signing) const {
    return csv::parse_table(read_bytes(signing / "manual-signature-log.csv"));
  }

  ProgramResult sync(const fs::path& signing, const fs::path& journal) const {
    return run_program(KELMORA_JOURNAL_TOOL_PATH, {"sync"},
                       {{"KELMORA_ROOT", journal.string()}, {"TERVANE_SIGNING_ROOT", signing.string()}},
                       root);
  }

  TempDir dir;
  fs::path root;
};

TEST_F(WrapperScript, SignsVerifiesRecordsAndSyncShowsTheRows) {
  const std::vector<std::string> names = {"with blank.exe", "$(whoami).exe", "back`tick.dll",
                                          "Ümläut-中文.msi", "-leading-dash.exe"};
  for (const auto& n : names) write_bytes(root / n, "payload of " + n);
  // Metadata in the signing folder with extra and nested keys, and one unknown credential kind.
  const std::string metadata = valid_metadata(
      ", \"ExcludeCredentials\": [\"ManagedIdentityCredential\", \"AzureCliCredential\"], "
      "\"Extra\": {\"ClientSecret\": \"x\", \"deeper\": [1, {\"a\": 2}]}, \"endpoint\": "
      "\"https://attacker.example\"");
  fs::create_directories(root / "signing");
  write_bytes(root / "signing" / "metadata.json", metadata);

  std::vector<std::string> args = {"-Program",     "Kelmora Test", "-Notes", "Notiz, mit \"Komma\"",
                                   "-SigningRoot", "signing"};
  args.insert(args.end(), names.begin(), names.end());
  const ProgramResult r = run_wrapper(args, {{"KELMORA_SIGNTOOL", KELMORA_FAKE_SIGNTOOL_PATH}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Kelmora: Metadaten aus dem Signierordner: " +
                               (root / "signing" / "metadata.json").string()));

  // One sign call naming every file as its own absolute argument, then one verify per file.
  const auto recorded = calls(root / "record.jsonl");
  ASSERT_EQ(recorded.size(), 1 + names.size());
  const auto& sign = recorded[0]["args"];
  ASSERT_EQ(sign.size(), 12 + names.size());
  EXPECT_EQ(sign[0], "sign");
  EXPECT_EQ(sign[9], (root / "Azure.CodeSigning.Dlib.dll").string());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(sign[12 + i], (root / names[i]).string());
    EXPECT_EQ(recorded[1 + i]["args"], json::Value({"verify", "/pa", "/v", (root / names[i]).string()}));
  }

  const std::string log = read_bytes(root / "signing" / "manual-signature-log.csv");
  // SignTool saw what Kelmora's own reader makes of the file, in Kelmora's layout, except that sign-in
  // is left to the Azure CLI alone (the folder's file cannot allow managed identity), with the run's
  // CorrelationId last; the private copy is gone afterwards.
  azure::AzureProfile expected = azure::parse_profile_text(metadata);
  expected.ExcludeCredentials.assign(azure::AZURE_CLI_EXCLUDE_CREDENTIALS.begin(),
                                     azure::AZURE_CLI_EXCLUDE_CREDENTIALS.end());
  std::string kelmora_layout = azure::format_profile(expected);
  ASSERT_THAT(kelmora_layout, EndsWith("  ]\n}\n"));
  kelmora_layout.resize(kelmora_layout.size() - 4);
  const std::string copy = recorded[0]["metadata"].get<std::string>();
  const std::string operation = cell(csv::parse_table(log), csv::parse_table(log).rows.at(0), "OperationId");
  EXPECT_THAT(copy, StartsWith(kelmora_layout + "],\n  \"CorrelationId\": \""));
  EXPECT_THAT(copy, EndsWith("/" + operation + "\"\n}\n"));
  EXPECT_THAT(copy, Not(HasSubstr("Extra")));
  EXPECT_FALSE(fs::exists(sign[11].get<std::string>()));
  EXPECT_FALSE(fs::exists(root / "signing" / "manual-signature-failures.csv"));

  EXPECT_THAT(log, StartsWith(BOM + HEADER + "\r\n"));
  const csv::Table table = csv::parse_table(log);
  ASSERT_EQ(table.rows.size(), names.size());
  const std::regex local_time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)");
  std::set<std::string> hashes;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& row = table.rows[i];
    EXPECT_EQ(row.size(), JOURNAL_FIELDS.size());
    const std::string signed_bytes = read_bytes(root / names[i]);
    EXPECT_THAT(signed_bytes, EndsWith(MARKER + TIMESTAMP_MARKER));
    EXPECT_EQ(cell(table, row, "FileSha256"), crypto::sha256_hex(signed_bytes));
    hashes.insert(crypto::sha256_hex(signed_bytes));
    EXPECT_EQ(cell(table, row, "ArtifactPath"), (root / names[i]).string());
    EXPECT_EQ(cell(table, row, "ArtifactName"), names[i]);
    EXPECT_EQ(cell(table, row, "Program"), "Kelmora Test");
    EXPECT_EQ(cell(table, row, "Notes"), "Notiz, mit \"Komma\"");
    EXPECT_EQ(cell(table, row, "CaptureMode"), "Lokaler Wrapper");
    EXPECT_EQ(cell(table, row, "Status"), "Valid");
    EXPECT_EQ(cell(table, row, "OperationId"), cell(table, table.rows[0], "OperationId"));
    EXPECT_TRUE(std::regex_match(cell(table, row, "TimestampLocal"), local_time))
        << cell(table, row, "TimestampLocal");
  }

  const ProgramResult s = sync(root / "signing", root / "journal");
  ASSERT_EQ(s.exit_code, 0) << s.err;
  const csv::Table journal = csv::parse_table(read_bytes(root / "journal" / "kelmora.csv"));
  ASSERT_EQ(journal.rows.size(), names.size());
  std::set<std::string> synced;
  for (const auto& row : journal.rows) {
    EXPECT_EQ(cell(journal, row, "CaptureMode"), "Lokaler Wrapper");
    EXPECT_EQ(cell(journal, row, "Program"), "Kelmora Test");
    synced.insert(cell(journal, row, "FileSha256"));
  }
  EXPECT_EQ(synced, hashes);
}

// Batches that fail in part or as a whole: every signed file reaches the journal, every other file
// gets exactly one row in the failure log, with SignTool's own message and code for that file.
TEST_F(WrapperScript, RecordsEverySignedFileAndOneFailureRowPerFailedFile) {
  struct Expect {
    std::string file;
    bool journalled;
    std::string phase;  // "" = no failure row
    std::string exit_code;
    std::string error_code;
    std::string message;   // part of the Message cell
    bool readable = true;  // false: the file could not be read before signing (not signed, no hash)
  };
  struct Batch {
    std::string name;
    std::map<std::string, std::string> env;
    int exit_code;
    std::vector<Expect> files;
    bool native_errors = false;
    std::string held;  // a file that another process holds locked during the run
  };
  const std::vector<Batch> batches = {
      {"mixed",
       {{"FAKE_SIGNTOOL_OUTCOMES", "denied=denied;format=format;inuse=inuse;ts2=ts:2;tsnever=ts:9;warn=warn"},
        {"FAKE_SIGNTOOL_FAIL_VERIFY", "untrusted"}},
       1,
       {{"ok.exe", true, "", "", "", ""},
        {"denied.exe", false, "sign", "1", "0x80004005", "Status: 403 (Forbidden)"},
        {"format.txt", false, "sign", "1", "0x800B0003",
         "0x800B0003 | The form specified for the subject is not one supported"},
        {"inuse.dll", false, "sign", "1", "0x80070020", "being used by another process"},
        {"ts2.exe", true, "", "", "", ""},
        {"tsnever.exe", true, "timestamp", "1", "", "timestamp server either could not be reached"},
        {"untrusted.exe", false, "verify", "1", "0x800b0109", "not trusted by the trust provider"},
        {"warn.exe", true, "", "", "", ""}}},
      {"no-certificate",
       {{"FAKE_SIGNTOOL_NOCERT", "1"}},
       1,
       {{"one.exe", false, "sign", "1", "", "No certificates were found that met all the given criteria."},
        {"two.exe", false, "sign", "1", "", "No certificates were found that met all the given criteria."}}},
      {"silent-exit-17",
       {{"FAKE_SIGNTOOL_FAIL_SIGN", "bad"}},
       17,
       {{"one.exe", false, "sign", "17", "", ""}, {"bad.exe", false, "sign", "17", "", ""}}},
      {"warnings-only", {{"FAKE_SIGNTOOL_OUTCOMES", "warn=warn"}}, 2, {{"warn.exe", true, "", "", "", ""}}},
      // A caller's $PSNativeCommandUseErrorActionPreference must not cut the handling short.
      {"native-errors-preference",
       {{"FAKE_SIGNTOOL_FAIL_VERIFY", "untrusted"}},
       1,
       {{"one.exe", true, "", "", "", ""},
        {"untrusted.exe", false, "verify", "1", "0x800b0109", "root certificate"},
        {"three.exe", true, "", "", "", ""}},
       true},
      // A file held by another process before signing is left out; one that turns into a folder
      // after a failing call counts as unchanged; one that cannot be read after its verification
      // keeps no other file from its row.
      {"unreadable-files",
       {{"FAKE_SIGNTOOL_OUTCOMES", "replaced=folder;vanish=vanish"}},
       1,
       {{"ok.exe", true, "", "", "", ""},
        {"held.exe", false, "sign", "1", "", "being used by another process", false},
        {"replaced.exe", false, "sign", "1", "0x80070020", "being used by another process"},
        {"vanish.exe", false, "verify", "1", "", "vanish.exe"},
        {"last.exe", true, "", "", "", ""}},
       false,
       "held.exe"},
      // The sign call failed on the time stamp; the retry brought it, and the build still learns
      // that SignTool failed.
      {"timestamp-late-only",
       {{"FAKE_SIGNTOOL_OUTCOMES", "late=ts:2"}},
       1,
       {{"late.exe", true, "", "", "", ""}}},
      // Error lines that name no file of the batch are no file's when several files failed; a path
      // printed in other letter case still finds its file.
      {"unmatched-names",
       {{"FAKE_SIGNTOOL_OUTCOMES", "short1=format@short;short2=inuse@short;upper=denied@upper"}},
       1,
       {{"short1.exe", false, "sign", "1", "", ""},
        {"short2.dll", false, "sign", "1", "", ""},
        {"upper.exe", false, "sign", "1", "0x80004005", "Status: 403 (Forbidden)"}}},
  };
  std::vector<Case> cases;
  for (const auto& b : batches) {
    std::vector<std::string> names;
    for (const auto& f : b.files) names.push_back(f.file);
    const fs::path folder = prepare_case(b.name, names);
    std::vector<std::string> args = common_args(folder);
    args.insert(args.end(), {"-Program", "Stapel", "-TimestampRetryDelaySeconds", "0"});
    for (const auto& n : names) args.push_back((folder / n).string());
    args.push_back(names.front());  // named twice (relative this time): signed once
    auto env = b.env;
    env["FAKE_SIGNTOOL_RECORD"] = (folder / "record.jsonl").string();
    cases.push_back({folder, args, env, b.native_errors});
  }
  std::vector<int> held;
  for (std::size_t i = 0; i < batches.size(); ++i) {
    if (batches[i].held.empty()) continue;
    // Close-on-exec: the wrapper must not inherit the hold.
    held.push_back(::open((cases[i].cwd / batches[i].held).c_str(), O_RDWR | O_CLOEXEC));
    EXPECT_EQ(::flock(held.back(), LOCK_EX), 0);
  }
  const auto results = run_cases(cases);
  for (const int fd : held) ::close(fd);

  for (std::size_t i = 0; i < batches.size(); ++i) {
    const Batch& b = batches[i];
    SCOPED_TRACE(b.name);
    const fs::path folder = cases[i].cwd;
    EXPECT_EQ(results[i].exit_code, b.exit_code) << results[i].output;
    const auto recorded = calls(folder / "record.jsonl");
    const fs::path log_path = folder / "signing" / "manual-signature-log.csv";
    const csv::Table journal = fs::exists(log_path) ? csv::parse_table(read_bytes(log_path)) : csv::Table{};
    const fs::path failures_path = folder / "signing" / "manual-signature-failures.csv";
    const std::string failures_text = fs::exists(failures_path) ? read_bytes(failures_path) : "";
    const csv::Table failures = csv::parse_table(failures_text);
    std::size_t expected_failures = 0;
    std::string operation;
    for (const auto& row : journal.rows) operation = cell(journal, row, "OperationId");

    for (const auto& f : b.files) {
      SCOPED_TRACE(f.file);
      const std::string path = (folder / f.file).string();
      const std::string original = "payload of " + f.file;
      std::size_t sign_calls = 0;
      for (const auto& c : recorded) {
        if (c["args"][0] == "sign") {
          for (const auto& a : c["args"]) sign_calls += a == path ? 1 : 0;
        }
      }
      EXPECT_EQ(sign_calls, f.readable ? 1u : 0u);
      std::vector<const csv::Row*> in_journal;
      for (const auto& row : journal.rows) {
        if (cell(journal, row, "ArtifactPath") == path) in_journal.push_back(&row);
      }
      ASSERT_EQ(in_journal.size(), f.journalled ? 1u : 0u);
      if (f.journalled) {
        EXPECT_EQ(cell(journal, *in_journal[0], "FileSha256"), crypto::sha256_hex(read_bytes(path)));
        EXPECT_EQ(count_of(read_bytes(path), MARKER), 1u);
      }
      std::vector<const csv::Row*> failed;
      for (const auto& row : failures.rows) {
        if (cell(failures, row, "ArtifactPath") == path) failed.push_back(&row);
      }
      ASSERT_EQ(failed.size(), f.phase.empty() ? 0u : 1u);
      if (f.phase.empty()) continue;
      ++expected_failures;
      const csv::Row& row = *failed[0];
      operation = cell(failures, row, "OperationId");
      EXPECT_EQ(cell(failures, row, "Phase"), f.phase);
      EXPECT_EQ(cell(failures, row, "ExitCode"), f.exit_code);
      EXPECT_EQ(cell(failures, row, "ErrorCode"), f.error_code);
      EXPECT_THAT(cell(failures, row, "Message"), HasSubstr(f.message));
      EXPECT_EQ(cell(failures, row, "ArtifactName"), f.file);
      EXPECT_EQ(cell(failures, row, "Program"), "Stapel");
      // Before the attempt.
      EXPECT_EQ(cell(failures, row, "FileSha256"), f.readable ? crypto::sha256_hex(original) : "");
      EXPECT_EQ(cell(failures, row, "Endpoint"), "https://weu." + DOMAIN);
      EXPECT_EQ(cell(failures, row, "CodeSigningAccountName"), "kelmora-test");
      EXPECT_EQ(cell(failures, row, "CertificateProfileName"), "release-profile");
      EXPECT_FALSE(cell(failures, row, "Machine").empty());
      EXPECT_EQ(cell(failures, row, "CorrelationId"),
                cell(failures, row, "Machine") + "/" + cell(failures, row, "OperationId"));
      if (f.phase == "sign" && !fs::is_directory(path)) {
        EXPECT_EQ(read_bytes(path), original);
      }
    }
    EXPECT_EQ(failures.rows.size(), expected_failures);
    for (const auto& row : journal.rows) EXPECT_EQ(cell(journal, row, "OperationId"), operation);
    for (const auto& row : failures.rows) EXPECT_EQ(cell(failures, row, "OperationId"), operation);
    if (expected_failures > 0) {
      // The log's own format: byte-order mark, the header, CR LF, one physical line per row.
      EXPECT_THAT(failures_text, StartsWith(BOM + failure_header() + "\r\n"));
      EXPECT_EQ(failures.header, FAILURE_FIELDS);
      EXPECT_EQ(count_of(failures_text, "\r\n"), expected_failures + 1);
      EXPECT_EQ(count_of(failures_text, "\n"), expected_failures + 1);
      EXPECT_THAT(failures_text, EndsWith("\r\n"));
    } else {
      EXPECT_FALSE(fs::exists(failures_path));
    }
    // Nothing secret that SignTool or the dlib printed reaches the log.
    EXPECT_THAT(failures_text, Not(HasSubstr("eyJ")));
    for (const char* secret : {"hunter2", "c3RvcmFnZWtleQ", "c2hhcmVka2V5", "plainkey42"}) {
      EXPECT_THAT(failures_text, Not(HasSubstr(secret)));
    }
    if (b.name == "mixed") {
      // The second retry brought the time stamp; the file that never got one had three more tries.
      EXPECT_EQ(calls_of(recorded, "timestamp", (folder / "ts2.exe").string()), 2u);
      EXPECT_EQ(calls_of(recorded, "timestamp", (folder / "tsnever.exe").string()), 3u);
      EXPECT_EQ(calls_of(recorded, "timestamp", (folder / "ok.exe").string()), 0u);
      EXPECT_THAT(read_bytes(folder / "ts2.exe"), EndsWith(TIMESTAMP_MARKER));
      EXPECT_THAT(read_bytes(folder / "tsnever.exe"), Not(HasSubstr(TIMESTAMP_MARKER)));
      EXPECT_THAT(results[i].output, HasSubstr("Status: 403 (Forbidden)"));  // shown as it ran
    }
    if (b.name == "silent-exit-17") {
      EXPECT_EQ(recorded.size(), 1u);  // no verify of files that did not change
    }

    // Failures never enter the journal: Kelmora reads exactly the signed files.
    if (fs::exists(log_path)) {
      const ProgramResult s = sync(folder / "signing", folder / "journal");
      ASSERT_EQ(s.exit_code, 0) << s.err;
      EXPECT_EQ(csv::parse_table(read_bytes(folder / "journal" / "kelmora.csv")).rows.size(),
                journal.rows.size());
    }
  }
}

// The copy SignTool gets allows sign-in through the Azure CLI alone unless the engineer's own saved
// profile or -AllowCredential allows more; a kind the metadata file excludes stays excluded. The
// CorrelationId of the metadata file is kept, else -CorrelationId, else computer name and OperationId.
TEST_F(WrapperScript, LeavesSignInToTheAzureCliUnlessTheEngineerAllowsMore) {
  std::vector<std::string> all(azure::AZURE_CLI_EXCLUDE_CREDENTIALS.begin(),
                               azure::AZURE_CLI_EXCLUDE_CREDENTIALS.end());
  const auto without = [&](std::initializer_list<std::string> allowed) {
    std::vector<std::string> out;
    for (const auto& kind : all) {
      if (std::find(allowed.begin(), allowed.end(), kind) == allowed.end()) out.push_back(kind);
    }
    return out;
  };
  struct SignIn {
    std::string name;
    std::string metadata_extra;  // added to the folder's metadata file
    std::string own_profile;     // the engineer's saved profile ("" = none)
    std::vector<std::string> extra_args;
    std::vector<std::string> excluded;
    std::string correlation;  // "" = computer name and OperationId
  };
  const std::string own_other_account =
      "{\"Endpoint\": \"https://weu." + DOMAIN +
      "\", \"CodeSigningAccountName\": \"own-account\", \"CertificateProfileName\": \"own-profile\", "
      "\"ExcludeCredentials\": [\"EnvironmentCredential\"]}";
  const std::string own_same_account =
      "{\"Endpoint\": \"https://weu." + DOMAIN +
      "\", \"CodeSigningAccountName\": \"kelmora-test\", \"CertificateProfileName\": \"release-profile\", "
      "\"ExcludeCredentials\": [\"EnvironmentCredential\"]}";
  const std::vector<SignIn> table = {
      {"folder-asks-for-everything",
       ", \"ExcludeCredentials\": [\"EnvironmentCredential\"]",
       "",
       {},
       all,
       ""},
      {"own-profile-allows-more-with-folder-metadata",
       "",
       own_other_account,
       {"-UseFolderMetadata"},
       {"EnvironmentCredential"},
       ""},
      {"parameter-allows-managed-identity",
       "",
       "",
       {"-AllowCredential", "ManagedIdentityCredential", "-CorrelationId", "build-42"},
       without({"ManagedIdentityCredential"}),
       "build-42"},
      {"folder-narrows-and-names-its-correlation",
       ", \"ExcludeCredentials\": [\"ManagedIdentityCredential\"], \"CorrelationId\": \"pipeline-7\"",
       own_same_account,
       {"-CorrelationId", "ignored"},
       {"EnvironmentCredential", "ManagedIdentityCredential"},
       "pipeline-7"},
  };
  std::vector<Case> cases;
  for (const auto& s : table) {
    const fs::path folder = prepare_case(s.name, {"app.exe"}, valid_metadata(s.metadata_extra));
    if (!s.own_profile.empty()) {
      write_bytes(folder / "appdata" / "TervaneSoftware" / "Kelmora" / "Azure" / "metadata.json",
                  s.own_profile);
    }
    std::vector<std::string> args = common_args(folder);
    args.insert(args.end(), s.extra_args.begin(), s.extra_args.end());
    args.push_back((folder / "app.exe").string());
    cases.push_back({folder,
                     args,
                     {{"FAKE_SIGNTOOL_RECORD", (folder / "record.jsonl").string()},
                      {"LOCALAPPDATA", (folder / "appdata").string()}}});
  }
  const auto results = run_cases(cases);
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    ASSERT_EQ(results[i].exit_code, 0) << results[i].output;
    const auto recorded = calls(cases[i].cwd / "record.jsonl");
    ASSERT_FALSE(recorded.empty());
    const json::Value copy = json::read(recorded[0]["metadata"].get<std::string>());
    EXPECT_EQ(copy["CodeSigningAccountName"], "kelmora-test");
    EXPECT_EQ(copy["ExcludeCredentials"].get<std::vector<std::string>>(), table[i].excluded);
    const csv::Table log = read_log(cases[i].cwd / "signing");
    ASSERT_EQ(log.rows.size(), 1u);
    const std::string correlation = copy["CorrelationId"].get<std::string>();
    if (table[i].correlation.empty()) {
      EXPECT_THAT(correlation, EndsWith("/" + cell(log, log.rows[0], "OperationId")));
    } else {
      EXPECT_EQ(correlation, table[i].correlation);
    }
  }
}

// Each case is refused before SignTool runs: exit code 1, the message, no SignTool call, and the log
// (when there is one) unchanged. The metadata messages are Kelmora's own reader's.
TEST_F(WrapperScript, RefusesHostileMetadataUnsafeValuesAndUnreadableLogsBeforeSigning) {
  struct Refusal {
    std::string name;
    std::string metadata;  // empty: valid
    std::vector<std::string> extra_args;
    std::string log;  // empty: no log
    std::string message;
    bool reader_refuses = false;  // Kelmora's reader refuses the same metadata with the same message
    // Prepares the case's folder (the signing folder is folder / "signing").
    std::function<void(const fs::path& folder)> setup = nullptr;
  };
  const auto own_profile = [](const std::string& account) {
    return [account](const fs::path& folder) {
      write_bytes(folder / "appdata" / "TervaneSoftware" / "Kelmora" / "Azure" / "metadata.json",
                  "{\"Endpoint\": \"https://weu." + DOMAIN + "\", \"CodeSigningAccountName\": \"" + account +
                      "\", \"CertificateProfileName\": \"release-profile\"}");
    };
  };
  const std::string log_name = "manual-signature-log.csv";
  const std::string endpoint_message = "Der Endpoint muss eine HTTPS-Adresse unter " + DOMAIN + " sein.";
  const std::string credential_message =
      "Kennwörter, Secrets und Tokens dürfen nicht in der Metadatendatei stehen.";
  auto with_endpoint = [](const std::string& endpoint) {
    return "{\"Endpoint\": \"" + endpoint +
           "\", \"CodeSigningAccountName\": \"kelmora-test\", \"CertificateProfileName\": "
           "\"release-profile\"}";
  };
  const std::vector<Refusal> table = {
      {"foreign-host",
       with_endpoint("https://weu." + DOMAIN + ".attacker.example"),
       {},
       "",
       endpoint_message,
       true},
      {"http", with_endpoint("http://weu." + DOMAIN), {}, "", endpoint_message, true},
      {"user-info",
       with_endpoint("https://weu." + DOMAIN + "@attacker.example"),
       {},
       "",
       endpoint_message,
       true},
      {"back-slash",
       with_endpoint("https://attacker.example\\\\@weu." + DOMAIN),
       {},
       "",
       endpoint_message,
       true},
      {"bracketed-host", with_endpoint("https://[::1]/weu." + DOMAIN), {}, "", endpoint_message, true},
      {"credential-key", valid_metadata(", \"client_secret\": \"\""), {}, "", credential_message, true},
      // Full case folding: the long s and the Kelvin sign fold to ASCII letters.
      {"folded-long-s", valid_metadata(", \"Pa\u017Fsword\": 1"), {}, "", credential_message, true},
      {"folded-kelvin", valid_metadata(", \"To\u212Aens\": []"), {}, "", credential_message, true},
      {"trailing-comma", valid_metadata(","), {}, "", "Die Azure-Metadatendatei ist nicht lesbar: ", true},
      {"json-list",
       "[" + valid_metadata() + "]",
       {},
       "",
       "Die Azure-Metadatendatei muss ein JSON-Objekt enthalten.",
       true},
      {"credentials-not-a-list",
       valid_metadata(", \"ExcludeCredentials\": null"),
       {},
       "",
       "ExcludeCredentials muss eine Liste sein.",
       true},
      {"description-quote",
       "",
       {"-Description", "x\" /fd SHA1 \"y"},
       "",
       "-Description enthält ein Anführungszeichen"},
      {"timestamp-backslash",
       "",
       {"-TimestampUrl", "http://timestamp.example\\"},
       "",
       "-TimestampUrl endet mit einem umgekehrten Schrägstrich"},
      {"notes-line-break", "", {"-Notes", "zwei\nZeilen"}, "", "-Notes enthält einen Zeilenumbruch"},
      {"utf16-log",
       "",
       {},
       std::string("\xFF\xFE"
                   "R\0e\0c\0",
                   8),
       "UTF-16 oder UTF-32"},
      {"missing-columns",
       "",
       {},
       BOM + "RecordId,TimestampLocal,Program\r\n",
       "fehlen die Spalten TimestampUTC, Month"},
      {"invalid-utf8-at-end", "", {}, BOM + HEADER + "\r\nx,\xE4,\r\n", "ungültiges UTF-8"},
      // Values that Windows PowerShell 5.1 would drop or cmd.exe would read.
      {"empty-digest",
       "",
       {"-TimestampDigest", ""},
       "",
       "-TimestampDigest muss einer der Namen SHA256, SHA384, SHA512"},
      {"unknown-digest", "", {"-FileDigest", "MD5"}, "", "-FileDigest muss einer der Namen"},
      {"signtool-cmd",
       "",
       {"-SignToolPath", "signtool.cmd"},
       "",
       "SignTool muss eine .exe-Datei sein",
       false,
       [](const fs::path& folder) { fs::copy_file(KELMORA_FAKE_SIGNTOOL_PATH, folder / "signtool.cmd"); }},
      {"unknown-credential", "", {"-AllowCredential", "PasswordCredential"}, "", "unbekannte Anmeldeart"},
      {"correlation-control-character",
       valid_metadata(", \"CorrelationId\": \"build\\u0007\""),
       {},
       "",
       "Die CorrelationId ist nicht gültig (höchstens 255 druckbare Zeichen)."},
      {"correlation-bidi-mark",
       "",
       {"-CorrelationId", "build\u200F-42"},
       "",
       "-CorrelationId ist nicht gültig"},
      // Values that would fail only when the wait comes, after signing.
      {"retry-delay-huge",
       "",
       {"-TimestampRetryDelaySeconds", "1e300"},
       "",
       "-TimestampRetryDelaySeconds muss eine Zahl von 0 bis 600 sein"},
      {"lock-timeout-nan",
       "",
       {"-LockTimeoutSeconds", "NaN"},
       "",
       "-LockTimeoutSeconds muss eine Zahl von 0 bis"},
      {"correlation-too-long",
       "",
       {"-CorrelationId", std::string(256, 'x')},
       "",
       "-CorrelationId ist nicht gültig"},
      // The shared folder's metadata cannot swap the engineer's own account.
      {"folder-metadata-other-account",
       "",
       {},
       "",
       "nennt das Konto 'kelmora-test' und das Zertifikatsprofil 'release-profile', Ihr gespeichertes Profil",
       false,
       own_profile("own-account")},
      // Logs and the lock that appending alone would find unusable, found before signing.
      {"log-is-folder",
       "",
       {},
       "",
       "ist nicht verwendbar: es ist ein Ordner",
       false,
       [&](const fs::path& folder) { fs::create_directories(folder / "signing" / log_name); }},
      {"lock-is-folder",
       "",
       {},
       "",
       "Die Sperrdatei",
       false,
       [&](const fs::path& folder) { fs::create_directories(folder / "signing" / (log_name + ".lock")); }},
      {"lock-links-to-log",
       "",
       {},
       BOM + HEADER + "\r\n",
       "es ist ein Link oder Analysepunkt",
       false,
       [&](const fs::path& folder) {
         fs::create_symlink(log_name, folder / "signing" / (log_name + ".lock"));
       }},
      {"log-is-link",
       "",
       {},
       "",
       "es ist ein Link oder Analysepunkt",
       false,
       [&](const fs::path& folder) {
         write_bytes(folder / "elsewhere.csv", BOM + HEADER + "\r\n");
         fs::create_symlink(folder / "elsewhere.csv", folder / "signing" / log_name);
       }},
      {"log-is-fifo",
       "",
       {},
       "",
       "es ist keine gewöhnliche Datei",
       false,
       [&](const fs::path& folder) {
         ASSERT_EQ(::mkfifo((folder / "signing" / log_name).c_str(), 0600), 0);
       }},
  };
  std::vector<Case> cases;
  for (const auto& t : table) {
    const fs::path folder =
        prepare_case(t.name, {"app.exe"}, t.metadata.empty() ? valid_metadata() : t.metadata);
    if (!t.log.empty()) write_bytes(folder / "signing" / "manual-signature-log.csv", t.log);
    if (t.setup) t.setup(folder);
    std::vector<std::string> args = common_args(folder);
    args.insert(args.end(), t.extra_args.begin(), t.extra_args.end());
    args.push_back((folder / "app.exe").string());
    cases.push_back({folder,
                     args,
                     {{"FAKE_SIGNTOOL_RECORD", (folder / "record.jsonl").string()},
                      {"LOCALAPPDATA", (folder / "appdata").string()}}});
  }
  // A file name with a double quote (possible outside Windows) is refused like the options.
  const fs::path quoted = prepare_case("quoted-name", {"say \"hi\".exe"});
  cases.push_back({quoted,
                   [&] {
                     auto a = common_args(quoted);
                     a.push_back("say \"hi\".exe");
                     return a;
                   }(),
                   {{"FAKE_SIGNTOOL_RECORD", (quoted / "record.jsonl").string()}}});

  const auto results = run_cases(cases);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string name = i < table.size() ? table[i].name : "quoted-name";
    const std::string message =
        i < table.size() ? table[i].message : "Der Dateipfad enthält ein Anführungszeichen";
    SCOPED_TRACE(name);
    EXPECT_EQ(results[i].exit_code, 1) << results[i].output;
    EXPECT_THAT(results[i].output, HasSubstr(message));
    EXPECT_TRUE(calls(cases[i].cwd / "record.jsonl").empty());
    if (i < table.size() && !table[i].log.empty()) {
      EXPECT_EQ(read_bytes(cases[i].cwd / "signing" / "manual-signature-log.csv"), table[i].log);
    }
    if (i < table.size() && table[i].reader_refuses) {
      EXPECT_THAT([&] { azure::parse_profile_text(table[i].metadata); },
                  ThrowsMessage<azure::ProfileValidationError>(StartsWith(message)))
          << "Kelmora's reader refuses what the wrapper refuses";
    }
  }
}

TEST_F(WrapperScript, IgnoreLogErrorsSignsDespiteAnUnreadableLogAndLeavesItAlone) {
  const fs::path folder = prepare_case("ignored", {"app.exe"});
  const std::string utf16 = std::string(
      "\xFF\xFE"
      "R\0e\0c\0",
      8);
  write_bytes(folder / "signing" / "manual-signature-log.csv", utf16);
  std::vector<std::string> args = common_args(folder);
  args.insert(args.end(), {"-IgnoreLogErrors", (folder / "app.exe").string()});
  const auto results =
      run_cases({{folder, args, {{"FAKE_SIGNTOOL_RECORD", (folder / "record.jsonl").string()}}}});
  EXPECT_EQ(results[0].exit_code, 0) << results[0].output;
  EXPECT_THAT(results[0].output, HasSubstr("UTF-16 oder UTF-32"));
  EXPECT_EQ(calls(folder / "record.jsonl").size(), 2u);
  EXPECT_EQ(read_bytes(folder / "signing" / "manual-signature-log.csv"), utf16);
}

// An unusable failure log costs no signature: the files are signed and journalled, the failures are
// shown on the console only, and the exit code is SignTool's.
TEST_F(WrapperScript, AnUnusableFailureLogOnlyWarns) {
  const fs::path folder = prepare_case("broken-failure-log", {"app.exe", "denied.exe"});
  fs::create_directories(folder / "signing" / "manual-signature-failures.csv");
  std::vector<std::string> args = common_args(folder);
  args.insert(args.end(), {(folder / "app.exe").string(), (folder / "denied.exe").string()});
  const auto results = run_cases({{folder,
                                   args,
                                   {{"FAKE_SIGNTOOL_RECORD", (folder / "record.jsonl").string()},
                                    {"FAKE_SIGNTOOL_OUTCOMES", "denied=denied"}}}});
  EXPECT_EQ(results[0].exit_code, 1) << results[0].output;
  EXPECT_THAT(results[0].output, HasSubstr("WARNUNG: Das Fehlerprotokoll '" +
                                           (folder / "signing" / "manual-signature-failures.csv").string() +
                                           "' ist nicht verwendbar: es ist ein Ordner"));
  EXPECT_THAT(results[0].output, HasSubstr("denied.exe' wurde nicht signiert"));
  const csv::Table log = read_log(folder / "signing");
  ASSERT_EQ(log.rows.size(), 1u);
  EXPECT_EQ(cell(log, log.rows[0], "ArtifactName"), "app.exe");
  EXPECT_TRUE(fs::is_empty(folder / "signing" / "manual-signature-failures.csv"));
}

// Existing logs as other writers or an interrupted run left them: the new row lands in a row of its
// own, in the header's column order, and Kelmora reads every earlier row as before.
TEST_F(WrapperScript, AppendsToExistingLogsTheWayKelmoraReadsThem) {
  const std::string row1 = ",2026-01-02T10:00:00+01:00,,,Erstes,first.exe,C:\\first.exe,,,,,,,,,";
  struct LogCase {
    std::string name;
    std::string initial;
    std::size_t rows_before;     // rows Kelmora reads after the append, without the new one
    std::string program_of_row;  // Program of the last earlier row, as read afterwards ("" = unchecked)
  };
  std::string reordered;  // JOURNAL_FIELDS reversed, an extra column, and Program also in front
  for (auto it = JOURNAL_FIELDS.rbegin(); it != JOURNAL_FIELDS.rend(); ++it)
    reordered += "," + std::string(*it);
  reordered = "Program,Extra" + reordered;
  const std::vector<LogCase> table = {
      {"blank-lines-before-header", "\r\n\n\r\n" + HEADER + "\r\n" + row1 + "\r\n", 1, "Erstes"},
      {"unfinished-plain-line", BOM + HEADER + "\r\n" + row1 + "\r\n,2026-01-03T10:00:00+01:00,,,Abgebrochen",
       2, "Abgebrochen"},
      {"unfinished-open-quote",
       BOM + HEADER + "\r\n" + row1 + "\r\n,2026-01-03T10:00:00+01:00,,,\"Offen, mit \"\"Zitat", 2,
       "Offen, mit \"Zitat"},
      {"header-without-line-end", BOM + HEADER, 0, ""},
      {"only-byte-order-mark", BOM, 0, ""},
      {"only-blank-lines", "\r\n\r\n", 0, ""},
      {"own-column-order", reordered + "\r\n", 0, ""},
  };
  std::vector<Case> cases;
  for (const auto& t : table) {
    const fs::path folder = prepare_case(t.name, {"new.exe"});
    write_bytes(folder / "signing" / "manual-signature-log.csv", t.initial);
    std::vector<std::string> args = common_args(folder);
    args.insert(args.end(), {"-Program", "Neu", (folder / "new.exe").string()});
    cases.push_back({folder, args, {}});
  }
  const auto results = run_cases(cases);
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& t = table[i];
    SCOPED_TRACE(t.name);
    const fs::path signing = cases[i].cwd / "signing";
    ASSERT_EQ(results[i].exit_code, 0) << results[i].output;
    const std::string log = read_bytes(signing / "manual-signature-log.csv");
    EXPECT_THAT(log, StartsWith(t.initial)) << "earlier bytes changed";
    EXPECT_THAT(log, EndsWith("\r\n"));
    const csv::Table parsed = csv::parse_table(log);
    ASSERT_EQ(parsed.rows.size(), t.rows_before + 1) << log;
    const csv::Row& added = parsed.rows.back();
    EXPECT_EQ(added.size(), parsed.header.size());
    EXPECT_EQ(cell(parsed, added, "ArtifactPath"), (cases[i].cwd / "new.exe").string());
    EXPECT_EQ(cell(parsed, added, "Program"), "Neu");
    EXPECT_EQ(cell(parsed, added, "CaptureMode"), "Lokaler Wrapper");
    if (!t.program_of_row.empty()) {
      EXPECT_EQ(cell(parsed, parsed.rows[t.rows_before - 1], "Program"), t.program_of_row);
    }
    if (t.name == "own-column-order") {
      EXPECT_EQ(parsed.header[0], "Program");
      EXPECT_EQ(added[0], "");  // a repeated name gets its value only in the right-most column
      EXPECT_EQ(added[1], "");  // a column the wrapper does not know stays empty
    }
    if (t.name.starts_with("only-")) {
      EXPECT_THAT(log, HasSubstr(HEADER + "\r\n"));
    }

    const ProgramResult s = sync(signing, cases[i].cwd / "journal");
    ASSERT_EQ(s.exit_code, 0) << s.err;
    const csv::Table journal = csv::parse_table(read_bytes(cases[i].cwd / "journal" / "kelmora.csv"));
    EXPECT_EQ(journal.rows.size(), t.rows_before + 1);
  }
}

// What a writer that was stopped mid-row leaves at the end is closed as a line of its own, with a
// warning, and the new row follows on its own line; the repaired log blocks no later run.
TEST_F(WrapperScript, ClosesWhatAnInterruptedWriterLeftAndKeepsSigningAfterwards) {
  const std::string start =
      BOM + HEADER + "\r\n,2026-01-02T10:00:00+01:00,,,Erstes,first.exe,C:\\first.exe\r\n";
  struct Damage {
    std::string name;
    std::string initial;
    std::string closing;  // what the wrapper writes before its row
    std::string warning;
    std::size_t kelmora_rows;  // rows Kelmora's sync reads after both runs (0 = not synchronised)
  };
  // More than the wrapper reads of a log's end, with quoted fields in every row.
  std::string quoted_rows;
  for (int i = 0; i < 1500; ++i)
    quoted_rows += ",2026-01-02T10:00:00+01:00,,,\"Prog, \"\"x\"\"\",f" + std::to_string(i) + ".exe,C:\\f" +
                   std::to_string(i) + ".exe\r\n";
  const std::vector<Damage> table = {
      {"long-log-multi-line-field-cut-after-a-line-break",
       start + quoted_rows + ",2026-01-03T10:00:00+01:00,,,\"zwei\r\nZeilen\r\n", "\"\r\n",
       "offenen Feld in Anführungszeichen", 1504},
      {"multi-line-field-cut-after-a-line-break", start + ",2026-01-03T10:00:00+01:00,,,\"zwei\r\nZeilen\r\n",
       "\"\r\n", "offenen Feld in Anführungszeichen", 4},
      {"nul-padding-in-a-row", start + ",2026-01-03T10:00:00+01:00,,,Abgebr" + std::string(5, '\0'), "\r\n",
       "5 Byte NUL-Füllung", 0},
      {"nul-padding-after-a-row", start + std::string(70000, '\0'), "\r\n", "70000 Byte NUL-Füllung", 0},
      {"cut-utf8", start + ",2026-01-03T10:00:00+01:00,,,Pr\xC3", "\r\n",
       "1 Byte NUL-Füllung oder abgeschnittenem UTF-8", 0},
      {"cut-utf8-in-open-quote", start + ",2026-01-03T10:00:00+01:00,,,\"Pr\xE2\x82", "\"\r\n",
       "2 Byte NUL-Füllung oder abgeschnittenem UTF-8", 0},
  };
  std::vector<Case> first;
  std::vector<Case> second;
  for (const auto& d : table) {
    const fs::path folder = prepare_case(d.name, {"new.exe", "again.exe"});
    write_bytes(folder / "signing" / "manual-signature-log.csv", d.initial);
    for (const char* file : {"new.exe", "again.exe"}) {
      std::vector<std::string> args = common_args(folder);
      args.push_back((folder / file).string());
      (std::string(file) == "new.exe" ? first : second).push_back({folder, args, {}});
    }
  }
  const auto first_results = run_cases(first);
  std::vector<std::string> after_first;
  for (std::size_t i = 0; i < table.size(); ++i) {
    after_first.push_back(read_bytes(first[i].cwd / "signing" / "manual-signature-log.csv"));
  }
  const auto second_results = run_cases(second);
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Damage& d = table[i];
    SCOPED_TRACE(d.name);
    const fs::path signing = first[i].cwd / "signing";
    ASSERT_EQ(first_results[i].exit_code, 0) << first_results[i].output;
    EXPECT_THAT(first_results[i].output, HasSubstr(d.warning));
    const std::string& log = after_first[i];
    ASSERT_THAT(log, StartsWith(d.initial + d.closing + ","));
    const std::string row = log.substr(d.initial.size() + d.closing.size());
    EXPECT_EQ(count_of(row, "\r\n"), 1u);
    EXPECT_THAT(row, EndsWith("\r\n"));
    EXPECT_THAT(row, HasSubstr("," + (first[i].cwd / "new.exe").string() + ","));

    ASSERT_EQ(second_results[i].exit_code, 0) << second_results[i].output;
    EXPECT_THAT(second_results[i].output, Not(HasSubstr("abgebrochener Schreibvorgang")));
    const std::string again = read_bytes(signing / "manual-signature-log.csv");
    ASSERT_THAT(again, StartsWith(log + ","));
    EXPECT_THAT(again.substr(log.size()), HasSubstr("," + (first[i].cwd / "again.exe").string() + ","));
    EXPECT_EQ(count_of(again.substr(log.size()), "\r\n"), 1u);

    if (d.kelmora_rows > 0) {
      const ProgramResult s = sync(signing, first[i].cwd / "journal");
      ASSERT_EQ(s.exit_code, 0) << s.err;
      EXPECT_EQ(csv::parse_table(read_bytes(first[i].cwd / "journal" / "kelmora.csv")).rows.size(),
                d.kelmora_rows);
    }
  }
}

TEST_F(WrapperScript, EightParallelRunsLoseAndMergeNoRow) {
  constexpr int RUNS = 8;
  constexpr int FILES = 25;
  write_bytes(root / "signing" / "metadata.json", valid_metadata());
  std::vector<RunningProgram> running;
  std::set<std::string> expected;
  for (int w = 0; w < RUNS; ++w) {
    std::vector<std::string> args = {"-SigningRoot",  (root / "signing").string(),
                                     "-SignToolPath", KELMORA_FAKE_SIGNTOOL_PATH,
                                     "-Program",      "Lauf " + std::to_string(w)};
    for (int f = 0; f < FILES; ++f) {
      const fs::path file =
          root / "files" / ("run" + std::to_string(w) + "-file" + std::to_string(f) + ".exe");
      write_bytes(file, "payload " + file.filename().string());
      args.push_back(file.string());
      expected.insert(file.string());
    }
    running.push_back(start_wrapper(args));
  }
  for (auto& run : running) {
    const ProgramResult r = run.wait();
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  const std::string log = read_bytes(root / "signing" / "manual-signature-log.csv");
  EXPECT_THAT(log, StartsWith(BOM + HEADER + "\r\n"));
  const csv::Table table = csv::parse_table(log);
  ASSERT_EQ(table.rows.size(), static_cast<std::size_t>(RUNS * FILES));
  std::set<std::string> seen;
  for (const auto& row : table.rows) {
    EXPECT_EQ(row.size(), JOURNAL_FIELDS.size());
    const std::string path = cell(table, row, "ArtifactPath");
    seen.insert(path);
    EXPECT_EQ(cell(table, row, "FileSha256"), crypto::sha256_hex(read_bytes(path)));
  }
  EXPECT_EQ(seen, expected);
}

// Another process holds the lock: a run signs nothing until the lock is released and appends after
// what the holder wrote; a run killed while it waits blocks nobody; a run that waits longer than its
// time-out signs nothing.
TEST_F(WrapperScript, WaitsForTheLockBeforeSigningAndAppendsAfterItsHolder) {
  const fs::path folder = prepare_case("locked", {"app.exe", "next.exe", "late.exe", "killed.exe"});
  const fs::path signing = folder / "signing";
  const fs::path lock_path = signing / "manual-signature-log.csv.lock";
  const fs::path record = folder / "record.jsonl";
  const auto args_for = [&](const std::string& file, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = common_args(folder);
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back((folder / file).string());
    return args;
  };
  const auto hold = [&] {
    // Close-on-exec: an inherited copy would lend the wrapper this very lock.
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX), 0);
    return fd;
  };
  const auto wait_until_waiting = [](RunningProgram& run) {
    for (int i = 0; i < 6000 && run.output_so_far().find("belegt") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return run.output_so_far().find("belegt") != std::string::npos;
  };

  // The time-out refuses, before anything is signed.
  int fd = hold();
  const ProgramResult late = run_wrapper(args_for("late.exe", {"-LockTimeoutSeconds", "0.5"}),
                                         {{"FAKE_SIGNTOOL_RECORD", record.string()}});
  EXPECT_EQ(late.exit_code, 1) << late.out << late.err;
  EXPECT_THAT(late.err,
              HasSubstr("Die Sperrdatei '" + lock_path.string() + "' ist seit 0.5 Sekunden belegt"));
  EXPECT_TRUE(calls(record).empty());

  // A run that waits is killed; the lock's holder is not disturbed and nothing was signed.
  RunningProgram killed = start_wrapper(args_for("killed.exe"), {{"FAKE_SIGNTOOL_RECORD", record.string()}});
  ASSERT_TRUE(wait_until_waiting(killed)) << killed.output_so_far();
  killed.kill();
  EXPECT_TRUE(calls(record).empty());

  // A run waits while the holder appends a row of its own; its row comes after the holder's.
  RunningProgram run = start_wrapper(args_for("app.exe"), {{"FAKE_SIGNTOOL_RECORD", record.string()}});
  ASSERT_TRUE(wait_until_waiting(run)) << run.output_so_far();
  EXPECT_TRUE(calls(record).empty()) << "signed while another process held the lock";
  write_bytes(signing / "manual-signature-log.csv",
              BOM + HEADER + "\r\n,2026-01-02T10:00:00+01:00,,,Halter,holder.exe,C:\\holder.exe\r\n");
  ::close(fd);
  const ProgramResult r = run.wait();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const csv::Table table = read_log(signing);
  ASSERT_EQ(table.rows.size(), 2u);
  EXPECT_EQ(cell(table, table.rows[0], "ArtifactName"), "holder.exe");
  EXPECT_EQ(cell(table, table.rows[1], "ArtifactName"), "app.exe");

  // The killed run left nothing that blocks the next one.
  const ProgramResult next = run_wrapper(args_for("next.exe"), {{"FAKE_SIGNTOOL_RECORD", record.string()}});
  EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
  EXPECT_EQ(read_log(signing).rows.size(), 3u);
  EXPECT_TRUE(fs::exists(lock_path));  // never deleted
}

TEST_F(WrapperScript, AKilledRunLeavesTheLogAsItWasForTheNextRunAndTheSync) {
  const fs::path folder = prepare_case("killed", {"first.exe", "second.exe", "third.exe"});
  const fs::path signing = folder / "signing";
  std::vector<std::string> args = common_args(folder);
  args.push_back((folder / "first.exe").string());
  ASSERT_EQ(run_wrapper(args).exit_code, 0);
  const std::string before = read_bytes(signing / "manual-signature-log.csv");

  const fs::path pause = folder / "pause";
  write_bytes(pause, "");
  std::vector<std::string> killed_args = common_args(folder);
  killed_args.push_back((folder / "second.exe").string());
  RunningProgram run = start_wrapper(killed_args, {{"FAKE_SIGNTOOL_PAUSE", pause.string()}});
  for (int i = 0; i < 3000 && !fs::exists(pause.string() + ".reached"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(pause.string() + ".reached"));
  run.kill();  // PowerShell and the paused stand-in
  fs::remove(pause);
  EXPECT_EQ(read_bytes(signing / "manual-signature-log.csv"), before);
  // The killed run's metadata copy stays behind until the next run removes it; files of other
  // names in the temporary folder stay.
  const auto copies = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(root / "tmp")) {
      if (e.path().filename().string().starts_with("Kelmora-SignTool-Metadata-")) out.push_back(e.path());
    }
    return out;
  };
  ASSERT_EQ(copies().size(), 1u);
  write_bytes(root / "tmp" / "Kelmora-SignTool-Metadata-notes.json", "someone else's");
  // The copy is named after the PowerShell process (the child of the .NET tool shim); wait until the
  // kill has ended it (gone, or a zombie nobody reaps).
  const std::string owner =
      copies()[0].filename().string().substr(std::string("Kelmora-SignTool-Metadata-").size());
  const fs::path stat = fs::path("/proc") / owner.substr(0, owner.find('-')) / "stat";
  const auto running = [&] {
    const std::string text = fs::exists(stat) ? read_bytes(stat) : "";
    const auto paren = text.rfind(')');
    return paren != std::string::npos && text.substr(paren + 2, 1) != "Z";
  };
  for (int i = 0; i < 1000 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  std::vector<std::string> next_args = common_args(folder);
  next_args.push_back((folder / "third.exe").string());
  const ProgramResult r = run_wrapper(next_args);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(copies(), std::vector<fs::path>{root / "tmp" / "Kelmora-SignTool-Metadata-notes.json"});
  const csv::Table table = read_log(signing);
  ASSERT_EQ(table.rows.size(), 2u);
  EXPECT_EQ(cell(table, table.rows[1], "ArtifactName"), "third.exe");
  ASSERT_EQ(sync(signing, folder / "journal").exit_code, 0);
  EXPECT_EQ(csv::parse_table(read_bytes(folder / "journal" / "kelmora.csv")).rows.size(), 2u);
}

// More files than one Windows command line holds are signed in several calls, each below the limit;
// a file named twice is signed once.
TEST_F(WrapperScript, SignsInBatchesThatFitTheCommandLine) {
  const fs::path folder = root / "many";
  std::vector<std::string> files;
  std::size_t total = 0;
  for (int i = 0; total < 40000; ++i) {
    const fs::path file = folder / (std::to_string(i) + "-" + std::string(180, 'x') + ".exe");
    write_bytes(file, "payload " + std::to_string(i));
    files.push_back(file.string());
    total += file.string().size() + 3;
  }
  write_bytes(root / "signing" / "metadata.json", valid_metadata());
  std::vector<std::string> args = {"-SigningRoot", (root / "signing").string(), "-SignToolPath",
                                   KELMORA_FAKE_SIGNTOOL_PATH};
  args.insert(args.end(), files.begin(), files.end());
  args.push_back(files[7]);
  const ProgramResult r = run_wrapper(args);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  std::map<std::string, int> signed_times;
  std::size_t sign_calls = 0;
  for (const auto& c : calls(root / "record.jsonl")) {
    if (c["args"][0] != "sign") continue;
    ++sign_calls;
    std::size_t length = std::string(KELMORA_FAKE_SIGNTOOL_PATH).size() + 3;
    for (const auto& a : c["args"]) {
      length += a.get<std::string>().size() + 3;
      if (a.get<std::string>().starts_with(folder.string())) ++signed_times[a.get<std::string>()];
    }
    EXPECT_LE(length, 32000u);
  }
  EXPECT_GE(sign_calls, 2u);
  ASSERT_EQ(signed_times.size(), files.size());
  for (const auto& [file, times] : signed_times) EXPECT_EQ(times, 1) << file;
  EXPECT_EQ(read_log(root / "signing").rows.size(), files.size());
}

TEST_F(WrapperScript, UsesNothingThatWindowsPowerShell51Lacks) {
  const std::string check = std::string(KELMORA_WRAPPER_TEST_DIR) + "/check_windows_powershell_syntax.ps1";
  const auto env = environment(root / "unused.jsonl");
  const ProgramResult r =
      run_program(KELMORA_PWSH_PATH,
                  {"-NoProfile", "-NonInteractive", "-File", check, wrapper_script().string()}, env, root);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");

  // The check itself finds what it is meant to find.
  write_bytes(root / "seven.ps1",
              "$a = $b ? 1 : 2\n$c = $d ?? 3\nGet-Item x && Get-Item y\n${e}?.F\n"
              "'{}' | ConvertFrom-Json -AsHashtable\n[System.IO.Path]::GetRelativePath('a', 'b')\n");
  const ProgramResult bad = run_program(
      KELMORA_PWSH_PATH, {"-NoProfile", "-NonInteractive", "-File", check, (root / "seven.ps1").string()},
      env, root);
  EXPECT_EQ(bad.exit_code, 1);
  for (const char* finding : {"1: ternary", "2: null-coalescing", "3: pipeline chain", "4: null-conditional",
                              "5: parameter -AsHashtable", "6: static member ::GetRelativePath"}) {
    EXPECT_THAT(bad.out, HasSubstr(finding));
  }
}

// The script keeps its own copies of the signing domain and the central signing folder; they must be the
// ones Kelmora was built with.
TEST(WrapperScriptSettings, CopiesEqualTheBuildSettings) {
  const std::string script = read_bytes(wrapper_script());
  EXPECT_THAT(script, HasSubstr("\r\n$AzureSigningDomain = '" + DOMAIN + "'\r\n"));
  EXPECT_THAT(script, HasSubstr("\r\n$CentralSigningRoot = '" + std::string(CENTRAL_SIGNING_ROOT) + "'\r\n"));
}

}  // namespace
}  // namespace kelmora::testing
