/*
 * Wraps a finished page body into a complete HTML document and supplies the parts that pages
 * share. page_document() writes the head with inline style and script, then the header,
 * navigation(), the body and a footer with legal_sentence(). summary_cards() is called separately,
 * and its result reaches the document as part of a body. Both navigation tables are constant, so
 * the functions share no changing state.
 */
#include "site/frame.hpp"

#include <array>

#include "core/markup.hpp"
#include "journal/stats.hpp"
#include "kelmora/build_settings.hpp"

namespace kelmora::site {

namespace {

// Both views point at string literals. `target` is relative to the folder of the page's own
// language.
struct NavLink {
  std::string_view target;
  std::string_view label;
};

// The last entry switches the language and leads to the other start page, not to the counterpart
// of the current page.
constexpr std::array<NavLink, 9> GERMAN_LINKS = {{
    {"index.html", "Start"},
    {"ergebnisse.html", "Ergebnisse"},
    {"azure-kosten.html", "Azure-Kosten"},
    {"hilfe.html", "Hilfe"},
    {"cli-parameter.html", "CLI-Parameter"},
    {"versionen.html", "Versionen"},
    {"impressum.html", "Impressum"},
    {"datenschutz.html", "Datenschutz"},
    {"en/index.html", "English"},
}};

// Must keep the length of the German table: navigation() binds one reference to either of them,
// which needs the same array type.
constexpr std::array<NavLink, 9> ENGLISH_LINKS = {{
    {"index.html", "Start"},
    {"results.html", "Results"},
    {"azure-costs.html", "Azure costs"},
    {"help.html", "Help"},
    {"cli.html", "CLI parameters"},
    {"versions.html", "Versions"},
    {"imprint.html", "Imprint"},
    {"privacy.html", "Privacy"},
    {"../index.html", "Deutsch"},
}};

void append_card(std::string& out, std::string_view value, std::string_view label) {
  out += "<div class=\"card\"><span class=\"n\">";
  markup::append_escaped(out, value);
  out += "</span><span class=\"label\">";
  markup::append_escaped(out, label);
  out += "</span></div>\n";
}

}  // namespace

std::string legal_sentence(std::string_view lang) {
  // The same sentence on both languages: the provider's name is a proper name.
  (void)lang;
  return std::string(" ") + build::PROVIDER_NAME + ".";
}

std::string navigation(std::string_view lang, std::string_view current) {
  const auto& links = lang == "de" ? GERMAN_LINKS : ENGLISH_LINKS;
  std::string out;
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (i > 0) out += '\n';
    out += "<a href=\"";
    markup::append_escaped(out, links[i].target);
    // Compared as exact text, so a `current` that is in no entry leaves all links inactive. For
    // "de" and "hilfe.html" the fourth link becomes the active one.
    out += links[i].target == current ? "\" class=\"active\">" : "\" class=\"\">";
    markup::append_escaped(out, links[i].label);
    out += "</a>";
  }
  return out;
}

std::string summary_cards(const JournalStats& stats, std::string_view lang, std::string_view more_cards) {
  const bool german = lang == "de";
  std::string out = "<div class=\"cards\">\n";
  // The first two labels are taken from the statistics and do not depend on `lang`; the other two
  // are chosen here.
  append_card(out, std::to_string(stats.current_month_count), stats.current_month);
  append_card(out, std::to_string(stats.previous_month_count), stats.previous_month);
  append_card(out, stats.average_completed_months.text(),
              german ? "Ø abgeschlossene Monate" : "Avg. completed months");
  append_card(out, std::to_string(stats.total), german ? "Einträge gesamt" : "Total records");
  out += more_cards;
  out += "</div>";
  return out;
}

std::string page_document(std::string_view lang, std::string_view current, std::string_view title,
                          std::string_view subtitle, std::string_view body) {
  const bool german = lang == "de";
  // English pages lie one folder below the German ones, while the assets folder sits beside the
  // German pages.
  const std::string_view prefix = german ? "" : "../";
  std::string out;
  // Room for the large parts plus 4096 bytes for the markup around them; a longer page still
  // works, it just grows the string.
  out.reserve(CSS.size() + JS.size() + body.size() + 4096);
  out += "<!doctype html>\n<html lang=\"";
  markup::append_escaped(out, lang);
  out +=
      "\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n<title>";
  markup::append_escaped(out, title);
  out += " · Kelmora</title>\n<link rel=\"icon\" href=\"";
  out += prefix;
  out += "assets/kelmora.ico\">\n<style>\n";
  // Style and script go in unescaped, since browsers do not decode entities inside these elements.
  // Neither text may contain the closing tag of its own element.
  out += CSS;
  out += "</style>\n<script>\n";
  out += JS;
  out += "</script>\n</head>\n<body>\n<header>\n<img src=\"";
  out += prefix;
  out += "assets/kelmora.svg\" alt=\"Logo des Kelmoras\">\n<div><h1>";
  markup::append_escaped(out, title);
  out += "</h1><p>";
  markup::append_escaped(out, subtitle);
  out +=
      "</p></div>\n</header>\n<div class=\"layout\">\n<nav class=\"sidebar\">\n"
      "<button type=\"button\" onclick=\"toggleNav()\" title=\"Navigation ein- oder "
      "ausklappen\">◀</button>\n";
  out += navigation(lang, current);
  out += "\n</nav>\n<main>\n";
  out += body;
  out += "\n</main>\n</div>\n<footer>";
  markup::append_escaped(out, legal_sentence(lang));
  out += " · ";
  out += german ? "Lokale Seite – nicht veröffentlicht." : "Local site – not published.";
  out += "</footer>\n</body>\n</html>\n";
  return out;
}

}  // namespace kelmora::site
