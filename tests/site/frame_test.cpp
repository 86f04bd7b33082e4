// The page frame: skeleton, escaping, navigation and the summary cards.
#include <gtest/gtest.h>

#include <cctype>

#include "core/markup.hpp"
#include "journal/stats.hpp"
#include "kelmora/build_settings.hpp"
#include "site/frame.hpp"
#include "site_test_util.hpp"

namespace kelmora::site {
namespace {

using test::count_of;

TEST(SiteFrame, GermanPageSkeleton) {
  const std::string page = _page("de", "hilfe.html", "Hilfe", "Bedienung", "<p id=\"body\">Inhalt</p>");
  EXPECT_EQ(page.rfind("<!doctype html>\n<html lang=\"de\">", 0), 0u);
  EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_NE(page.find("<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"),
            std::string::npos);
  EXPECT_NE(page.find("<title>Hilfe · Kelmora</title>"), std::string::npos);
  EXPECT_NE(page.find("<link rel=\"icon\" href=\"assets/kelmora.ico\">"), std::string::npos);
  EXPECT_NE(page.find("<img src=\"assets/kelmora.svg\" alt=\"Logo des Kelmoras\">"), std::string::npos);
  EXPECT_NE(page.find("<style>\n" + std::string(CSS) + "</style>"), std::string::npos);
  EXPECT_NE(page.find("<script>\n" + std::string(JS) + "</script>"), std::string::npos);
  EXPECT_NE(
      page.find("<button type=\"button\" onclick=\"toggleNav()\" title=\"Navigation ein- oder ausklappen\">◀"
                "</button>"),
      std::string::npos);
  EXPECT_NE(page.find("<main>\n<p id=\"body\">Inhalt</p>\n</main>"), std::string::npos);
  EXPECT_NE(page.find("<footer>" + markup::escape(std::string(" ") + build::PROVIDER_NAME + ".") +
                      " · Lokale Seite – nicht veröffentlicht.</footer>"),
            std::string::npos);
  // Order of the parts: head, header, sidebar, main, footer.
  const auto at = [&](std::string_view s) { return page.find(s); };
  EXPECT_LT(at("</head>"), at("<header>"));
  EXPECT_LT(at("<header>"), at("<nav class=\"sidebar\">"));
  EXPECT_LT(at("<nav class=\"sidebar\">"), at("<main>"));
  EXPECT_LT(at("</main>"), at("<footer>"));
  // Ends with exactly one line feed after the closing html tag.
  EXPECT_TRUE(page.ends_with("</body>\n</html>\n"));
  EXPECT_FALSE(page.ends_with("\n\n"));
}

TEST(SiteFrame, InlineStyleAndScriptCannotCloseTheirElementsEarly) {
  // Both are embedded verbatim; a closing tag inside them would end the element and spill the rest
  // into the page.
  for (std::string_view text : {CSS, JS}) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lower.find("</style"), std::string::npos);
    EXPECT_EQ(lower.find("</script"), std::string::npos);
    EXPECT_EQ(lower.find("<!--"), std::string::npos);
  }
  EXPECT_NE(JS.find("function toggleNav()"), std::string_view::npos);
  EXPECT_NE(CSS.find("--bg: #071320;"), std::string_view::npos);
}

TEST(SiteFrame, EnglishPageUsesParentAssetsAndEnglishFooter) {
  const std::string page = _page("en", "help.html", "Help", "Operation", "");
  EXPECT_EQ(page.rfind("<!doctype html>\n<html lang=\"en\">", 0), 0u);
  EXPECT_NE(page.find("<link rel=\"icon\" href=\"../assets/kelmora.ico\">"), std::string::npos);
  EXPECT_NE(page.find("<img src=\"../assets/kelmora.svg\" alt=\"Logo des Kelmoras\">"), std::string::npos);
  EXPECT_NE(page.find("title=\"Navigation ein- oder ausklappen\""), std::string::npos);
  EXPECT_NE(page.find(" · Local site – not published.</footer>"), std::string::npos);
  EXPECT_EQ(page.find("\"assets/"), std::string::npos);
}

TEST(SiteFrame, TitleAndSubtitleAreEscapedButTheBodyIsNot) {
  const std::string page = _page("de", "index.html", "A & <B> \"C\" 'D'", "<i>sub</i>", "<b>roh</b>");
  const std::string escaped_title = "A &amp; &lt;B&gt; &quot;C&quot; &#x27;D&#x27;";
  EXPECT_NE(page.find("<title>" + escaped_title + " · Kelmora</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>" + escaped_title + "</h1>"), std::string::npos);
  EXPECT_NE(page.find("<p>&lt;i&gt;sub&lt;/i&gt;</p>"), std::string::npos);
  EXPECT_EQ(page.find("<B>"), std::string::npos);
  EXPECT_EQ(page.find("<i>sub"), std::string::npos);
  EXPECT_NE(page.find("<b>roh</b>"), std::string::npos);
}

TEST(SiteFrame, NavigationLinksInOrderWithOneActiveLink) {
  EXPECT_EQ(_nav("de", "ergebnisse.html"),
            "<a href=\"index.html\" class=\"\">Start</a>\n"
            "<a href=\"ergebnisse.html\" class=\"active\">Ergebnisse</a>\n"
            "<a href=\"azure-kosten.html\" class=\"\">Azure-Kosten</a>\n"
            "<a href=\"hilfe.html\" class=\"\">Hilfe</a>\n"
            "<a href=\"cli-parameter.html\" class=\"\">CLI-Parameter</a>\n"
            "<a href=\"versionen.html\" class=\"\">Versionen</a>\n"
            "<a href=\"impressum.html\" class=\"\">Impressum</a>\n"
            "<a href=\"datenschutz.html\" class=\"\">Datenschutz</a>\n"
            "<a href=\"en/index.html\" class=\"\">English</a>");
  EXPECT_EQ(_nav("en", "privacy.html"),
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
    EXPECT_EQ(count_of(_nav("de", key), "class=\"active\""), 1u) << key;
  }
  EXPECT_EQ(count_of(_nav("en", "index.html"), "class=\"active\""), 1u);
  EXPECT_EQ(_nav("en", "index.html").find("../index.html\" class=\"active\""), std::string::npos);
  EXPECT_EQ(count_of(_nav("de", "unbekannt.html"), "class=\"active\""), 0u);
  EXPECT_EQ(count_of(_nav("en", "ergebnisse.html"), "class=\"active\""), 0u);
}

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
      _cards(card_stats(), "de"),
      "<div class=\"cards\">\n"
      "<div class=\"card\"><span class=\"n\">7</span><span class=\"label\">2026-08</span></div>\n"
      "<div class=\"card\"><span class=\"n\">12</span><span class=\"label\">&lt;2026-07&gt;</span></div>\n"
      "<div class=\"card\"><span class=\"n\">2.5</span><span class=\"label\">Ø abgeschlossene "
      "Monate</span></div>\n"
      "<div class=\"card\"><span class=\"n\">123</span><span class=\"label\">Einträge gesamt</span></div>\n"
      "</div>");
  const std::string english = _cards(card_stats(), "en");
  EXPECT_NE(english.find("<span class=\"label\">Avg. completed months</span>"), std::string::npos);
  EXPECT_NE(english.find("<span class=\"label\">Total records</span>"), std::string::npos);
}

TEST(SiteFrame, CardAverageUsesTheStatisticsTextForm) {
  struct Case {
    std::int64_t sum, months;
    const char* shown;
  };
  for (const Case& c : {Case{0, 0, "0.0"}, Case{4, 2, "2"}, Case{9, 4, "2.2"}, Case{74, 25, "3.0"}}) {
    JournalStats stats = card_stats();
    stats.average_completed_months = month_average(c.sum, c.months);
    EXPECT_NE(_cards(stats, "de").find(std::string("<span class=\"n\">") + c.shown + "</span>"),
              std::string::npos)
        << c.sum << "/" << c.months;
  }
}

}  // namespace
}  // namespace kelmora::site
