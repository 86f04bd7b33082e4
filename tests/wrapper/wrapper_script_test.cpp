// Runs the shipped wrapper script (data/Kelmora-SignTool-Wrapper.ps1) under PowerShell 7 against the
// stand-in SignTool (fake_signtool.cpp), and reads what it wrote with Kelmora's own readers.
// GCC 12 reports std::regex internals as maybe-uninitialized when built with the sanitizers (-O1
// with ASan); the warning comes from inside libstdc++ and is a known false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "../tools/run_program.hpp"
#include "azure/profile.hpp"
#include "core/crypto.hpp"
#include "core/csv.hpp"
#include "core/json_writer.hpp"
#include "journal/record.hpp"
#include "journal/sync.hpp"
#include "support/matchers.hpp"
#include "support/test_support.hpp"

namespace kelmora::testing {
namespace {

const std::string BOM = "\xEF\xBB\xBF";
const std::string DOMAIN(azure::AZURE_SIGNING_DOMAIN);
const std::string MARKER = "\n-- signed by fake signtool --\n";

std::string header_line() {
  std::string line;
  for (const auto name : JOURNAL_FIELDS) line += (line.empty() ? "" : ",") + std::string(name);
  return line;
}
const std::string HEADER = header_line();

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
    out.push_back(json::parse(text.substr(start, end - start)));
    start = end + 1;
  }
  return out;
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
  }

  EnvOverrides environment(const fs::path& record) const {
    return {{"POWERSHELL_TELEMETRY_OPTOUT", "1"},
            {"POWERSHELL_UPDATECHECK", "Off"},
            {"DOTNET_CLI_TELEMETRY_OPTOUT", "1"},
            {"DOTNET_NOLOGO", "1"},
            {"NO_COLOR", "1"},
            {"LOCALAPPDATA", (root / "appdata").string()},
            {"KELMORA_SIGNING_DLIB", (root / "Azure.CodeSigning.Dlib.dll").string()},
            {"KELMORA_SIGNTOOL", std::nullopt},
            {"FAKE_SIGNTOOL_RECORD", record.string()},
            {"FAKE_SIGNTOOL_FAIL_SIGN", std::nullopt},
            {"FAKE_SIGNTOOL_FAIL_VERIFY", std::nullopt},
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
      for (const auto& [k, v] : c.env) env[k] = v;
      list.push_back({{"cwd", c.cwd.string()}, {"args", c.args}, {"env", env}});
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
    for (const auto& entry : json::parse(text)) {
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
    EXPECT_EQ(recorded[1 + i]["args"], json::Value({"verify", "/pa", (root / names[i]).string()}));
  }
  // SignTool saw exactly what Kelmora's own reader makes of the file, in Kelmora's layout, and the
  // private copy is gone afterwards.
  EXPECT_EQ(recorded[0]["metadata"], azure::format_profile(azure::parse_profile_text(metadata)));
  EXPECT_THAT(recorded[0]["metadata"].get<std::string>(), Not(HasSubstr("Extra")));
  EXPECT_FALSE(fs::exists(sign[11].get<std::string>()));

  const std::string log = read_bytes(root / "signing" / "manual-signature-log.csv");
  EXPECT_THAT(log, StartsWith(BOM + HEADER + "\r\n"));
  const csv::Table table = csv::parse_table(log);
  ASSERT_EQ(table.rows.size(), names.size());
  const std::regex local_time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)");
  std::set<std::string> hashes;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& row = table.rows[i];
    EXPECT_EQ(row.size(), JOURNAL_FIELDS.size());
    const std::string signed_bytes = read_bytes(root / names[i]);
    EXPECT_THAT(signed_bytes, EndsWith(MARKER));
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

TEST_F(WrapperScript, FailedSigningRecordsNothingAndAFailedVerificationOnlyItsFile) {
  const fs::path sign_fails = prepare_case("sign-fails", {"one.exe", "bad.exe"});
  const fs::path verify_fails = prepare_case("verify-fails", {"one.exe", "two.exe", "three.exe"});
  auto args = [&](const fs::path& folder, std::vector<std::string> files) {
    std::vector<std::string> out = common_args(folder);
    for (const auto& f : files) out.push_back((folder / f).string());
    return out;
  };
  const auto results = run_cases({
      {sign_fails,
       args(sign_fails, {"one.exe", "bad.exe"}),
       {{"FAKE_SIGNTOOL_FAIL_SIGN", "bad"},
        {"FAKE_SIGNTOOL_RECORD", (sign_fails / "record.jsonl").string()}}},
      {verify_fails,
       args(verify_fails, {"one.exe", "two.exe", "three.exe"}),
       {{"FAKE_SIGNTOOL_FAIL_VERIFY", "two"},
        {"FAKE_SIGNTOOL_RECORD", (verify_fails / "record.jsonl").string()}}},
  });

  EXPECT_EQ(results[0].exit_code, 17) << results[0].output;
  EXPECT_THAT(results[0].output, HasSubstr("SignTool konnte nicht signieren (Exitcode 17)"));
  EXPECT_EQ(calls(sign_fails / "record.jsonl").size(), 1u);  // no verify after a failed sign
  EXPECT_FALSE(fs::exists(sign_fails / "signing" / "manual-signature-log.csv"));

  EXPECT_EQ(results[1].exit_code, 23) << results[1].output;
  const csv::Table table = read_log(verify_fails / "signing");
  ASSERT_EQ(table.rows.size(), 2u);
  EXPECT_EQ(cell(table, table.rows[0], "ArtifactName"), "one.exe");
  EXPECT_EQ(cell(table, table.rows[1], "ArtifactName"), "three.exe");
  EXPECT_EQ(cell(table, table.rows[1], "FileSha256"),
            crypto::sha256_hex(read_bytes(verify_fails / "three.exe")));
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
  };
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
  };
  std::vector<Case> cases;
  for (const auto& t : table) {
    const fs::path folder =
        prepare_case(t.name, {"app.exe"}, t.metadata.empty() ? valid_metadata() : t.metadata);
    if (!t.log.empty()) write_bytes(folder / "signing" / "manual-signature-log.csv", t.log);
    std::vector<std::string> args = common_args(folder);
    args.insert(args.end(), t.extra_args.begin(), t.extra_args.end());
    args.push_back((folder / "app.exe").string());
    cases.push_back({folder, args, {{"FAKE_SIGNTOOL_RECORD", (folder / "record.jsonl").string()}}});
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

TEST_F(WrapperScript, WaitsForTheLockFileThatAnotherProcessHolds) {
  const fs::path folder = prepare_case("locked", {"app.exe"});
  const fs::path lock_path = folder / "signing" / "manual-signature-log.csv.lock";
  // Close-on-exec: an inherited copy would lend the wrapper this very lock.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  std::vector<std::string> args = common_args(folder);
  args.push_back((folder / "app.exe").string());
  RunningProgram run = start_wrapper(args, {{"FAKE_SIGNTOOL_RECORD", (folder / "record.jsonl").string()}});
  // Once verified, the run goes straight for the lock; give it time to try, then look.
  for (int i = 0; i < 3000 && calls(folder / "record.jsonl").size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(calls(folder / "record.jsonl").size(), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(fs::exists(folder / "signing" / "manual-signature-log.csv"));

  ::close(fd);
  const ProgramResult r = run.wait();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(read_log(folder / "signing").rows.size(), 1u);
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

  std::vector<std::string> next_args = common_args(folder);
  next_args.push_back((folder / "third.exe").string());
  const ProgramResult r = run_wrapper(next_args);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const csv::Table table = read_log(signing);
  ASSERT_EQ(table.rows.size(), 2u);
  EXPECT_EQ(cell(table, table.rows[1], "ArtifactName"), "third.exe");
  ASSERT_EQ(sync(signing, folder / "journal").exit_code, 0);
  EXPECT_EQ(csv::parse_table(read_bytes(folder / "journal" / "kelmora.csv")).rows.size(), 2u);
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
