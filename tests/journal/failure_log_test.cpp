// The wrapper's failure log: causes from SignTool's own message texts, reading the log, the order, the
// monthly counts and the journal tool's text and JSON.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "core/error.hpp"
#include "journal/failure_log.hpp"
#include "journal/failure_report.hpp"
#include "journal_test_util.hpp"
#include "support/matchers.hpp"
#include "support/test_support.hpp"

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using testing::NOW;
using testing::TempDir;

// One failure as text cells, with the cause key expected for it. An empty string stands for a cell
// the log leaves blank.
struct CauseCase {
  const char* phase;
  const char* exit_code;
  const char* error_code;
  const char* message;  // as the wrapper logs it: SignTool's error lines joined by " | "
  const char* key;
};

// SignTool's and the Azure signing library's texts as they print them.
const CauseCase CAUSE_CASES[] = {
    {"sign", "1", "0x80004005",
     "Azure.RequestFailedException: Service request failed. | Status: 403 (Forbidden) | SignTool Error: An "
     "unexpected internal error has occurred. | Error information: \"Error: SignerSign() failed.\" "
     "(-2147467259/0x80004005)",
     "access-denied"},
    {"sign", "1", "",
     "DefaultAzureCredential failed to retrieve a token from the included credentials. | SignTool Error: "
     "An unexpected internal error has occurred.",
     "access-denied"},
    {"sign", "1", "", "SignTool Error: No certificates were found that met all the given criteria.",
     "dlib-not-loaded"},
    {"sign", "1", "",
     "SignTool Error: The specified timestamp server either could not be reached or returned an invalid "
     "response. | SignTool Error: This may happen if you specify an RFC 3161 timestamp URL but used the /t "
     "option or you specified a legacy Authenticode timestamp URL but used the /tr option.",
     "timestamp"},
    // A throttling timestamp server is a timestamp failure, whatever the status says.
    {"timestamp", "1", "", "SignTool Error: The timestamp server returned HTTP 429 (Too Many Requests).",
     "timestamp"},
    {"sign", "1", "0x80070020",
     "SignTool Error: SignerSign() failed. | The process cannot access the file because it is being used by "
     "another process.",
     "file-in-use"},
    {"sign", "1", "0x800B0003",
     "SignTool Error: This file format cannot be signed because it is not recognized.",
     "unsupported-file-type"},
    {"sign", "1", "0x80070032",
     "SignTool Error: An unexpected internal error has occurred. | Error information: \"Error: SignerSign() "
     "failed.\" (-2147024846/0x80070032)",
     "signtool-too-old"},
    {"sign", "1", "0x8007000b",
     "SignTool Error: An unexpected internal error has occurred. | Error information: \"Error: SignerSign() "
     "failed.\" (-2147024885/0x8007000b)",
     "msix-publisher-mismatch"},
    {"sign", "1", "0x80004005",
     "Azure.RequestFailedException: Service request failed. | Status: 503 (Service Unavailable) | "
     "SignTool Error: SignerSign() failed. (-2147467259/0x80004005)",
     "service-error"},
    // The bare generic code of the signing library: no more than that can be said.
    {"sign", "1", "0x80004005",
     "SignTool Error: An unexpected internal error has occurred. | Error information: \"Error: SignerSign() "
     "failed.\" (-2147467259/0x80004005)",
     "signer-failed"},
    {"verify", "1", "", "SignTool Error: No signature found.", "unknown"},
    // Without the ErrorCode column: the code in the message (any letter case), or an HRESULT exit code.
    {"sign", "1", "", "Error information: \"Error: SignerSign() failed.\" (-2147024885/0x8007000B)",
     "msix-publisher-mismatch"},
    {"sign", "-2146762749", "", "", "unsupported-file-type"},
    // Digits in a file name are no HTTP status.
    {"verify", "1", "",
     "SignTool Error: No signature found. | File: C:\\build\\setup-403 (2).exe | 503 files", "unknown"},
};

// The table pins which evidence wins. The code 0x80004005 appears with three results:
// access-denied when the message carries status 403, service-error with status 503, and
// signer-failed when the message says nothing more. The row with exit code -2146762749 has no
// other evidence: read as an unsigned 32-bit value it is 0x800B0003, the code another row gives in
// its ErrorCode cell.
TEST(FailureCauses, AreFoundFromSignToolsMessages) {
  for (const CauseCase& c : CAUSE_CASES)
    EXPECT_EQ(classify_failure(c.phase, c.exit_code, c.error_code, c.message).key, c.key) << c.message;
}

TEST(FailureCauses, EveryKeyIsUniqueAndExplainedInBothLanguages) {
  std::set<std::string_view> keys;
  for (const FailureCause& cause : failure_causes()) {
    // insert reports false in second when the key is already in the set, which is how a duplicate
    // shows up.
    EXPECT_TRUE(keys.insert(cause.key).second) << cause.key;
    for (std::string_view text : {cause.title_de, cause.title_en, cause.explanation_de, cause.explanation_en,
                                  cause.remedy_de, cause.remedy_en})
      EXPECT_FALSE(text.empty()) << cause.key;
  }
  // Ties the table above to the list of causes, so a key renamed on one side only is noticed here.
  for (const CauseCase& c : CAUSE_CASES) EXPECT_EQ(keys.count(c.key), 1u) << c.key;
  EXPECT_EQ(failure_causes().back().key, "unknown");
  // A key that is not in the list yields the entry "unknown" instead of an error, so callers can
  // use the result without a check.
  EXPECT_EQ(failure_cause("no-such-key").key, "unknown");
}

// The 16 column names with their line end included, so rows can follow directly. Cells are matched
// to these names, which means a row built for this header depends on the order here.
const std::string HEADER =
    "TimestampLocal,TimestampUTC,Program,ArtifactName,ArtifactPath,Phase,ExitCode,ErrorCode,Message,Endpoint,"
    "CodeSigningAccountName,CertificateProfileName,CorrelationId,Machine,OperationId,FileSha256\r\n";

TEST(FailureLog, ReadsNewestFirstAndCountsPerMonth) {
  TempDir dir;
  EXPECT_TRUE(read_failure_log(dir.path(), NOW).empty());  // no log: no failures

  // The log starts with a byte order mark and holds four failures, oldest first, plus one blank
  // line. The rows cover a quoted comma, an empty artifact name, a row that stops after seven
  // cells and a time that cannot be parsed.
  testing::write_bytes(
      dir / "manual-signature-failures.csv",
      "\xEF\xBB\xBF" + HEADER +
          "2026-11-30T23:30:00+01:00,2026-11-30T22:30:00Z,App,app.exe,C:\\b\\app.exe,sign,1,0x8007000b,"
          "\"one, | two\",https://weu.codesigning.azure.net,acct,prof,BUILD-01/op1,BUILD-01,op1,AB12\r\n"
          "\r\n"
          // Same instant as the next row: the later row comes first.
          "2026-12-02T10:00:00+01:00,,Tool,,C:\\b\\tool.dll,timestamp,1,,,,,,,,,\r\n"
          "2026-12-02T10:00:00+01:00,,Tool,tool2.dll,,verify,1\r\n"
          // An unreadable time stands for the moment of reading, as in the journal.
          "gestern,,Lost,lost.exe,,sign,1,,No signature found.\r\n");
  const FailureList failures = read_failure_log(dir.path(), NOW);
  // The blank line yields no record. The assertion also stops the test before the indexing below
  // could run past the end.
  ASSERT_EQ(failures.size(), 4u);
  // NOW is 16 December, later than the other three rows, so this one moves to the front although
  // it stands last in the file, and it counts for December.
  EXPECT_EQ(failures[0].program, "Lost");
  EXPECT_EQ(failures[0].month, "2026-12");
  EXPECT_EQ(failures[1].artifact_name, "tool2.dll");
  EXPECT_EQ(failures[1].error_code, "");             // a short row: missing cells are empty
  EXPECT_EQ(failures[2].artifact_name, "tool.dll");  // from the path when the row gives no name
  // The row has neither a message nor an error code, and its exit code 1 is shared by other
  // causes, so the phase alone leads to this result.
  EXPECT_EQ(failures[2].cause->key, "timestamp");
  const FailureRecord& oldest = failures[3];
  EXPECT_EQ(oldest.month, "2026-11");
  EXPECT_EQ(oldest.message, "one, | two");
  // The message "one, | two" gives no hint, so the cause comes from the ErrorCode cell 0x8007000b.
  EXPECT_EQ(oldest.cause->key, "msix-publisher-mismatch");
  EXPECT_EQ(oldest.correlation_id, "BUILD-01/op1");
  EXPECT_EQ(oldest.account, "acct");
  EXPECT_EQ(oldest.profile, "prof");
  EXPECT_EQ(oldest.file_sha256, "AB12");

  // The two Tool rows fill only TimestampLocal, yet they are counted: with the unreadable row they
  // make the 3 for December.
  EXPECT_EQ(failures_per_month(failures),
            (std::map<std::string, std::size_t>{{"2026-11", 1}, {"2026-12", 3}}));
  EXPECT_EQ(failures_in_month(failures, "2026-12"), 3u);
  // A month without failures counts as 0.
  EXPECT_EQ(failures_in_month(failures, "2026-10"), 0u);

  // The columns are found by name, in any order; a log that is not UTF-8 fails like a raw log.
  testing::write_bytes(
      dir / "manual-signature-failures.csv",
      "Message,Phase,Extra,TimestampUTC\nSignTool Error: No certificates were found that met "
      "all the given criteria.,sign,x,2026-12-01T08:00:00Z\n");
  // This log has only four columns, plain LF line ends and no byte order mark. The column Extra is
  // passed over, and TimestampUTC alone is enough to place the row in its month.
  const FailureList reordered = read_failure_log(dir.path(), NOW);
  ASSERT_EQ(reordered.size(), 1u);
  EXPECT_EQ(reordered[0].cause->key, "dlib-not-loaded");
  EXPECT_EQ(reordered[0].month, "2026-12");
  testing::write_bytes(dir / "manual-signature-failures.csv", HEADER + "\xff\r\n");
  EXPECT_THROW(read_failure_log(dir.path(), NOW), EncodingError);
}

// Builds a failure whose cause fits its own fields. A caller that changes the codes or the message
// afterwards must set the cause again, as nothing recomputes it.
FailureRecord sample(std::string program, std::string message, std::string machine) {
  FailureRecord f;
  f.timestamp_local = "2026-12-02T10:00:00+01:00";
  f.program = std::move(program);
  f.artifact_name = "app.exe";
  f.artifact_path = "C:\\b\\app.exe";
  f.phase = "sign";
  f.exit_code = "1";
  f.error_code = "0x80070020";
  f.message = std::move(message);
  f.machine = std::move(machine);
  // The record keeps only a pointer to the entry that classify_failure refers to and does not own
  // it. This must come after the assignments above, because the cause is worked out from those
  // fields.
  f.cause = &classify_failure(f.phase, f.exit_code, f.error_code, f.message);
  return f;
}

TEST(FailureReport, TextAndJson) {
  // An empty list still gives a readable sentence in the text form and a valid empty array in
  // JSON.
  EXPECT_EQ(failures_text({}), "Keine Fehlschläge protokolliert.");
  EXPECT_EQ(failures_json({}), "[]");

  FailureRecord bare = sample("", "", "");
  bare.exit_code = "";
  bare.error_code = "";
  // sample chose the cause while the error code was still set, so it is replaced here to match the
  // emptied fields.
  bare.cause = &failure_cause("unknown");
  FailureRecord busy = sample("App", "being used by another process", "BUILD-01");
  busy.correlation_id = "BUILD-01/op1";
  const std::string text = failures_text({busy, bare}, "\r\n");
  // Parts without a value vanish together with their separators: the second entry shows no
  // program, exit code or error code, and it has no lines for message and machine. A blank line
  // stands between the entries and no line end follows the last one. The explanations are fetched
  // from the list of causes, so a change of their wording does not break this test.
  EXPECT_EQ(text,
            "2026-12-02 10:00:00 · App · app.exe · Signieren · Exitcode 1 · 0x80070020\r\n"
            "  Ursache: Datei in Benutzung (file-in-use)\r\n"
            "  Erklärung: " +
                cause_explanation(failure_cause("file-in-use"), "de") +
                "\r\n"
                "  Meldung: being used by another process\r\n"
                "  Rechner: BUILD-01 · Correlation-ID: BUILD-01/op1\r\n"
                "\r\n"
                "2026-12-02 10:00:00 · app.exe · Signieren\r\n"
                "  Ursache: Unbekannte Ursache (unknown)\r\n"
                "  Erklärung: " +
                cause_explanation(failure_cause("unknown"), "de"));

  // ordered_json keeps the keys in the order of the text. The plain json type would sort them by
  // name, and the check of the order below would then say nothing about the output.
  const auto doc = nlohmann::ordered_json::parse(failures_json({busy, bare}));
  ASSERT_EQ(doc.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "program", "file", "phase", "exit_code", "error_code",
                                            "cause", "message", "explanation_de", "explanation_en", "machine",
                                            "correlation_id"}));
  EXPECT_EQ(doc[0]["time"], "2026-12-02T10:00:00+01:00");
  // JSON carries the full path, where the text form shows only the artifact name.
  EXPECT_EQ(doc[0]["file"], "C:\\b\\app.exe");
  EXPECT_EQ(doc[0]["exit_code"], 1);
  EXPECT_EQ(doc[0]["cause"], "file-in-use");
  EXPECT_EQ(doc[0]["explanation_en"], cause_explanation(failure_cause("file-in-use"), "en"));
  EXPECT_EQ(doc[0]["correlation_id"], "BUILD-01/op1");
  // The exit code is a number in JSON, so an empty one becomes null, while the error code is text
  // and stays an empty string.
  EXPECT_EQ(doc[1]["exit_code"], nullptr);
  EXPECT_EQ(doc[1]["error_code"], "");
}

}  // namespace
}  // namespace kelmora
