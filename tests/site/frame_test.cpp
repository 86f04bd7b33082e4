// The page frame: skeleton, escaping, navigation and the summary cards.
#include <gtest/gtest.h>

#include <cctype>

#include "core/markup.hpp"
#include "journal/stats.hpp"
#include "kelmora/build_settings.hpp"
#include "site/frame.hpp"
#include "site_test_util.hpp"
#include "support/matchers.hpp"

namespace kelmora::site {
namespace {

using test::count_of;

// The page is produced as one string from language, page key, title, subtitle and body. Most parts
// are matched separately, so that a failure names the part that differs.
TEST(SiteFrame, GermanPageSkeleton) {
  const std::string page =
      page_document("de", "hilfe.html", "Hilfe", "Bedienung", "<p id=\"body\">Inhalt</p>");
  EXPECT_THAT(page, StartsWith("<!doctype html>\n<html lang=\"de\">"));
  EXPECT_THAT(page, HasSubstr("<meta charset=\"utf-8\">"));
  EXPECT_THAT(page, HasSubstr("<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"));
  EXPECT_THAT(page, HasSubstr("<title>Hilfe · Kelmora</title>"));
  EXPECT_THAT(page, HasSubstr("<link rel=\"icon\" href=\"assets/kelmora.ico\">"));
  EXPECT_THAT(page, HasSubstr("<img src=\"assets/kelmora.svg\" alt=\"Logo des Kelmoras\">"));
  // The style sheet is placed directly before its closing tag with no line feed added, and the
  // script below is treated the same way. Both constants are turned into std::string so they can
  // be joined with the literals.
  EXPECT_THAT(page, HasSubstr("<style>\n" + std::string(CSS) + "</style>"));
  EXPECT_THAT(page, HasSubstr("<script>\n" + std::string(JS) + "</script>"));
  EXPECT_THAT(
      page,
      HasSubstr("<button type=\"button\" onclick=\"toggleNav()\" title=\"Navigation ein- oder ausklappen\">◀"
                "</button>"));
  EXPECT_THAT(page, HasSubstr("<main>\n<p id=\"body\">Inhalt</p>\n</main>"));
  // Blank, provider name and full stop are escaped as one piece, so a special character in the
  // configured name cannot break the footer.
  EXPECT_THAT(page, HasSubstr("<footer>" + markup::escape(std::string(" ") + build::PROVIDER_NAME + ".") +
                              " · Lokale Seite – nicht veröffentlicht.</footer>"));
  // Order of the parts: head, header, sidebar, main, footer.
  const auto at = [&](std::string_view s) { return page.find(s); };
  EXPECT_LT(at("</head>"), at("<header>"));
  EXPECT_LT(at("<header>"), at("<nav class=\"sidebar\">"));
  EXPECT_LT(at("<nav class=\"sidebar\">"), at("<main>"));
  EXPECT_LT(at("</main>"), at("<footer>"));
  // Ends with exactly one line feed after the closing html tag.
  EXPECT_THAT(page, EndsWith("</body>\n</html>\n"));
  EXPECT_THAT(page, Not(EndsWith("\n\n")));
}

TEST(SiteFrame, InlineStyleAndScriptCannotCloseTheirElementsEarly) {
  // Both are embedded verbatim; a closing tag inside them would end the element and spill the rest
  // into the page.
  for (std::string_view text : {CSS, JS}) {
    // Tag names in HTML are case-insensitive, so the search runs on a lower-case copy. The cast to
    // unsigned char is needed because std::tolower is undefined for negative values, which UTF-8
    // bytes have where char is signed.
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The closing bracket is left out of the search text on purpose: a tag name followed by a
    // blank or a slash ends the element too.
    EXPECT_THAT(lower, Not(HasSubstr("</style")));
    EXPECT_THAT(lower, Not(HasSubstr("</script")));
    // Inside a script, this sequence switches the HTML parser to a state in which a later script
    // tag can keep the real closing tag from ending the element.
    EXPECT_THAT(lower, Not(HasSubstr("<!--")));
  }
  // The button in the page header calls this function by name, so renaming it means changing the
  // markup as well.
  EXPECT_THAT(JS, HasSubstr("function toggleNav()"));
  EXPECT_THAT(CSS, HasSubstr("--bg: #071320;"));
}

// English pages lie one folder below the German ones, as the links between the languages show, so
// assets are reached through "../". The tooltip and the alternative text of the logo are expected
// to be the same as on the German page.
TEST(SiteFrame, EnglishPageUsesParentAssetsAndEnglishFooter) {
  const std::string page = page_document("en", "help.html", "Help", "Operation", "");
  EXPECT_THAT(page, StartsWith("<!doctype html>\n<html lang=\"en\">"));
  EXPECT_THAT(page, HasSubstr("<link rel=\"icon\" href=\"../assets/kelmora.ico\">"));
  EXPECT_THAT(page, HasSubstr("<img src=\"../assets/kelmora.svg\" alt=\"Logo des Kelmoras\">"));
  EXPECT_THAT(page, HasSubstr("title=\"Navigation ein- oder ausklappen\""));
  EXPECT_THAT(page, HasSubstr(" · Local site – not published.</footer>"));
  // The quote in front matters: it finds paths that start at "assets/" and does not hit the
  // correct "../assets/".
  EXPECT_THAT(page, Not(HasSubstr("\"assets/")));
}

// The title is used twice, in the head and as the heading, and must be escaped in both places. The
// body is inserted as markup, so whoever builds it has to escape the values in it beforehand.
TEST(SiteFrame, TitleAndSubtitleAreEscapedButTheBodyIsNot) {
  const std::string page = page_document("de", "index.html", "A & <B> \"C\" 'D'", "<i>sub</i>", "<b>roh</b>");
  const std::string escaped_title = "A &amp; &lt;B&gt; &quot;C&quot; &#x27;D&#x27;";
  EXPECT_THAT(page, HasSubstr("<title>" + escaped_title + " · Kelmora</title>"));
  EXPECT_THAT(page, HasSubstr("<h1>" + escaped_title + "</h1>"));
  EXPECT_THAT(page, HasSubstr("<p>&lt;i&gt;sub&lt;/i&gt;</p>"));
  // The title uses a capital B and the body a small one, so this check cannot be triggered by the
  // raw body.
  EXPECT_THAT(page, Not(HasSubstr("<B>")));
  EXPECT_THAT(page, Not(HasSubstr("<i>sub")));
  EXPECT_THAT(page, HasSubstr("<b>roh</b>"));
}

// Inactive links keep an empty class attribute. The last link leads to the start page of the other
// language, not to the counterpart of the current page.
TEST(SiteFrame, NavigationLinksInOrderWithOneActiveLink) {
  EXPECT_EQ(navigation("de", "ergebnisse.html"),
            "<a href=\"index.html\" class=\"\">Start</a>\n"
            "<a href=\"ergebnisse.html\" class=\"active\">Ergebnisse</a>\n"
            "<a href=\"azure-kosten.html\" class=\"\">Azure-Kosten</a>\n"
            "<a href=\"hilfe.html\" class=\"\">Hilfe</a>\n"
            "<a href=\"cli-parameter.html\" class=\"\">CLI-Parameter</a>\n"
            "<a href=\"versionen.html\" class=\"\">Versionen</a>\n"
            "<a href=\"impressum.html\" class=\"\">Impressum</a>\n"
            "<a href=\"datenschutz.html\" class=\"\">Datenschutz</a>\n"
            "<a href=\"en/index.html\" class=\"\">English</a>");
  EXPECT_EQ(navigation("en", "privacy.html"),
            "<a href=\"index.html\" class=\"\">Start</a>\n"
            "<a href=\"results.html\" class=\"\">Results</a>\n"
            "<a href=\"azure-costs.html\" class=\"\">Azure costs</a>\n"
            "<a href=\"help.html\" class=\"\">Help</a>\n"
            "<a href=\"cli.html\" class=\"\">CLI parameters</a>\n"
            "<a href=\"versions.html\" class=\"\">Versions</a>\n"
            "<a href=\"imprint.html\" class=\"\">Imprint</a>\n"
            "<a href=\"privacy.html\" class=\"active\">Privacy</a>\n"
            "<a href=\"../index.html\" class=\"\">Deutsch</a>");
  // Every page key of either language marks exactly one link; the German index key does not mark the
  // English language switch ("../index.html").
  for (const char* key : {"index.html", "ergebnisse.html", "azure-kosten.html", "hilfe.html",
                          "cli-parameter.html", "versionen.html", "impressum.html", "datenschutz.html"}) {
    EXPECT_EQ(count_of(navigation("de", key), "class=\"active\""), 1u) << key;
  }
  EXPECT_EQ(count_of(navigation("en", "index.html"), "class=\"active\""), 1u);
  // The target "../index.html" ends with the key "index.html", so the key has to be compared with
  // the whole target and not with its end.
  EXPECT_THAT(navigation("en", "index.html"), Not(HasSubstr("../index.html\" class=\"active\"")));
  // An unknown key is no error; it just leaves every link inactive. The same holds for a key that
  // belongs to the other language.
  EXPECT_EQ(count_of(navigation("de", "unbekannt.html"), "class=\"active\""), 0u);
  EXPECT_EQ(count_of(navigation("en", "ergebnisse.html"), "class=\"active\""), 0u);
}

// The numbers all differ, so swapped cards would be noticed. The angle brackets in the previous
// month are there to show that labels are escaped as well.
JournalStats card_stats() {
  JournalStats stats;
  stats.current_month = "2026-08";
  stats.current_month_count = 7;
  stats.previous_month = "<2026-07>";
  stats.previous_month_count = 12;
  stats.total = 123;
  stats.average_completed_months = month_average(5, 2);  // 2.5
  return stats;
}

TEST(SiteFrame, CardsShowValuesAboveLabelsInOrder) {
  EXPECT_EQ(
      summary_cards(card_stats(), "de"),
      "<div class=\"cards\">\n"
      "<div class=\"card\"><span class=\"n\">7</span><span class=\"label\">2026-08</span></div>\n"
      "<div class=\"card\"><span class=\"n\">12</span><span class=\"label\">&lt;2026-07&gt;</span></div>\n"
      "<div class=\"card\"><span class=\"n\">2.5</span><span class=\"label\">Ø abgeschlossene "
      "Monate</span></div>\n"
      "<div class=\"card\"><span class=\"n\">123</span><span class=\"label\">Einträge gesamt</span></div>\n"
      "</div>");
  const std::string english = summary_cards(card_stats(), "en");
  EXPECT_THAT(english, HasSubstr("<span class=\"label\">Avg. completed months</span>"));
  EXPECT_THAT(english, HasSubstr("<span class=\"label\">Total records</span>"));
}

// A quotient without remainder is shown as a whole number, 4/2 as "2"; others get one decimal. 9/4
// = 2.25 is a tie and goes to the even digit, "2.2". 74/25 = 2.96 rounds to "3.0" and keeps its
// decimal because the exact value is not whole. Zero months give "0.0" instead of a division by
// zero.
TEST(SiteFrame, CardAverageUsesTheStatisticsTextForm) {
  struct Case {
    std::int64_t sum, months;
    const char* shown;
  };
  for (const Case& c : {Case{0, 0, "0.0"}, Case{4, 2, "2"}, Case{9, 4, "2.2"}, Case{74, 25, "3.0"}}) {
    JournalStats stats = card_stats();
    // Just the average is replaced. The match includes the tag before and after the number, so "2"
    // cannot be found inside the 12 of another card.
    stats.average_completed_months = month_average(c.sum, c.months);
    EXPECT_THAT(summary_cards(stats, "de"),
                HasSubstr(std::string("<span class=\"n\">") + c.shown + "</span>"))
        << c.sum << "/" << c.months;
  }
}

}  // namespace
}  // namespace kelmora::site
