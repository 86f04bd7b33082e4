#pragma once
// HTML escaping for every text that a page takes from data.
#include <string>
#include <string_view>

namespace kelmora::site {

// Replaces & < > " ' by &amp; &lt; &gt; &quot; &#x27;. Safe in element text and in quoted attribute
// values alike; nothing else changes (line breaks and all other characters pass through).
std::string escape(std::string_view text);
// The same, appended to `out`.
void append_escaped(std::string& out, std::string_view text);

}  // namespace kelmora::site
