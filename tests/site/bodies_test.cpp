// The page bodies: results table, cost figures, version history, help, command line and imprint.
#include <gtest/gtest.h>

#include "azure/quota.hpp"
#include "core/error.hpp"
#include "core/markup.hpp"
#include "core/timestamp.hpp"
#include "journal/stats.hpp"
#include "kelmora/build_settings.hpp"
#include "site/cost_page.hpp"
#include "site/pages.hpp"
#include "site/results_page.hpp"
#include "site_test_util.hpp"
#include "support/matchers.hpp"
#include "wrapper/capture_status.hpp"

namespace kelmora::site {
namespace {

using test::count_of;
using test::record;

// Builds the status whose two messages the results tests look for. The state is fixed to "missing"
// and the other fields keep their defaults, so a test can vary nothing but the texts. Both strings
// are taken by value and moved into place.
wrapper::CaptureStatus status_with(std::string de, std::string en) {
  wrapper::CaptureStatus status;
  status.state = "missing";
  status.message_de = std::move(de);
  status.message_en = std::move(en);
  return status;
}

// The expected row is one unbroken string, so it fixes the order of the eight cells and leaves no
// room for whitespace between them. The date cell differs from the rest: its attributes keep the
// full timestamp with offset, while its text is cut to date and time.
TEST(SiteResults, RowHoldsEveryColumnWithFullValueAndShortenedDate) {
  RecordList records = {record("a1", "2026-08-02T14:03:05+02:00", "Kelmora", "setup.exe", "Valid")};
  // These setters replace what the record helper filled in. The path is left as the helper gives
  // it, which is why the expected row contains a path that the test does not set itself.
  records[0].set(Field::Source, "Automatische Signierung");
  records[0].set(Field::RecordQuality, "Rekonstruiert");
  records[0].set(Field::CaptureMode, "Wrapper-kompatibel umgerechnet");
  const std::string body = results_body(records, calculate_stats(records, 0), "de", status_with("x", "y"));
  EXPECT_THAT(
      body,
      HasSubstr("<tr>"
                "<td class=\"\" data-value=\"2026-08-02T14:03:05+02:00\" title=\"2026-08-02T14:03:05+02:00\">"
                "2026-08-02 14:03:05</td>"
                "<td class=\"\" data-value=\"Kelmora\" title=\"Kelmora\">Kelmora</td>"
                "<td class=\"\" data-value=\"setup.exe\" title=\"setup.exe\">setup.exe</td>"
                "<td class=\"\" data-value=\"Wrapper-kompatibel umgerechnet\" "
                "title=\"Wrapper-kompatibel umgerechnet\">Wrapper-kompatibel umgerechnet</td>"
                "<td class=\"ok\" data-value=\"Valid\" title=\"Valid\">Valid</td>"
                "<td class=\"\" data-value=\"Automatische Signierung\" title=\"Automatische Signierung\">"
                "Automatische Signierung</td>"
                "<td class=\"\" data-value=\"Rekonstruiert\" title=\"Rekonstruiert\">Rekonstruiert</td>"
                "<td class=\"path\" data-value=\"C:\\build\\setup.exe\" title=\"C:\\build\\setup.exe\">"
                "C:\\build\\setup.exe</td>"
                "</tr>"));
  // With one record present, the placeholder row for an empty journal must be gone completely, not
  // merely be followed by the real row.
  EXPECT_EQ(count_of(body, "empty-row"), 0u);
}

// An empty journal is enough here, because notice, links, filter field and table head do not
// depend on there being records.
TEST(SiteResults, HeadingsFilterAndLinksPerLanguage) {
  const RecordList none;
  // The second argument is the reference time. Passing a fixed 0 keeps the statistics independent
  // of the clock of the machine running the test.
  const JournalStats stats = calculate_stats(none, 0);
  const std::string de = results_body(none, stats, "de", status_with("leer", "empty"));
  EXPECT_THAT(de, HasSubstr("<p class=\"notice\">" + markup::escape(COVERAGE_NOTE_DE) + "</p>"));
  EXPECT_THAT(de, HasSubstr("<a href=\"kelmora.csv\">CSV-Daten</a>"));
  EXPECT_THAT(de, HasSubstr("<a href=\"records.json\">JSON-Daten</a>"));
  EXPECT_THAT(de, HasSubstr("<label>Tabelle filtern<input id=\"filter\" type=\"search\" "
                            "placeholder=\"Programm, Datei, Quelle …\"></label>"));
  EXPECT_THAT(de, HasSubstr("<table id=\"records\" class=\"sortable\">"));
  // All eight headings stand in one string, in the same order as the cells of a record row. Adding
  // or moving a column means changing this string, the row test and the colspan of the empty row
  // together.
  EXPECT_THAT(de, HasSubstr("<thead><tr><th title=\"Lokaler Zeitpunkt der Signatur\">Datum und Uhrzeit</th>"
                            "<th title=\"Aus Titel oder Pfad ermitteltes Programm\">Programm</th>"
                            "<th title=\"Signierte Datei oder ZIP-Eintrag\">Datei</th>"
                            "<th title=\"Lokaler Wrapper oder kompatible Anzeigeumrechnung\">Erfassung</th>"
                            "<th title=\"Status nach Signaturprüfung\">Status</th>"
                            "<th title=\"Art der Protokollierung\">Quelle</th>"
                            "<th title=\"Direkt protokolliert oder rekonstruiert\">Qualität</th>"
                            "<th title=\"Lokaler Pfad des Artefakts\">Pfad</th></tr></thead>"));
  // Checked against the whole body, so neither headings nor any other element may carry such an
  // attribute.
  EXPECT_THAT(de, Not(HasSubstr("data-type")));
  // The card row comes first.
  EXPECT_THAT(de, StartsWith("<div class=\"cards\">"));

  const std::string en = results_body(none, stats, "en", status_with("leer", "empty"));
  EXPECT_THAT(en, HasSubstr("<p class=\"notice\">" + markup::escape(COVERAGE_NOTE_EN) + "</p>"));
  // Link text and filter placeholder are expected to be identical on both pages, while the label
  // in front of the field is translated. A change to the shared texts therefore affects the
  // expectations of both languages.
  EXPECT_THAT(en, HasSubstr("<a href=\"kelmora.csv\">CSV-Daten</a>"));
  EXPECT_THAT(en, HasSubstr("<label>Filter table<input id=\"filter\" type=\"search\" "
                            "placeholder=\"Programm, Datei, Quelle …\"></label>"));
  EXPECT_THAT(en, HasSubstr("<th title=\"Local signing time\">Date and time</th>"));
  EXPECT_THAT(en, HasSubstr("<th title=\"Local wrapper or compatible display conversion\">Capture</th>"));
  EXPECT_THAT(en, HasSubstr("<th title=\"Local artifact path\">Path</th>"));
}

// The language argument selects which of the two messages is shown, and the message is escaped
// like any other text. The colspan of 8 makes the single cell span all columns of the table head.
TEST(SiteResults, EmptyJournalShowsOneRowWithTheStatusMessage) {
  const RecordList none;
  const JournalStats stats = calculate_stats(none, 0);
  const auto status = status_with("Kein Wrapper verwendet; <deshalb> nichts.", "No wrapper & nothing.");
  EXPECT_THAT(
      results_body(none, stats, "de", status),
      HasSubstr("<tbody>\n<tr class=\"empty-row\"><td colspan=\"8\">Kein Wrapper verwendet; &lt;deshalb&gt; "
                "nichts.</td></tr>\n</tbody>"));
  EXPECT_THAT(results_body(none, stats, "en", status),
              HasSubstr("<tr class=\"empty-row\"><td colspan=\"8\">No wrapper &amp; nothing.</td></tr>"));
}

// A record value is written three times per cell: in two double-quoted attributes and as text. The
// artifact name contains all five characters that need replacing, so quotes are covered as well as
// angle brackets; an unescaped double quote would end the attribute early.
TEST(SiteResults, RecordValuesAreEscapedInValueTitleAndText) {
  RecordList records = {
      record("x", "2026-08-02T10:00:00+02:00", "<img src=x onerror=alert(1)>", "</script>\"'&.zip")};
  const std::string body = results_body(records, calculate_stats(records, 0), "de", status_with("", ""));
  const std::string program = "&lt;img src=x onerror=alert(1)&gt;";
  EXPECT_THAT(body,
              HasSubstr("data-value=\"" + program + "\" title=\"" + program + "\">" + program + "</td>"));
  const std::string artifact = "&lt;/script&gt;&quot;&#x27;&amp;.zip";
  EXPECT_THAT(body,
              HasSubstr("data-value=\"" + artifact + "\" title=\"" + artifact + "\">" + artifact + "</td>"));
  // The two negative checks search the whole body, so a raw copy of a value in some other cell
  // would fail them even though the escaped copies are present.
  EXPECT_THAT(body, Not(HasSubstr("<img")));
  EXPECT_THAT(body, Not(HasSubstr("</script>")));
}

// The whole value has to match apart from case: a trailing blank or a prefix as in "Invalid"
// leaves the class empty. The last case has a dotted capital I (U+0130), which must not be folded
// to a plain i.
TEST(SiteResults, StatusClassOnlyForValidInAnyCase) {
  struct Case {
    const char* status;
    const char* css;
  };
  for (const Case& c :
       {Case{"Valid", "ok"}, Case{"VALID", "ok"}, Case{"valid", "ok"}, Case{"vAlId", "ok"},
        Case{"Valid ", ""}, Case{"Invalid", ""}, Case{"Unbekannt", ""}, Case{"", ""}, Case{"VALİD", ""}}) {
    RecordList records = {record("s", "2026-08-02T10:00:00+02:00", "P", "a.exe", c.status)};
    const std::string body = results_body(records, calculate_stats(records, 0), "de", status_with("", ""));
    const std::string value = markup::escape(c.status);
    // The start of the source cell is part of the expected text to tie the match to the status
    // column. Without it, the case with an empty status could be satisfied by any other empty
    // cell.
    EXPECT_THAT(body,
                HasSubstr(std::string("<td class=\"") + c.css + "\" data-value=\"" + value + "\" title=\"" +
                          value + "\">" + value + "</td><td class=\"\" data-value=\"Zentrale Signierung\""))
        << c.status;
  }
}

// The value is cut to 19 characters and each T that remains becomes a blank, wherever it stands;
// nothing checks that the text is a date. "TTTT" thus turns into four blanks. In the case with
// "ä4", the first 19 characters take 20 bytes, so a cut by bytes would lose the final 5.
TEST(SiteResults, DateCellShowsTheFirstNineteenCharactersWithBlankForT) {
  struct Case {
    const char* value;
    const char* shown;
  };
  for (const Case& c : {Case{"2026-08-02T14:03:05+02:00", "2026-08-02 14:03:05"},
                        Case{"2026-08-02T14:03:05-05:30", "2026-08-02 14:03:05"},
                        Case{"2026-08-02T14:03", "2026-08-02 14:03"},  // shorter: shown whole
                        Case{"", ""}, Case{"TTTT", "    "},
                        Case{"2026-08-02Tä4:03:05ÄÖÜ", "2026-08-02 ä4:03:05"},  // characters, not bytes
                        Case{"Früh am Tag: 2026-08-02T10", "Früh am  ag: 2026-0"}}) {
    EXPECT_EQ(shown_timestamp(c.value), c.shown) << c.value;
  }
}

// Zero records still give all six rows, with the volume at nine decimals and the computed amounts
// at eight. The wrapper row is a fixed text with a decimal comma on the German page, unlike the
// computed rows above it.
TEST(SiteCosts, ZeroRecordsInBothLanguages) {
  const std::string de = azure_cost_body(0, "de");
  EXPECT_THAT(de, HasSubstr("<h2>Hypothetische Azure-Diagnosekosten</h2>"));
  EXPECT_THAT(
      de,
      HasSubstr(
          "<div class=\"cost-grid\">\n"
          "<div class=\"cost-row\"><span>Einträge</span><strong>0</strong></div>\n"
          "<div class=\"cost-row\"><span>Geschätztes Exportvolumen</span>"
          "<strong>0 Byte / 0.000000000 GB</strong></div>\n"
          "<div class=\"cost-row\"><span>Azure-Monitor-Export</span><strong>0.00000000 USD</strong></div>\n"
          "<div class=\"cost-row\"><span>Storage, erster Monat</span><strong>0.00000000 USD</strong></div>\n"
          "<div class=\"cost-row\"><span>Geschätzte Zusatzkosten, erster Monat</span>"
          "<strong>0.00000000 USD</strong></div>\n"
          "<div class=\"cost-row\"><span>Lokaler Wrapper</span><strong>0,00 USD</strong></div>\n"
          "</div>"));
  // The English page puts the currency in front of the amount in the wrapper row, whereas the
  // computed rows keep it behind the number in both languages.
  const std::string en = azure_cost_body(0, "en");
  EXPECT_THAT(en, HasSubstr("<strong>0 bytes / 0.000000000 GB</strong>"));
  EXPECT_THAT(en, HasSubstr("<span>Local wrapper</span><strong>USD 0.00</strong>"));
  EXPECT_THAT(
      en, HasSubstr(
              "<p class=\"success\">Local wrapper: USD 0.00 additional Azure cost for journal capture.</p>"));
}

// The volume is records times 2048 bytes, with a GB counted as 10^9 bytes: 1000 * 2048 = 2048000
// bytes = 0.002048 GB. Export costs 0.002048 * 0.33 = 0.00067584, storage 0.002048 * 0.02 =
// 0.00004096, and the total is their sum, 0.00071680.
TEST(SiteCosts, ThousandRecordsUseDecimalPointsOnTheGermanPage) {
  const std::string de = azure_cost_body(1000, "de");
  EXPECT_THAT(de, HasSubstr("<strong>2048000 Byte / 0.002048000 GB</strong>"));
  EXPECT_THAT(de, HasSubstr("<span>Azure-Monitor-Export</span><strong>0.00067584 USD</strong>"));
  EXPECT_THAT(de, HasSubstr("<span>Storage, erster Monat</span><strong>0.00004096 USD</strong>"));
  EXPECT_THAT(de, HasSubstr("<strong>0.00071680 USD</strong>"));
  EXPECT_THAT(
      de,
      HasSubstr("<p>Annahmen: 1000 Journal-Einträge als konservative Obergrenze, 2048 Byte je exportiertem "
                "JSON-Datensatz, 0.33 USD/GB für Azure Monitor Platform Logs in West Europe (Preisstand "
                "2026-08-02) und 0.02 USD/GB-Monat als gerundete Hot-LRS-Speicherannahme.</p>"));
  // The four links are matched as one string, which fixes their order and the line feed between
  // them.
  EXPECT_THAT(
      de,
      HasSubstr(
          "<p class=\"buttons\">"
          "<a href=\"https://azure.microsoft.com/en-us/pricing/details/monitor/\">Azure Monitor Pricing</a>\n"
          "<a href=\"https://learn.microsoft.com/en-us/azure/azure-monitor/reference/supported-logs/"
          "microsoft-codesigning-codesigningaccounts-logs\">SignTransactions</a>\n"
          "<a href=\"https://learn.microsoft.com/en-us/azure/trusted-signing/how-to-sign-history\">"
          "Signing history</a>\n"
          "<a href=\"https://prices.azure.com/api/retail/prices\">Retail Prices API</a></p>"));
  // A hundred times more records also show the shorter form for larger amounts: 0.2048 GB * 0.33 =
  // 0.067584 appears with four decimals as 0.0676, where the amounts for 1000 records have eight.
  // The total, 0.067584 + 0.004096 = 0.07168, is rounded from the exact sum to 0.0717.
  const std::string en = azure_cost_body(100000, "en");
  EXPECT_THAT(en, HasSubstr("<strong>204800000 bytes / 0.204800000 GB</strong>"));
  EXPECT_THAT(en, HasSubstr("<span>Azure Monitor export</span><strong>0.0676 USD</strong>"));
  EXPECT_THAT(en, HasSubstr("<span>Estimated additional first-month cost</span><strong>0.0717 USD</strong>"));
  EXPECT_THAT(
      en, HasSubstr(
              "<p>Assumptions: 100000 journal records as a conservative upper bound, 2048 bytes per exported "
              "JSON record, USD 0.33/GB for Azure Monitor Platform Logs in West Europe (price checked "
              "2026-08-02), and USD 0.02/GB-month as a rounded Hot LRS storage assumption.</p>"));
  EXPECT_THAT(en, HasSubstr("<h3>Official pricing and logging sources</h3>"));
}

TEST(SiteQuota, SectionFollowsTheCostPanelWithEscapedPricesAndTheScopeNote) {
  // If the timestamp could not be read, the fallback 0 would move everything to January 1970 and
  // the check for month 2026-12 further down would fail.
  const auto now = timeutil::read_timestamp("2026-12-10T08:00:00Z", 0).value_or(0);
  // The signings share one timestamp and still count separately. All of them lie in the billing
  // month of the reference time, so 4000 of 5000 gives the 80 % expected below.
  const std::vector<timeutil::Seconds> signings(4000, now);
  const auto meter = azure::compute_quota_meter(signings, azure::basic_plan(), now);
  // Leaving out the meter and passing an empty one must give the same page.
  EXPECT_EQ(azure_cost_body(1000, "de"), azure_cost_body(1000, "de", std::nullopt));
  const std::string de = azure_cost_body(1000, "de", meter);
  // The body without a meter has to be an exact prefix of the body with one: the section is
  // appended after a line feed and changes nothing before it. The section id is translated too,
  // "kontingent" here and "quota" on the English page.
  EXPECT_THAT(de,
              StartsWith(azure_cost_body(1000, "de") + "\n<section class=\"panel\" id=\"kontingent\">\n"
                                                       "<h2>Signaturkontingent im Abrechnungsmonat</h2>\n"));
  // Figures as on the rest of the page: no thousands separator.
  EXPECT_THAT(de, HasSubstr("<p>Kontingent: 5000 (Basic, Monatsgebühr 9.99 USD) · verbraucht: 80 %</p>\n"));
  // The constant holds plain text and is escaped on output, so the expectation escapes it as well
  // instead of comparing it raw.
  EXPECT_THAT(de, HasSubstr("<p class=\"notice\">" + markup::escape(azure::QUOTA_SCOPE_NOTE_DE) + "</p>\n"));
  EXPECT_THAT(de,
              HasSubstr("<p>Preise laut Microsoft Artifact Signing documentation, &quot;Change the SKU&quot; "
                        "and FAQ (Stand 2026-01): Basic 5000 Signaturen für 9.99 USD im Monat"));
  EXPECT_THAT(de, EndsWith("</p>\n</section>"));
  const std::string en = azure_cost_body(1000, "en", meter);
  EXPECT_THAT(
      en, HasSubstr("<section class=\"panel\" id=\"quota\">\n<h2>Signing quota of the billing month</h2>"));
  // The English section gives the percentage with one decimal, while the German section and the
  // cards of both languages give it without. The expected texts can therefore not be copied from
  // one place to the other.
  EXPECT_THAT(en, HasSubstr("<p>Quota: 5000 (Basic, monthly fee 9.99 USD) · used: 80.0 %</p>"));
  EXPECT_THAT(en, HasSubstr("<p class=\"notice\">" + markup::escape(azure::QUOTA_SCOPE_NOTE_EN) + "</p>"));
  EXPECT_THAT(en, HasSubstr("&quot;Change the SKU&quot; and FAQ (checked 2026-01)"));

  // The results page: the card closes the card row; without a meter the body is as before.
  const RecordList none;
  const JournalStats stats = calculate_stats(none, now);
  const std::string results = results_body(none, stats, "de", status_with("", ""), {}, meter);
  // The card goes behind the card for the total and before the closing tag of the row, so it lines
  // up with the other cards instead of starting a block of its own.
  EXPECT_THAT(results, HasSubstr("Einträge gesamt</span></div>\n" + quota_card(meter, "de") + "</div>"));
  // The title attribute holds several lines separated by real line feeds, not by markup.
  EXPECT_THAT(quota_card(meter, "de"),
              StartsWith("<div class=\"card quota\" title=\"Signaturen im Abrechnungsmonat "
                         "2026-12 (UTC): 4000\nKontingent: 5000 (Basic, Monatsgebühr 9.99 "
                         "USD) · verbraucht: 80 %\n"));
  EXPECT_THAT(quota_card(meter, "en"), HasSubstr("<span class=\"n\">80 %</span>"));
  // Searching for the bare word also covers class names and ids, so no empty shell of the card may
  // remain when there is no meter.
  EXPECT_THAT(results_body(none, stats, "de", status_with("", "")), Not(HasSubstr("quota")));
}

TEST(SiteCosts, FixedDecimalsRoundsTheExactValueAndIgnoresTheLocale) {
  // Missing digits are filled with zeros up to the requested count, which gives the cost tables a
  // constant number of decimals.
  EXPECT_EQ(fixed_decimals(0.002048, 9), "0.002048000");
  EXPECT_EQ(fixed_decimals(0.33, 2), "0.33");
  EXPECT_EQ(fixed_decimals(0.125, 2), "0.12");  // exact tie goes to even
  // 0.375 is exact in binary too, so this is another true tie between 0.37 and 0.38; the even last
  // digit now lies above. Together with 0.125 it rules out both rounding ties up and rounding them
  // down.
  EXPECT_EQ(fixed_decimals(0.375, 2), "0.38");
  EXPECT_EQ(fixed_decimals(2.675, 2), "2.67");  // the double lies below the tie
}

TEST(SiteVersions, LinesAreTrimmedAndBlankLinesDropped) {
  // The literal is split after the byte order mark because a hex escape takes in every hex digit
  // that follows, and the "0" of "0.1.5" would become part of it. The input mixes CR LF, a lone
  // CR, LF and U+2028, and each of them ends a line; the mark itself must not show up in the first
  // one.
  EXPECT_EQ(version_lines("\xEF\xBB\xBF"
                          "0.1.5 – Erste Fassung\r\n\r\n   eingerückt  \rdrei\n\tvier\u2028fünf\n\n"),
            (std::vector<std::string>{"0.1.5 – Erste Fassung", "eingerückt", "drei", "vier", "fünf"}));
  EXPECT_TRUE(version_lines("").empty());
  EXPECT_TRUE(version_lines(" \n\t\n").empty());
  // An invalid byte makes the whole call fail, even though the line before it is readable. Callers
  // get no partial list.
  EXPECT_THROW(version_lines("gut\n\xFF kaputt"), EncodingError);
}

// Each line becomes its own paragraph, in the order given and escaped.
TEST(SiteVersions, OneEscapedParagraphPerLine) {
  const std::vector<std::string> lines = {"0.1.5 <neu> & \"gut\"", "0.1.4"};
  EXPECT_EQ(versions_body("de", lines),
            "<section class=\"panel\">\n<h2>Versionshistorie</h2>\n"
            "<p>0.1.5 &lt;neu&gt; &amp; &quot;gut&quot;</p>\n<p>0.1.4</p>\n</section>");
  // With no lines passed, the English page still has a paragraph: a fixed sentence pointing to the
  // German history.
  EXPECT_EQ(versions_body("en", {}),
            "<section class=\"panel\">\n<h2>Version history</h2>\n"
            "<p>The authoritative project history is maintained in German.</p>\n</section>");
}

// The two made-up paths together contain all five characters that are escaped, so each replacement
// is seen once.
TEST(SiteHelp, PathsAreEscapedInCodeElements) {
  const std::string de = help_body("de", "roh<&>", "ws\"'");
  EXPECT_THAT(
      de, HasSubstr("<li>Die App liest die Rohprotokolle aus <code>roh&lt;&amp;&gt;</code> und schreibt das "
                    "abgeleitete Journal in <code>ws&quot;&#x27;</code>.</li>"));
  EXPECT_EQ(count_of(de, "<section class=\"panel\">"), 3u);
  // Items are counted over the whole page, 13 in two groups of 7 and 6. The English page has one
  // panel less and 6 items, so an item added to one language does not alter the count of the
  // other.
  EXPECT_EQ(count_of(de, "<li>"), 7u + 6u);
  EXPECT_THAT(de, HasSubstr("„Hilfe &gt; Azure-Konfiguration“"));
  // Address and link target are taken from the build settings, so a changed setting needs no
  // change here.
  EXPECT_THAT(de, HasSubstr("<a href=\"mailto:" + std::string(build::SUPPORT_EMAIL) + "\">" +
                            build::SUPPORT_EMAIL + "</a>"));
  EXPECT_THAT(de, HasSubstr("<a href=\"azure-kosten.html\">Kostenbeispiel</a>"));

  const std::string en = help_body("en", "src", "ws");
  EXPECT_THAT(en,
              HasSubstr("<li>The app reads raw logs from <code>src</code> and writes the derived journal to "
                        "<code>ws</code>.</li>"));
  EXPECT_EQ(count_of(en, "<section class=\"panel\">"), 2u);
  EXPECT_EQ(count_of(en, "<li>"), 6u);
  EXPECT_THAT(en, HasSubstr("<a href=\"azure-costs.html\">Cost example</a>"));
}

// Option rows are counted by a row tag directly followed by a data cell, which leaves out the head
// row with its th cells. The table shares the sortable class with the results table but has no id,
// and neither has anything else in this body.
TEST(SiteCli, EightOptionRowsInASortableTableWithoutId) {
  const std::string de = cli_body("de");
  EXPECT_THAT(de, HasSubstr("<table class=\"sortable\">"));
  EXPECT_THAT(de, Not(HasSubstr("id=")));
  EXPECT_EQ(count_of(de, "<tr><td>"), 8u);
  EXPECT_THAT(
      de,
      HasSubstr(
          "<tr><td><code>--help</code>, <code>-h</code></td><td>Zeigt die vollständige Hilfe.</td></tr>"));
  // The version is written out in the expectation, so this line has to change whenever the page
  // shows a new one.
  EXPECT_THAT(de, HasSubstr("<td>Zeigt Version 0.1.5.</td>"));
  // The placeholder after the option is translated, PFAD here and PATH on the English page, but
  // the option name is not.
  EXPECT_THAT(de, HasSubstr("<code>--journal-root PFAD</code>"));
  const std::string en = cli_body("en");
  EXPECT_THAT(en, HasSubstr("<th title=\"Parameter effect and sort action\">Effect</th>"));
  EXPECT_THAT(
      en, HasSubstr("<code>--source-root PATH</code></td><td>Selects the folder containing the central raw "
                    "logs.</td>"));
}

TEST(SiteImprint, ProviderAddressAndMail) {
  const PostalAddress address = provider_address();
  // Checked first because empty parts would still give matching text below, with nothing between
  // the line breaks.
  EXPECT_FALSE(address.street.empty());
  EXPECT_FALSE(address.town.empty());
  const std::string de = imprint_body("de");
  EXPECT_THAT(
      de, HasSubstr("<p>" + markup::escape(build::PROVIDER_NAME) + "<br>" + markup::escape(address.street) +
                    "<br>" + markup::escape(address.town) + "<br>Deutschland</p>"));
  EXPECT_THAT(de, HasSubstr("<p>E-Mail: <a href=\"mailto:"));
  // The country name and the mail label depend on the language. The match runs across both
  // paragraphs, so it also fixes the single line feed between them.
  EXPECT_THAT(imprint_body("en"), HasSubstr("<br>Germany</p>\n<p>Email: <a href=\"mailto:"));
}

}  // namespace
}  // namespace kelmora::site
