// Runs the real kelmora-journal binary (KELMORA_JOURNAL_TOOL) on scratch folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "run_program.hpp"
#include "support/matchers.hpp"
#include "support/test_support.hpp"

namespace kelmora::testing {
namespace {

// The three bytes of a UTF-8 byte-order mark. The tests expect it in front of the header of a
// written kelmora.csv and put it in front of some of the logs they feed in.
const std::string BOM = "\xEF\xBB\xBF";
// Sixteen columns ending in CRLF. Files are compared with this byte for byte, and the rows built
// below fill the columns by position, so a changed column order or line end has to be carried into
// those rows as well.
const std::string HEADER =
    "RecordId,TimestampLocal,TimestampUTC,Month,Program,ArtifactName,ArtifactPath,CaptureMode,Source,Status,"
    "OperationId,Signer,FileSha256,Notes,OriginalRunId,RecordQuality\r\n";

// Each test gets a fresh fixture and with it a scratch folder of its own. The program runs with
// that folder as its working directory, so relative names in the arguments resolve inside it.
class JournalTool : public ::testing::Test {
 protected:
  // Takes env by value and fills in the two roots with try_emplace, which leaves a caller's own
  // entry alone. An entry holding nullopt counts as present too, so a caller can have a root
  // variable removed instead of defaulted.
  ProgramResult run(const std::vector<std::string>& args,
                    std::map<std::string, std::optional<std::string>> env = {}) {
    env.try_emplace("KELMORA_ROOT", (dir / "journal").string());
    env.try_emplace("TERVANE_SIGNING_ROOT", (dir / "signing").string());
    // CTest passes the tool's path in KELMORA_JOURNAL_TOOL; the path built into the test serves when
    // the test binary runs on its own.
    const char* tool = std::getenv("KELMORA_JOURNAL_TOOL");
    // An empty KELMORA_JOURNAL_TOOL is treated like an unset one, so the built-in path is used in
    // both cases.
    return run_program(tool && *tool ? tool : KELMORA_JOURNAL_TOOL_PATH, args, env, dir.path());
  }
  TempDir dir;
};

// The signing folder exists but holds no log, so this fixes the output for an empty journal.
TEST_F(JournalTool, WithoutArgumentsSynchronisesAndPrintsTheStatistics) {
  fs::create_directories(dir / "signing");
  const ProgramResult r = run({});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, StartsWith("{\n  \"generated_at\": \""));
  EXPECT_THAT(r.out, HasSubstr("\n  \"total\": 0,\n"));
  // Checked as text because a parsed comparison would treat 0 and 0.0 as equal and miss a change
  // in how the number is written.
  EXPECT_THAT(r.out, HasSubstr("\n  \"average_completed_months\": 0.0,\n"));
  EXPECT_THAT(r.out, HasSubstr("\n  \"programs\": {},\n"));
  EXPECT_THAT(r.out, HasSubstr("\n  \"first_record_utc\": \"\",\n"));
  EXPECT_THAT(r.out, EndsWith("lower bound.\"\n}\n"));
  // With nothing to record, the run still leaves a header-only kelmora.csv in the journal folder
  // and an identical one in the signing folder.
  EXPECT_EQ(read_bytes(dir / "journal" / "kelmora.csv"), BOM + HEADER);
  EXPECT_EQ(read_bytes(dir / "signing" / "kelmora.csv"), BOM + HEADER);
}

// The sync on the same command line must not run: it would create the journal folder, whose
// absence is checked at the end.
TEST_F(JournalTool, VersionTouchesNoFile) {
  const ProgramResult r = run({"--version", "sync"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "0.1.5\n");
  EXPECT_FALSE(fs::exists(dir / "journal"));
}

// The printed path is the normalised one: "./rel//ws/" loses its leading dot, the doubled slash
// and the trailing slash and comes out as "rel/ws", still relative to the working directory.
TEST_F(JournalTool, CommandsPrintComposedPaths) {
  ProgramResult r = run({"sync", "--journal-root", "./rel//ws/"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "rel/ws/kelmora.csv\n");
  EXPECT_TRUE(fs::is_regular_file(dir / "rel" / "ws" / "kelmora.csv"));

  // An unfinished option name with its value after an equals sign has to be accepted as
  // --journal-root; the printed folder shows that the value arrived.
  r = run({"export-txt", "--journal-r=rel/ws"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "rel/ws/kelmora.txt\n");
  // The text export of an empty journal is its tab-separated heading alone, with a plain LF and no
  // byte-order mark, unlike the CSV.
  EXPECT_EQ(read_bytes(dir / "rel" / "ws" / "kelmora.txt"),
            "Datum/Uhrzeit\tProgramm\tDatei\tErfassung\tStatus\tQuelle\tQualität\n");

  r = run({"export-txt", "--out", (dir / "elsewhere.txt").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, (dir / "elsewhere.txt").string() + "\n");
  EXPECT_TRUE(fs::is_regular_file(dir / "elsewhere.txt"));

  // stats accepts --output but writes nothing there; the option must neither fail the command nor
  // create the file.
  r = run({"stats", "--output", "ignored.txt"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(dir / "ignored.txt"));
}

TEST_F(JournalTool, UsageErrorsEndWithStatusTwo) {
  // An unknown command, an unknown option and an option without its value. The first element
  // spells out its type because the element type of the whole list is deduced from it.
  for (const auto& args : {std::vector<std::string>{"publish"}, {"--bogus"}, {"sync", "--journal-root"}}) {
    const ProgramResult r = run(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith("usage: kelmora-journal [-h]"));
    EXPECT_THAT(r.err, HasSubstr("\nkelmora-journal: error: "));
  }
  // Arguments are rejected before any work starts, so not even the journal folder may appear.
  EXPECT_FALSE(fs::exists(dir / "journal"));
  // Help that was asked for is a success and goes to standard output, whereas the usage text of an
  // error goes to standard error.
  const ProgramResult help = run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_THAT(help.out, HasSubstr("Kelmora synchronisieren und auswerten"));
}

TEST_F(JournalTool, FailedWorkEndsWithStatusOneAndKeepsTheJournal) {
  fs::create_directories(dir / "signing");
  write_bytes(dir / "signing" / "signature-log.csv",
              "Timestamp,ArtifactPath\n2026-06-15T10:00:00Z,C:\\a.exe\n");
  // Builds a valid journal first, so that the failing run below has something it could damage.
  ASSERT_EQ(run({"sync"}).exit_code, 0);
  const std::string before = read_bytes(dir / "journal" / "kelmora.csv");

  write_bytes(dir / "signing" / "signature-log.csv",  // a header that is not UTF-8: no row can be read
              "Timestamp,Artifact\xE4Path\n2026-06-15T10:00:00Z,C:\\a.exe\n");
  // stats synchronises before it prints, so an unreadable source log ends it with 1 and no
  // statistics, and the journal keeps its former bytes.
  const ProgramResult r = run({"stats"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("signature-log.csv"));
  EXPECT_EQ(read_bytes(dir / "journal" / "kelmora.csv"), before);

  // A regular file stands where a parent folder is needed, so "blocked/ws" cannot be created.
  // Unlike removed permissions, this also fails for a privileged user.
  write_bytes(dir / "blocked", "");
  const ProgramResult blocked = run({"sync", "--journal-root", (dir / "blocked" / "ws").string()});
  EXPECT_EQ(blocked.exit_code, 1);
  EXPECT_EQ(blocked.out, "");
  EXPECT_THAT(blocked.err, HasSubstr("blocked"));
}

TEST_F(JournalTool, RewrittenLogsAreWarnedAboutOnStandardErrorAndAuditEndsWithOne) {
  fs::create_directories(dir / "signing");
  const fs::path log = dir / "signing" / "signature-log.csv";
  write_bytes(log,
              "Timestamp,ArtifactPath\n2026-06-15T10:00:00Z,C:\\a.exe\n2026-06-16T10:00:00Z,C:\\b.exe\n");
  // The first synchronisation puts the state of the log on record; the audit and the later
  // warnings compare against it. Two rows are needed so that one can be deleted while the log
  // stays readable.
  ProgramResult r = run({"sync"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  r = run({"audit"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("signature-log.csv': unverändert seit "));

  // The first row deleted afterwards: every synchronising command warns once and still succeeds.
  write_bytes(log, "Timestamp,ArtifactPath\n2026-06-16T10:00:00Z,C:\\b.exe\n");
  r = run({"sync"});
  EXPECT_EQ(r.exit_code, 0);
  // Standard output carries nothing but the path, even when there is a warning, so a script can
  // keep using it.
  EXPECT_EQ(r.out, (dir / "journal" / "kelmora.csv").string() + "\n");
  EXPECT_THAT(r.err, StartsWith("Warnung: '" + log.string() + "' wurde gekürzt: "));
  // Counting line breaks proves that there is exactly one warning, which StartsWith alone would
  // not.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  r = run({"stats"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");  // reported once

  // The audit keeps the break on record and prints when it happened.
  r = run({"audit"});
  // Status 1 comes from the recorded break, although the preceding stats had nothing left to warn
  // about.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("signature-log.csv': zwischen "));
  EXPECT_THAT(r.out, HasSubstr(" gekürzt ("));

  // A mistyped option gives 2, which keeps it distinguishable from an audit that found something
  // and gives 1.
  EXPECT_EQ(run({"audit", "--bogus"}).exit_code, 2);
  EXPECT_THAT(run({"--help"}).out, HasSubstr("audit prüft kelmora-ledger.jsonl"));
}

// Rows kept out of the journal (a wrapper row cut short, a line of NUL padding a crash left) are warned
// about by every synchronising command, which succeeds; the audit lists them and ends with 1.
TEST_F(JournalTool, RowsKeptOutAreWarnedAboutAndTheAuditListsThem) {
  fs::create_directories(dir / "signing");
  const fs::path log = dir / "signing" / "manual-signature-log.csv";
  // Fills the sixteen columns of HEADER in order, leaving RecordId, Notes and OriginalRunId empty.
  // Only the artifact and the digest vary, so the digest is what decides between a complete row
  // and a cut one.
  const auto row = [](const std::string& artifact, const std::string& digest) {
    return ",2026-06-15T12:00:00+02:00,2026-06-15T10:00:00Z,2026-06,Tool," + artifact + ",C:\\d\\" +
           artifact + ",Lokaler Wrapper,Zentrale Signierung,Valid,op-1,CN=Test," + digest +
           ",,,Direkt protokolliert\r\n";
  };
  const std::string head = BOM + HEADER + row("A.exe", std::string(64, 'a'));
  // Four digest characters instead of the 64 of a SHA-256 in hexadecimal make this the row that
  // was cut short.
  const std::string cut = row("B.exe", "aaaa");
  // The NUL bytes come from the count constructor, since a string built from a literal "\0\0\0\0"
  // would end at the first one. The good row C.exe follows the damage to show that reading
  // continues after it.
  write_bytes(log, head + cut + std::string(4, '\0') + "\r\n" + row("C.exe", std::string(64, 'c')));
  // Offsets count from zero and include the byte-order mark, so the size of everything before the
  // row is the position of its first byte.
  const std::string incomplete = "'" + log.string() + "': Die Zeile des Wrappers ab Byte " +
                                 std::to_string(head.size()) + " ist unvollständig";
  // The same number appears twice because the damaged line begins with a NUL: the start of the
  // line and the position of the first bad byte coincide.
  const std::string damaged = "'" + log.string() + "': Die Zeile ab Byte " +
                              std::to_string(head.size() + cut.size()) +
                              " ist beschädigt (Byte 0x00 an Position " +
                              std::to_string(head.size() + cut.size()) + " ist ein NUL-Byte)";
  ProgramResult r = run({"sync"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, (dir / "journal" / "kelmora.csv").string() + "\n");
  // The warnings follow the order of the rows in the log, the cut row first and the NUL line
  // second.
  EXPECT_THAT(r.err, StartsWith("Warnung: " + incomplete));
  EXPECT_THAT(r.err, HasSubstr("\nWarnung: " + damaged));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
  const std::string journal = read_bytes(dir / "journal" / "kelmora.csv");
  EXPECT_THAT(journal, HasSubstr("A.exe"));
  EXPECT_THAT(journal, HasSubstr("C.exe"));
  EXPECT_THAT(journal, Not(HasSubstr("B.exe")));
  EXPECT_THAT(run({"stats"}).err, HasSubstr(damaged));  // on every synchronisation while they stand

  r = run({"audit"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "");
  // The audit uses the same sentences, but as findings on standard output and without the
  // "Warnung: " prefix.
  EXPECT_THAT(r.out, HasSubstr("\n" + incomplete));
  EXPECT_THAT(r.out, HasSubstr("\n" + damaged));
  EXPECT_THAT(r.out, Not(HasSubstr("Warnung")));
}

// A ledger that cannot be parsed must not stop the journal from being synchronised, and it must
// not be replaced by a new one either. The sync therefore succeeds with a message, and the audit
// turns the same finding into status 1.
TEST_F(JournalTool, AnUnreadableLedgerIsReportedAndKept) {
  fs::create_directories(dir / "journal");
  fs::create_directories(dir / "signing");
  write_bytes(dir / "journal" / "kelmora-ledger.jsonl", "not a ledger\n");
  ProgramResult r = run({"sync"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.err, HasSubstr("kelmora-ledger.jsonl': Zeile 1 ist unlesbar (kein gültiges JSON)."));
  EXPECT_EQ(read_bytes(dir / "journal" / "kelmora-ledger.jsonl"), "not a ledger\n");
  r = run({"audit"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.out, HasSubstr("Zeile 1 ist unlesbar"));
}

// A log is waiting to be read, so a synchronising command would create the journal folder here.
// Without a ledger the audit has nothing to object to and ends with 0.
TEST_F(JournalTool, AuditDoesNotSynchronise) {
  fs::create_directories(dir / "signing");
  write_bytes(dir / "signing" / "signature-log.csv",
              "Timestamp,ArtifactPath\n2026-06-15T10:00:00Z,C:\\a.exe\n");
  const ProgramResult r = run({"audit"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out, HasSubstr("Noch kein Prüfprotokoll vorhanden"));
  EXPECT_FALSE(fs::exists(dir / "journal"));
}

TEST_F(JournalTool, VerifyAnswersPerFileAfterSynchronising) {
  // "abc" is signed twice (the log writes the digest in upper case), "abcd" never.
  const std::string abc = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  fs::create_directories(dir / "signing");
  // The first digest has a space on both sides, which must not prevent the match. The middle row
  // holds a digest that fits neither file.
  write_bytes(dir / "signing" / "signature-log.csv",
              "Timestamp,ArtifactPath,AfterSha256\n"
              "2026-06-15T10:00:00Z,C:\\dist\\a.exe, " +
                  abc +
                  " \n"
                  "2026-06-16T10:00:00Z,C:\\dist\\b.exe,0000\n"
                  "2026-06-17T10:00:00Z,C:\\dist\\a2.exe," +
                  abc + "\n");
  // The name signed.exe occurs nowhere in the log, so a match can only come from the digest of the
  // content.
  write_bytes(dir / "signed.exe", "abc");
  write_bytes(dir / "unsigned.exe", "abcd");

  ProgramResult r = run({"verify", "signed.exe"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The digest is printed in lower case although the log has it in upper case, so the comparison
  // cannot depend on case.
  EXPECT_THAT(r.out, StartsWith("Datei: signed.exe\nSHA-256: " + std::string("ba7816bf")));
  // Newest entry first, in local time: 10:00 UTC on 17 June is shown as 12:00 with the offset
  // +02:00. The row of 15 June follows further down.
  EXPECT_THAT(r.out, HasSubstr("\nGefunden: 2 Einträge\n  2026-06-17T12:00:00+02:00 | "));
  EXPECT_THAT(r.out, HasSubstr("\n  2026-06-15T12:00:00+02:00 | "));
  EXPECT_THAT(r.out, EndsWith("\n"));
  EXPECT_TRUE(fs::is_regular_file(dir / "journal" / "kelmora.csv"));  // synchronised first

  // One file without an entry, one unreadable: status 1, every file still answered in order.
  r = run({"verify", "--json", "signed.exe", "unsigned.exe", "--source-root", (dir / "signing").string(),
           "nope.exe"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const auto doc = nlohmann::ordered_json::parse(r.out);
  // Stops the test here if entries are missing, because the lines below index into the array.
  ASSERT_EQ(doc.size(), 3u) << r.out;
  EXPECT_EQ(doc[0]["file"], "signed.exe");
  EXPECT_EQ(doc[0]["entries"].size(), 2u);
  EXPECT_EQ(doc[1]["entries"].size(), 0u);
  EXPECT_EQ(doc[1]["digest"], "88d4266fd4e6338d13b845fcf289579d209c897823b9217da3e161936f031589");
  // A file that could not be read has a null digest and an error text, while one that was merely
  // not found in the journal has a digest and an empty entry list.
  EXPECT_EQ(doc[2]["digest"], nullptr);
  EXPECT_THAT(doc[2]["error"].get<std::string>(), HasSubstr("nope.exe"));

  r = run({"verify", "unsigned.exe"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.out, HasSubstr("Nicht gefunden: kein Eintrag im Journal"));
}

TEST_F(JournalTool, FailuresListsTheWrappersFailedAttemptsWithTheirCauses) {
  fs::create_directories(dir / "signing");
  // No failure log exists yet. That is a normal state, answered with a sentence or, with --json,
  // an empty array, so a consumer can always parse the output.
  ProgramResult r = run({"failures"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Keine Fehlschläge protokolliert.\n");
  r = run({"failures", "--json"});
  EXPECT_EQ(r.out, "[]\n");

  // The rows are written oldest first while the output is expected newest first. Both have exit
  // code 1 and no ErrorCode, so the two different causes have to come from the phase and the
  // message.
  write_bytes(
      dir / "signing" / "manual-signature-failures.csv",
      BOM +
          "TimestampLocal,TimestampUTC,Program,ArtifactName,ArtifactPath,Phase,ExitCode,ErrorCode,Message,"
          "Endpoint,CodeSigningAccountName,CertificateProfileName,CorrelationId,Machine,OperationId,"
          "FileSha256\r\n"
          "2026-08-02T14:05:09+02:00,2026-08-02T12:05:09Z,App,app.exe,C:\\b\\app.exe,sign,1,,"
          "SignTool Error: No certificates were found that met all the given criteria.,"
          "https://weu.codesigning.azure.net,acct,prof,BUILD-01/op1,BUILD-01,op1,AB\r\n"
          "2026-08-03T09:00:00+02:00,2026-08-03T07:00:00Z,App,lib.dll,C:\\b\\lib.dll,timestamp,1,,"
          "SignTool Error: The specified timestamp server either could not be reached or returned an "
          "invalid response.,,,,,BUILD-01,op2,CD\r\n");
  r = run({"failures"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("2026-08-03 09:00:00 · App · lib.dll · Zeitstempel · Exitcode 1\n"
                                "  Ursache: Zeitstempel fehlgeschlagen (timestamp)\n"));
  // The blank line separates two entries, and the older one of 2 August comes second.
  EXPECT_THAT(r.out, HasSubstr("\n\n2026-08-02 14:05:09 · App · app.exe · Signieren · Exitcode 1\n"
                               "  Ursache: Signaturbibliothek nicht geladen (dlib-not-loaded)\n"));
  EXPECT_THAT(r.out, HasSubstr("  Rechner: BUILD-01 · Correlation-ID: BUILD-01/op1\n"));

  r = run({"failures", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto doc = nlohmann::ordered_json::parse(r.out);
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc[0]["cause"], "timestamp");
  EXPECT_EQ(doc[1]["cause"], "dlib-not-loaded");
  EXPECT_EQ(doc[1]["file"], "C:\\b\\app.exe");
  // Compared with a number: the exit code has to leave the CSV text as a JSON number, since a
  // string "1" would not be equal.
  EXPECT_EQ(doc[1]["exit_code"], 1);
  EXPECT_EQ(doc[1]["correlation_id"], "BUILD-01/op1");
  EXPECT_EQ(doc[1]["time"], "2026-08-02T14:05:09+02:00");

  // The command synchronised like every other, and no failure entered the journal.
  EXPECT_EQ(read_bytes(dir / "journal" / "kelmora.csv"), BOM + HEADER);

  // The byte 0xFF occurs nowhere in valid UTF-8, so the log cannot be read. The command then names
  // the file and prints no list, rather than claiming that there were no failures.
  write_bytes(dir / "signing" / "manual-signature-failures.csv", "Phase\r\n\xff\r\n");
  r = run({"failures"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("manual-signature-failures.csv"));
}

// Names and values reach the terminal with their control characters escaped (C0 and DEL as \xHH, C1
// as \u00HH); JSON keeps them as they are.
TEST_F(JournalTool, ControlCharactersAreEscapedForTheTerminalButNotInJson) {
  // Holds ESC, BEL, DEL, the C1 character U+009B as its two UTF-8 bytes, and a tab. The literal is
  // split because a hex escape takes every hex digit that follows, so "\x9b" and the letter b
  // would merge into one escape.
  const std::string name =
      "a\x1b]0;Titel\x07\x7f\xc2\x9b"
      "b\tc.exe";
  write_bytes(dir / name, "abc");
  ProgramResult r = run({"verify", name});
  // Status 1 only says that the journal has no entry for the file; the file itself was found and
  // hashed.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.out, StartsWith("Datei: a\\x1b]0;Titel\\x07\\x7f\\u009bb\\x09c.exe\nSHA-256: "));
  r = run({"verify", "--json", name});
  // After parsing, the name equals the original byte for byte, so a consumer can open the file
  // with it.
  EXPECT_EQ(nlohmann::ordered_json::parse(r.out)[0]["file"], name);
  // Error messages on standard error too.
  r = run({"verify", "fehlt\x1b[2J.exe"});
  EXPECT_THAT(r.out, HasSubstr("fehlt\\x1b[2J.exe"));
  EXPECT_THAT(r.out, Not(HasSubstr("\x1b")));
  // The folder is really created under the raw name; only the printed path is escaped.
  r = run({"sync", "--journal-root", "ws\x1b[2J"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ws\\x1b[2J/kelmora.csv\n");
}

TEST_F(JournalTool, VerifyUsageErrors) {
  // verify needs a file; the other commands take none.
  for (const auto& args :
       {std::vector<std::string>{"verify"}, {"verify", "--json"}, {"sync", "a.exe"}, {"a.exe"}}) {
    // A lone "a.exe" is taken for a command name and refused, and sync refuses a file after it.
    // The number of arguments printed on failure helps to tell the cases apart.
    const ProgramResult r = run(args);
    EXPECT_EQ(r.exit_code, 2) << args.size();
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith("usage: kelmora-journal [-h]"));
  }
  EXPECT_FALSE(fs::exists(dir / "journal"));
  const ProgramResult help = run({"-h"});
  EXPECT_THAT(help.out,
              HasSubstr("{sync,stats,site,export-txt,audit,verify,check-release,failures,quota,team}"));
  EXPECT_THAT(help.out, HasSubstr("--ca CA"));
  EXPECT_THAT(help.out, HasSubstr("[file ...]"));
  EXPECT_THAT(help.out, HasSubstr("--json"));
}

// The month's count depends on the clock, which the tool takes from the system; these cases hold in any
// month (a signing of 2020 never counts), the counting itself is tested with an injected clock.
TEST_F(JournalTool, QuotaGateExitCodes) {
  // The only signing is from January 2020, so the current month's count is 0 in every case below.
  fs::create_directories(dir / "signing");
  write_bytes(dir / "signing" / "manual-signature-log.csv",
              BOM + HEADER +
                  "m1,2020-01-15T10:00:00+01:00,2020-01-15T09:00:00Z,2020-01,App,app.exe,C:\\app.exe,"
                  "manual,manual,Signed,op1,,,,,captured\r\n");
  // Points the settings folder into the scratch folder, so that a plan saved by the user who runs
  // the tests cannot change the results.
  const std::map<std::string, std::optional<std::string>> appdata = {
      {"LOCALAPPDATA", (dir / "appdata").string()}};
  struct Case {
    std::vector<std::string> args;
    int exit_code;
  };
  // A status of 1 means that the limit was reached. A numeric plan is the quota itself: with "5"
  // and nothing used, the share is 0 %, which stays below 0.5 and gives 0.
  const Case cases[] = {
      {{"quota"}, 0},
      {{"quota", "--plan", "basic", "--fail-at", "1"}, 0},
      {{"quota", "--plan", "basic", "--fail-at", "0"}, 1},  // 0 % used is at or above 0 %
      {{"quota", "--plan", "5", "--fail-at", "0.5", "--json"}, 0},
      {{"quota", "--plan", "gold"}, 2},
      {{"quota", "--plan", "0"}, 2},
      {{"quota", "--plan", "basic", "--fail-at", "-1"}, 2},
      {{"quota", "--plan", "basic", "--fail-at", "80%"}, 2},
      {{"quota", "--fail-at", "80"}, 2},  // no plan saved: no percentage to gate on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProgramResult r = run(c.args, appdata);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    if (c.exit_code == 2) {
      EXPECT_EQ(r.out, "");
      EXPECT_THAT(r.err, StartsWith("usage: kelmora-journal [-h]"));
    } else {
      // Reaching the limit is a result and not an error, so standard error stays empty for status
      // 1 too.
      EXPECT_EQ(r.err, "");
    }
  }

  // The text names what the count covers; without a plan there is no percentage.
  ProgramResult r = run({"quota"}, appdata);
  EXPECT_THAT(r.out, StartsWith("Signaturen im Abrechnungsmonat "));
  EXPECT_THAT(r.out, HasSubstr("(UTC): 0\nKein Tarif gewählt"));
  EXPECT_THAT(r.out, EndsWith("dieses Journal kennt; Signaturen anderer Rechner oder eines Teams fehlen.\n"));
  r = run({"quota", "--plan", "basic", "--fail-at", "0"}, appdata);
  EXPECT_THAT(r.out, EndsWith("Grenze von 0 % erreicht: Exitstatus 1.\n"));

  // The saved plan counts unless --plan overrides it; --json has the keys pipelines read.
  write_bytes(dir / "appdata" / "TervaneSoftware" / "Kelmora" / "Azure" / "settings.json",
              "{\"quota_plan\": \"premium\"}");
  // With 0 used and a limit of 0 the status is 1, yet the complete JSON is still printed.
  r = run({"quota", "--json", "--fail-at", "0"}, appdata);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  auto doc = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  // ordered_json keeps the keys as they were printed, so this fixes their order as well as their
  // names.
  EXPECT_EQ(keys, (std::vector<std::string>{"month", "used", "quota", "percent", "projected", "runs_out_on",
                                            "overage_signatures", "overage_usd", "plan", "note_de"}));
  EXPECT_EQ(doc["used"], 0);
  EXPECT_EQ(doc["quota"], 100000);
  EXPECT_EQ(doc["plan"], "premium");
  // A number given as the plan takes precedence over the saved premium plan and is reported as
  // "custom".
  doc = nlohmann::ordered_json::parse(run({"quota", "--json", "--plan", "250"}, appdata).out);
  EXPECT_EQ(doc["quota"], 250);
  EXPECT_EQ(doc["plan"], "custom");

  // Synchronised first, like every command.
  EXPECT_THAT(read_bytes(dir / "journal" / "kelmora.csv"), HasSubstr("app.exe"));
  EXPECT_THAT(run({"-h"}).out, HasSubstr("--fail-at FAIL_AT"));
}

}  // namespace
}  // namespace kelmora::testing
