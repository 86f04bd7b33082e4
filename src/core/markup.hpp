#pragma once
// Escaping of text for HTML and XML, the one place that does it: the website's pages, the XML,
// SpreadsheetML and OpenDocument exports and the SVG chart images all go through here.
//
// Both forms replace & < > " ' by &amp; &lt; &gt; &quot; &#x27;, which is safe in element text and in
// quoted attribute values alike. Line breaks and every other character pass through unchanged, except
// that the XML form also leaves out what XML 1.0 cannot carry even escaped: the control characters
// below U+0020 other than TAB, LF and CR, and U+FFFE and U+FFFF (a file holding them opens in no
// reader). Input is UTF-8 and is not validated; bytes are copied as they are.
#include <string>
#include <string_view>

namespace kelmora::markup {

std::string escape(std::string_view text);
// The same, appended to `out`.
void append_escaped(std::string& out, std::string_view text);

std::string escape_xml(std::string_view text);
void append_escaped_xml(std::string& out, std::string_view text);

}  // namespace kelmora::markup
