#pragma once
// The frame shared by every page of the local website: document skeleton with header, sidebar
// navigation, main area and footer, the inline style sheet and page script, and the summary cards.
// Every page is one self-contained file that works when opened straight from disk.
#include <string>
#include <string_view>

#include "site/embedded_assets.hpp"  // CSS and JS, generated from site.css and site.js

namespace kelmora {
struct JournalStats;
}

namespace kelmora::site {

// The complete text of one page. `lang` is "de" or "en"; `current` is the page's key (its file name in
// its language folder) and marks the active navigation link; `title` and `subtitle` are plain texts
// (escaped here); `body` is finished HTML and inserted unchanged. Ends with a line feed.
std::string page_document(std::string_view lang, std::string_view current, std::string_view title,
                          std::string_view subtitle, std::string_view body);

// The sidebar links of the language ("de" German, anything else English), one per line, the link
// whose target equals `current` with class "active", every other one with an empty class.
std::string navigation(std::string_view lang, std::string_view current);

// The row of four summary cards: this month, last month, average of the completed months, total.
// `more_cards` (finished HTML, one card per line) follow the four inside the same row.
std::string summary_cards(const JournalStats& stats, std::string_view lang, std::string_view more_cards = {});

// " <provider>." – the legal sentence of the footer and the imprint.
std::string legal_sentence(std::string_view lang);

}  // namespace kelmora::site
