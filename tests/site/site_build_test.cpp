// The site build: files, order of failures, copies, data files and line ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "azure/quota.hpp"
#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "core/markup.hpp"
#include "journal/failure_log.hpp"
#include "journal/locations.hpp"
#include "journal/stats.hpp"
#include "journal/sync.hpp"
#include "platform/platform.hpp"
#include "site/site_build.hpp"
#include "site_test_util.hpp"
#include "support/matchers.hpp"
#include "support/test_support.hpp"
#include "wrapper/capture_status.hpp"

namespace kelmora::site {
namespace {

namespace fs = std::filesystem;
using kelmora::testing::read_bytes;
using kelmora::testing::ScopedEnv;
using kelmora::testing::TempDir;
using kelmora::testing::write_bytes;
using test::count_of;
using test::record;

// 2026-08-12T10:00:00Z, a Wednesday.
constexpr timeutil::Seconds NOW = 1786528800;

// The names are relative to the root of the site, those of the next list to its "en" folder. The
// first test uses each name twice: as the file to read and as the link that has to be marked
// active on that page. A new page has to be added to both lists, or the tests that walk them do
// not notice it.
const std::vector<std::string> GERMAN_PAGES = {"index.html",     "ergebnisse.html",    "azure-kosten.html",
                                               "hilfe.html",     "cli-parameter.html", "versionen.html",
                                               "impressum.html", "datenschutz.html"};
// This list has an index.html too, so a lookup needs the "en/" prefix; without it the test reads
// the German home page.
const std::vector<std::string> ENGLISH_PAGES = {"index.html",   "results.html", "azure-costs.html",
                                                "help.html",    "cli.html",     "versions.html",
                                                "imprint.html", "privacy.html"};

// Each test gets a scratch folder of its own. dir stands first because the paths after it are
// initialised from it, and members are destroyed in reverse, so the environment is restored before
// the folder is deleted. None of the three paths exists at the start: a test creates what it
// needs, and the site lies inside the journal folder.
class SiteBuild : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path workspace = dir / "ws";
  fs::path source = dir / "src";
  fs::path site = workspace / "website-local";
  // Unset for the whole test, so that a wrapper configured on the machine does not change the
  // notices and the status on the pages. A test that needs a wrapper sets the variable again in
  // its own scope.
  ScopedEnv no_wrapper{"KELMORA_WRAPPER", std::nullopt};

  // Writes the CSV file that the build copies into the site. The pages take their records from the
  // pointer passed to the build, so a test with records hands the same list to both to keep them
  // in step.
  void write_journal(const RecordList& records) {
    fs::create_directories(workspace);
    write_bytes(workspace / "kelmora.csv", journal_csv_text(records));
  }
  // Reads raw bytes, so line ends and a byte order mark stay visible to the expectations. A
  // missing page throws in read_bytes and so fails the test.
  std::string page(const std::string& relative) { return read_bytes(site / relative); }
};

TEST_F(SiteBuild, EmptyRecordListWritesEveryPageAndDataFile) {
  write_journal({});
  // An empty list passed by address is not the same as a null pointer: it means that there are no
  // records, and it skips the synchronisation that a null pointer starts.
  const RecordList none;
  const fs::path index = build_site(workspace, &none, source, NOW);
  EXPECT_EQ(index, site / "index.html");

  for (const std::string& name : GERMAN_PAGES) {
    const std::string text = page(name);
    // The closing tag and its line feed as the last bytes show that the page was written to its
    // end. The search for a carriage return catches line ends translated to the Windows form.
    EXPECT_THAT(text, EndsWith("</html>\n")) << name;
    EXPECT_THAT(text, Not(HasSubstr("\r"))) << name;
    EXPECT_THAT(text, HasSubstr("<html lang=\"de\">")) << name;
    // The class sits on the link to the page itself, so a page built with the wrong navigation
    // entry fails here even when its content is right.
    EXPECT_THAT(text, HasSubstr("<a href=\"" + name + "\" class=\"active\">")) << name;
  }
  for (const std::string& name : ENGLISH_PAGES) {
    const std::string text = page("en/" + name);
    EXPECT_THAT(text, EndsWith("</html>\n")) << name;
    EXPECT_THAT(text, HasSubstr("<html lang=\"en\">")) << name;
    EXPECT_THAT(text, HasSubstr("<a href=\"" + name + "\" class=\"active\">")) << name;
  }
  // The empty journal: the single row with the "missing" message, zero costs, empty JSON.
  EXPECT_THAT(
      page("ergebnisse.html"),
      HasSubstr("<tr class=\"empty-row\"><td colspan=\"8\">Kein Wrapper verwendet; deshalb sind noch keine "
                "Signaturdaten vorhanden.</td></tr>"));
  EXPECT_THAT(
      page("en/results.html"),
      HasSubstr("<td colspan=\"8\">No wrapper is in use, so no signature data is available yet.</td>"));
  EXPECT_THAT(page("azure-kosten.html"), HasSubstr("<strong>0 Byte / 0.000000000 GB</strong>"));
  EXPECT_THAT(page("en/azure-costs.html"), HasSubstr("<strong>0 bytes / 0.000000000 GB</strong>"));
  // The count is exact: one more amount of zero with the same markup and eight decimals breaks
  // this expectation.
  EXPECT_EQ(count_of(page("azure-kosten.html"), "<strong>0.00000000 USD</strong>"), 3u);
  EXPECT_EQ(page("records.json"), "[]");
  EXPECT_EQ(page("en/records.json"), "[]");
  EXPECT_EQ(page("kelmora.csv"), read_bytes(workspace / "kelmora.csv"));
  EXPECT_EQ(page("en/kelmora.csv"), read_bytes(workspace / "kelmora.csv"));
  // stats.json has the line ends of the platform, so the expected text is made with the same
  // newline. The time must be the one given to the build, because the figures are calculated for
  // it.
  EXPECT_EQ(page("stats.json"), calculate_stats(none, NOW).to_json_text(platform::newline()));
  EXPECT_TRUE(fs::is_directory(site / "assets"));
  // The journal folder holds no version history here: the versions page is still built, but there
  // is no file to copy.
  EXPECT_FALSE(fs::exists(site / "versionen.txt"));
  // Titles and subtitles of both home pages, the help paths as passed.
  EXPECT_THAT(page("index.html"), HasSubstr("<title>Kelmora · Kelmora</title>"));
  EXPECT_THAT(page("index.html"), HasSubstr("<p>Lokale Übersicht über Code-Signaturen</p>"));
  EXPECT_THAT(page("en/privacy.html"),
              HasSubstr("<h1>Privacy</h1><p>The journal remains on this computer</p>"));
  EXPECT_THAT(page("hilfe.html"),
              HasSubstr("<code>" + markup::escape(platform::path_text(source)) + "</code>"));
  // Nothing but the files of the site: no temporary files left behind.
  for (const auto& entry : fs::recursive_directory_iterator(site)) {
    EXPECT_THAT(entry.path().string(), Not(EndsWith(".tmp")));
  }
}

// A null pointer for the records makes the build synchronise the journal from the logs in the
// source folder. The journal folder does not exist yet, so this run has to create it along with
// kelmora.csv.
TEST_F(SiteBuild, WithoutRecordsTheJournalIsSynchronisedFirst) {
  fs::create_directories(source);
  // The rows stand oldest first, the reverse of the order the page must show, and the second
  // program name needs escaping in HTML. Both stamps fall in August 2026, which gives that month
  // its count of 2.
  write_bytes(source / "manual-signature-log.csv",
              "TimestampLocal,Program,ArtifactPath,Status\r\n"
              "2026-08-10T09:15:00+02:00,Alpha Tool,C:\\out\\alpha.exe,Valid\r\n"
              "2026-08-11T18:40:00+02:00,Beta <Suite>,C:\\out\\beta.msi,Invalid\r\n");
  build_site(workspace, nullptr, source, NOW);
  ASSERT_TRUE(fs::exists(workspace / "kelmora.csv"));
  EXPECT_EQ(page("kelmora.csv"), read_bytes(workspace / "kelmora.csv"));
  const std::string results = page("ergebnisse.html");
  EXPECT_THAT(results, HasSubstr(">Alpha Tool</td>"));
  EXPECT_THAT(results, HasSubstr(">Beta &lt;Suite&gt;</td>"));
  // If the Beta row were missing, find would return npos, the largest value, and the comparison
  // would fail. A missing Alpha row would pass here, but the expectation on its table cell above
  // catches it.
  EXPECT_LT(results.find("Beta &lt;Suite&gt;"), results.find("Alpha Tool"));  // newest first
  // A record holds this key once, so counting the quoted key counts the records.
  EXPECT_EQ(count_of(page("records.json"), "\"RecordId\""), 2u);
  EXPECT_THAT(page("azure-kosten.html"), HasSubstr("<span>Einträge</span><strong>2</strong>"));
  EXPECT_THAT(page("index.html"),
              HasSubstr("<span class=\"n\">2</span><span class=\"label\">2026-08</span>"));
}

// Builds the site before and after the failure log exists, so that the first result serves as the
// reference for what failures must leave unchanged.
TEST_F(SiteBuild, FailedAttemptsFollowTheResultsInBothLanguagesEscaped) {
  write_journal({});
  const RecordList none;
  build_site(workspace, &none, source, NOW);
  const std::string before_de = page("ergebnisse.html"), before_en = page("en/results.html");
  EXPECT_THAT(before_de, Not(HasSubstr("Fehlgeschlagene Signierversuche")));

  fs::create_directories(source);
  // One row tests CSV reading, escaping and the replacing of identifiers together. In the quoted
  // field a doubled quote stands for one, so the program is read as Tool & "Co" between bold tags.
  // The message spells the host and the account in a different case than the columns at the end of
  // the row, and it names a second host that no column holds.
  write_bytes(
      source / "manual-signature-failures.csv",
      "\xEF\xBB\xBFTimestampLocal,Program,ArtifactName,ArtifactPath,Phase,ExitCode,ErrorCode,Message,"
      "Endpoint,"
      "CodeSigningAccountName,CertificateProfileName\r\n"
      "2026-08-11T18:40:00+02:00,\"<b>Tool & \"\"Co\"\"</b>\",'x'.exe,C:\\out\\x.exe,sign,1,0x80004005,"
      "Status: 403 (Forbidden) <script> | POST "
      "https://WEU.codesigning.azure.net/codesigningaccounts/Acme-Sign/"
      "certificateprofiles/acme-release/sign | other host eus2.Codesigning.azure.net,"
      "https://weu.codesigning.azure.net,acme-sign,acme-release\r\n");
  build_site(workspace, &none, source, NOW);
  const std::string de = page("ergebnisse.html"), en = page("en/results.html");
  // The results before stay as they were; the failures follow in a panel of their own.
  const std::size_t end_de = before_de.find("</section>") + std::string("</section>").size();
  // The range includes the first closing section tag. A failure that slipped into the results
  // table would change the text before that point.
  EXPECT_EQ(de.substr(0, end_de), before_de.substr(0, end_de));
  EXPECT_THAT(
      de,
      HasSubstr("<section class=\"panel\" id=\"fehlschlaege\">\n<h2>Fehlgeschlagene Signierversuche</h2>"));
  EXPECT_THAT(en, HasSubstr("<section class=\"panel\" id=\"failures\">\n<h2>Failed signing attempts</h2>"));
  for (const std::string* text : {&de, &en}) {
    EXPECT_THAT(*text, HasSubstr(">&lt;b&gt;Tool &amp; &quot;Co&quot;&lt;/b&gt;</td>"));
    EXPECT_THAT(*text, HasSubstr(">&#x27;x&#x27;.exe</td>"));
    // The expected text stops before the account placeholder, which differs between the languages.
    // [Endpoint] is the same in both and replaces the scheme together with the host.
    EXPECT_THAT(*text,
                HasSubstr(">Status: 403 (Forbidden) &lt;script&gt; | POST [Endpoint]/codesigningaccounts/"));
    EXPECT_THAT(*text, Not(HasSubstr("<b>Tool")));
  }
  // The cell shows the cause that matches the status 403 in the message, although the row also
  // carries exit code 1 and an error code of its own.
  EXPECT_THAT(de, HasSubstr(">Zugriff verweigert (403)</td>"));
  EXPECT_THAT(de, HasSubstr(">Signieren</td>"));
  EXPECT_THAT(en, HasSubstr(">Access denied (403)</td>"));
  EXPECT_THAT(en, HasSubstr(">Signing</td>"));
  // The wording comes from cause_explanation, not from a literal, so rewording an explanation does
  // not break this test.
  EXPECT_THAT(en, HasSubstr(markup::escape(cause_explanation(failure_cause("access-denied"), "en"))));
  // No concrete Azure identifier reaches the pages, not even inside a message.
  EXPECT_THAT(de, HasSubstr("/codesigningaccounts/[Konto]/certificateprofiles/[Profil]/sign | other host "
                            "[Endpoint]</td>"));
  EXPECT_THAT(en, HasSubstr("/codesigningaccounts/[account]/certificateprofiles/[profile]/sign"));
  // HasSubstr respects upper and lower case, so both spellings of the account and of the first
  // host are listed.
  for (const std::string* text : {&de, &en})
    for (const char* identifier : {"acme", "Acme", "weu.", "WEU", "eus2"})
      EXPECT_THAT(*text, Not(HasSubstr(identifier))) << identifier;
  // Failures never reach the journal data.
  EXPECT_EQ(page("records.json"), "[]");
  EXPECT_EQ(page("kelmora.csv"), read_bytes(workspace / "kelmora.csv"));
}

TEST_F(SiteBuild, CostFileForAThousandRecordsWithAnActiveWrapper) {
  write_bytes(dir / "wrapper.ps1", "# wrapper");
  // The variable names the file just written, which is why its path is part of the expected text.
  // This object is destroyed before the fixture's own, so the variable is first unset again and
  // then gets back its value from before the test.
  ScopedEnv wrapper("KELMORA_WRAPPER", platform::path_text(dir / "wrapper.ps1"));
  // The thousand records are copies with the same RecordId, so the expected 1000 shows that rows
  // are counted, not distinct ids.
  RecordList records(1000, record("r", "2026-08-02T14:03:05+02:00", "P", "a.exe"));
  write_journal(records);
  build_site(workspace, &records, source, NOW);
  const std::string nl(platform::newline());
  // 1000 records of 2048 bytes give 2048000 bytes or 0.002048 GB. The export costs 0.002048 × 0.33
  // = 0.00067584, the first month of storage 0.002048 × 0.02 = 0.00004096, written as 4.096e-05.
  // The sum ends in ...0001 because two doubles are added and written without rounding.
  const std::string expected =
      "{" + nl + "  \"transaction_count\": 1000," + nl + "  \"bytes_per_transaction\": 2048," + nl +
      "  \"estimated_total_bytes\": 2048000," + nl + "  \"estimated_decimal_gb\": 0.002048," + nl +
      "  \"platform_log_export_usd_per_gb\": 0.33," + nl + "  \"platform_log_export_usd\": 0.00067584," + nl +
      "  \"storage_usd_per_gb_month\": 0.02," + nl + "  \"storage_first_month_usd\": 4.096e-05," + nl +
      "  \"estimated_first_month_usd\": 0.0007168000000000001," + nl +
      "  \"local_wrapper_additional_azure_usd\": 0.0," + nl + "  \"region\": \"West Europe\"," + nl +
      "  \"price_checked_date\": \"2026-08-02\"," + nl + "  \"wrapper_status\": {" + nl +
      "    \"state\": \"active\"," + nl + "    \"installed\": true," + nl + "    \"has_data\": true," + nl +
      "    \"wrapper_path\": " + json::write(json::Value(platform::path_text(dir / "wrapper.ps1"))) + "," +
      nl + "    \"direct_count\": 1000," + nl + "    \"converted_count\": 0," + nl +
      "    \"message_de\": \"Lokaler Wrapper erkannt. 1000 Einträge wurden direkt erfasst; 0 vorhandene "
      "Einträge "
      "werden beim Anzeigen wrapperkompatibel umgerechnet.\"," +
      nl +
      "    \"message_en\": \"Local wrapper detected. 1000 records were captured directly; 0 existing records "
      "are "
      "converted to the wrapper-compatible view when displayed.\"" +
      nl + "  }," + nl + "  \"official_sources\": {" + nl +
      "    \"azure_monitor_pricing\": \"https://azure.microsoft.com/en-us/pricing/details/monitor/\"," + nl +
      "    \"azure_retail_prices\": \"https://prices.azure.com/api/retail/prices\"," + nl +
      "    \"sign_transactions\": "
      "\"https://learn.microsoft.com/en-us/azure/azure-monitor/reference/supported-logs/"
      "microsoft-codesigning-codesigningaccounts-logs\"," +
      nl +
      "    \"signing_history\": "
      "\"https://learn.microsoft.com/en-us/azure/trusted-signing/how-to-sign-history\"" +
      nl + "  }" + nl + "}";
  // Compares the whole text, so key order, indentation, number format, platform line ends and the
  // absence of a final newline are all held fixed.
  EXPECT_EQ(page("azure-costs.json"), expected);
  EXPECT_THAT(page("index.html"), HasSubstr("<p class=\"notice\">Lokaler Wrapper erkannt. 1000 Einträge"));
}

TEST_F(SiteBuild, QuotaCardAndSectionMeasureTheMonthAgainstTheSavedPlan) {
  // Moves the application data folder into the scratch folder, so that the first build finds no
  // saved plan and the plan saved below does not touch the user's own settings.
  ScopedEnv appdata("LOCALAPPDATA", platform::path_text(dir / "appdata"));
  // Three signings of August in UTC, one of July, at NOW (12 August).
  RecordList records = {record("a", "2026-08-11T09:00:00+02:00", "P", "a.exe"),
                        record("b", "2026-08-02T14:03:05+02:00", "P", "b.exe"),
                        record("c", "2026-08-01T00:30:00+02:00", "P", "c.exe"),
                        record("d", "2026-07-31T23:00:00+02:00", "P", "d.exe")};
  write_journal(records);

  // No plan saved: the count, no percentage.
  build_site(workspace, &records, source, NOW);
  EXPECT_THAT(page("ergebnisse.html"),
              HasSubstr("<span class=\"n\">3</span><span class=\"label\">Kontingent (Monat, UTC)</span>"
                        "<span class=\"detail\">3 Signaturen · Kein Tarif gewählt</span>"));
  EXPECT_THAT(page("en/results.html"),
              HasSubstr("<span class=\"n\">3</span><span class=\"label\">Quota (month, UTC)</span>"
                        "<span class=\"detail\">3 signatures · no plan chosen</span>"));
  // Three signatures in less than twelve of the 31 days of August come to about 8 by the end of
  // the month at the same pace. The projection needs no plan, so it appears here too.
  EXPECT_THAT(page("azure-kosten.html"),
              HasSubstr("<p>Signaturen im Abrechnungsmonat 2026-08 (UTC): 3</p>\n"
                        "<p>Kein Tarif gewählt: ohne Kontingent zeigt Kelmora nur die Anzahl.</p>\n"
                        "<p>Hochrechnung zum Monatsende: 8</p>\n<p class=\"notice\">" +
                        markup::escape(azure::QUOTA_SCOPE_NOTE_DE) + "</p>"));
  EXPECT_THAT(page("azure-kosten.html"), Not(HasSubstr(" %</")));

  // The plan saved in the settings file of the application data folder.
  azure::save_quota_plan(azure::custom_plan(2), azure::default_settings_file());
  build_site(workspace, &records, source, NOW);
  EXPECT_THAT(page("ergebnisse.html"),
              HasSubstr("<span class=\"n\">150 %</span><span class=\"label\">Kontingent (Monat, UTC)</span>"
                        "<span class=\"detail\">3 von 2 Signaturen</span><span class=\"detail\">" +
                        markup::escape(azure::QUOTA_SCOPE_NOTE_DE) + "</span></div>\n</div>"));
  EXPECT_THAT(page("en/results.html"),
              HasSubstr("<span class=\"detail\">" + markup::escape(azure::QUOTA_SCOPE_NOTE_EN) + "</span>"));
  // The quota is used up by the second signature of the month in order of time: "c" on 1 August,
  // then "b" on 2 August, although the list starts with the newest. The one signature beyond it
  // costs 1 × 0.005 USD.
  EXPECT_THAT(page("azure-kosten.html"),
              HasSubstr("<p>Kontingent: 2 (Eigenes Kontingent) · verbraucht: 150 %</p>\n"
                        "<p>Hochrechnung zum Monatsende: 8</p>\n"
                        "<p>Das Kontingent war am 2026-08-02 aufgebraucht.</p>\n"
                        "<p>Mehrverbrauch: 1 Signaturen · 0.005 USD zusätzlich zur Monatsgebühr</p>"));
  EXPECT_THAT(page("en/azure-costs.html"),
              HasSubstr("<p>Overage: 1 signatures · 0.005 USD on top of the monthly fee</p>"));

  // A settings file passed in wins over the default one.
  azure::save_quota_plan(azure::premium_plan(), dir / "other.json");
  build_site(workspace, &records, source, NOW, dir / "other.json");
  EXPECT_THAT(page("ergebnisse.html"), HasSubstr("<span class=\"n\">0 %</span>"));
  EXPECT_THAT(page("ergebnisse.html"), HasSubstr("3 von 100000 Signaturen"));
}

TEST_F(SiteBuild, RecordsJsonKeepsEachRecordsKeyOrderAndTheWritersEscapes) {
  // The names and notes mix quotes, a backslash, control characters, 0x7f and characters of two,
  // three and four bytes in UTF-8, so each way of writing a character occurs.
  RecordList records = {record("m1", "2026-08-03T10:00:00+02:00", "Manuell \"x\" \\ \t\x01\x7f", "a.exe"),
                        record("a1", "2026-08-02T10:00:00+02:00", "Automatisch ä € 😀", "b.exe", "Valid",
                               RecordOrigin::Automatic)};
  records[0].set(Field::Notes, "Zeile 1\r\nZeile 2\b\f");
  const std::string text = records_json_text(records);
  json::Value expected = json::Value::array();
  for (const JournalRecord& r : records) {
    json::Value object = json::Value::object();
    // for_each passes the fields in the record's own order and the object keeps the order of
    // insertion, so the expected text has the key order of each record without naming it.
    r.for_each([&](std::string_view name, std::string_view value) { object[std::string(name)] = value; });
    expected.push_back(std::move(object));
  }
  EXPECT_EQ(text, json::write(expected));
  // The manual record starts with RecordId, the automatic one ends with it.
  EXPECT_THAT(text, HasSubstr("  {\n    \"RecordId\": \"m1\",\n    \"TimestampLocal\""));
  // The closing bracket is the last expected byte of the match. In the automatic record no comma
  // follows RecordId, which shows that it is the last key.
  EXPECT_THAT(
      text, HasSubstr("    \"RecordQuality\": \"Direkt protokolliert\",\n    \"RecordId\": \"a1\"\n  }\n]"));

  write_journal(records);
  build_site(workspace, &records, source, NOW);
  EXPECT_EQ(page("records.json"), text);
  EXPECT_EQ(page("en/records.json"), text);
}

TEST_F(SiteBuild, WorkspaceVersionHistoryFillsThePagesAndIsCopied) {
  write_journal({});
  // The byte order mark is a literal of its own because a hex escape takes in every hex digit that
  // follows: joined to "0.1.5", the last escape would swallow the 0. The lines that follow cover
  // indentation, trailing blanks, an empty line and one with a single space.
  const std::string history =
      "\xEF\xBB\xBF"
      "0.1.5 – Website <neu>\r\n\r\n    0.1.4 – eingerückt   \r\n \r\n";
  write_bytes(workspace / "versionen.txt", history);
  const RecordList none;
  build_site(workspace, &none, source, NOW);
  for (const std::string name : {"versionen.html", "en/versions.html"}) {
    const std::string text = page(name);
    // The closing section tag right after the second paragraph shows that the blank lines at the
    // end made no paragraph, and the missing byte order mark before 0.1.5 that it was removed.
    EXPECT_THAT(text, HasSubstr("<p>0.1.5 – Website &lt;neu&gt;</p>\n<p>0.1.4 – eingerückt</p>\n</section>"))
        << name;
    EXPECT_THAT(text, Not(HasSubstr("<p></p>")));
  }
  // The copies keep the bytes of the file, with the mark, the blanks and the line ends that the
  // page drops.
  EXPECT_EQ(page("versionen.txt"), history);
  EXPECT_EQ(page("en/versionen.txt"), history);

  // The next build without the workspace file leaves the earlier copies in place.
  fs::remove(workspace / "versionen.txt");
  build_site(workspace, &none, source, NOW);
  EXPECT_EQ(page("versionen.txt"), history);
  EXPECT_EQ(page("en/versionen.txt"), history);
}

TEST_F(SiteBuild, BrokenVersionHistoryStopsBeforeAnyPageButAfterTheLogos) {
  write_journal({});
  fs::create_directories(workspace / "assets");
  write_bytes(workspace / "assets" / "kelmora.svg", "<svg/>");
  // 0xC3 opens a sequence of two bytes in UTF-8, but 0x28 is a plain bracket and cannot continue
  // it, so decoding fails on the second line.
  write_bytes(workspace / "versionen.txt", "0.1.5\n\xC3\x28 kaputt\n");
  const RecordList none;
  EXPECT_THROW(build_site(workspace, &none, source, NOW), EncodingError);
  // The logo and the "en" folder exist while no home page does: the history is decoded between
  // these steps. Moving that step behind the pages would leave a half-renewed site when the file
  // is broken.
  EXPECT_EQ(read_bytes(site / "assets" / "kelmora.svg"), "<svg/>");
  EXPECT_TRUE(fs::is_directory(site / "en"));
  EXPECT_FALSE(fs::exists(site / "index.html"));
  EXPECT_FALSE(fs::exists(site / "en" / "index.html"));
}

TEST_F(SiteBuild, MissingJournalFileStopsAfterThePagesBeforeTheDataFiles) {
  fs::create_directories(workspace);
  const RecordList none;
  // The list is passed, so nothing synchronises the journal and kelmora.csv stays missing. The
  // pages come from the list and succeed; the copy of the file is the first step to fail.
  EXPECT_THROW(build_site(workspace, &none, source, NOW), FileError);
  for (const std::string& name : GERMAN_PAGES) EXPECT_TRUE(fs::exists(site / name)) << name;
  for (const std::string& name : ENGLISH_PAGES) EXPECT_TRUE(fs::exists(site / "en" / name)) << name;
  EXPECT_FALSE(fs::exists(site / "kelmora.csv"));
  EXPECT_FALSE(fs::exists(site / "records.json"));
  EXPECT_FALSE(fs::exists(site / "stats.json"));
}

TEST_F(SiteBuild, LogoFilesComeFromTheWorkspaceElseFromTheBundle) {
  write_journal({});
  const fs::path shipped = bundled_resource("assets");
  for (const char* name : {"kelmora.svg", "kelmora.ico", "kelmora.png"}) {
    // Stops the test at once, since the comparisons below read these files and would throw without
    // them.
    ASSERT_TRUE(fs::is_regular_file(shipped / name)) << shipped / name;
  }
  // A journal folder without "assets": the shipped logos, replacing files of an earlier build.
  fs::create_directories(site / "assets");
  // Old content under a shipped name shows that the build overwrites a file that is already there.
  write_bytes(site / "assets" / "kelmora.ico", "earlier build");
  const RecordList none;
  build_site(workspace, &none, source, NOW);
  for (const char* name : {"kelmora.svg", "kelmora.ico", "kelmora.png"}) {
    EXPECT_EQ(read_bytes(site / "assets" / name), read_bytes(shipped / name)) << name;
  }

  // The workspace's own files win one by one; the one it lacks still comes from the bundle.
  fs::create_directories(workspace / "assets");
  // The length is needed because the bytes contain zeros: without it the string would end after
  // the 8 bytes of the signature. The count is 8 + 2 zeros + 6 letters = 16.
  const std::string png("\x89PNG\r\n\x1a\n\0\0binary", 16);
  write_bytes(workspace / "assets" / "kelmora.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  write_bytes(workspace / "assets" / "kelmora.png", png);
  build_site(workspace, &none, source, NOW);
  EXPECT_EQ(read_bytes(site / "assets" / "kelmora.svg"), "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  EXPECT_EQ(read_bytes(site / "assets" / "kelmora.png"), png);
  // The journal folder now has "assets" but no icon, so the choice is made for each file and not
  // for the folder.
  EXPECT_EQ(read_bytes(site / "assets" / "kelmora.ico"), read_bytes(shipped / "kelmora.ico"));
}

}  // namespace
}  // namespace kelmora::site
