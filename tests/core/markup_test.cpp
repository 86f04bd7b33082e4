// HTML and XML escaping.
#include "core/markup.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelmora::markup {
namespace {

TEST(Markup, EscapesTheFiveCharactersAndNothingElse) {
  for (auto* escape_form : {&escape, &escape_xml}) {
    EXPECT_EQ(escape_form(R"(a&b<c>d"e'f)"), "a&amp;b&lt;c&gt;d&quot;e&#x27;f");
    EXPECT_EQ(escape_form("Zeile 1\tZeile 2\r\n · Größe € \xEF\xBF\xBD"),
              "Zeile 1\tZeile 2\r\n · Größe € \xEF\xBF\xBD");
    EXPECT_EQ(escape_form("&amp;"), "&amp;amp;");
    EXPECT_EQ(escape_form(""), "");
  }
  std::string out = "<p>";
  append_escaped(out, "a<b");
  append_escaped_xml(out, "c>d");
  EXPECT_EQ(out, "<p>a&lt;bc&gt;d");
}

TEST(Markup, XmlLeavesOutWhatXmlCannotCarry) {
  std::string controls;
  for (char c = 0; c < 0x20; ++c) controls += c;
  // U+FFFE and U+FFFF go; U+FFFD and U+FB01 ("ﬁ"), which share their first byte, stay; so does a
  // value that ends in the middle of such a sequence.
  const std::string value = "a" + controls +
                            "b\xEF\xBF\xBE"
                            "c\xEF\xBF\xBF"
                            "d\xEF\xBF\xBD\xEF\xAC\x81<";
  EXPECT_EQ(escape_xml(value), "a\t\n\rbcd\xEF\xBF\xBD\xEF\xAC\x81&lt;");
  EXPECT_EQ(escape_xml("x\xEF\xBF"), "x\xEF\xBF");
  EXPECT_EQ(escape_xml(std::string("\0\0", 2)), "");
  // The HTML form passes them through: the pages take line breaks and all other characters as they are.
  EXPECT_EQ(escape(value), value.substr(0, value.size() - 1) + "&lt;");
}

}  // namespace
}  // namespace kelmora::markup
