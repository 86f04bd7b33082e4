/*
 * Checks the UTF-8 helpers for case mapping, trimming, line splitting, validation, decoding and
 * digit values. Expected results are mostly literals, but Latin-1 case mapping is measured against
 * ICU and trim_view against trim. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "core/unicode.hpp"

namespace kelmora::text {
namespace {

// Folding may lengthen text, as ß becomes "ss", and maps every sigma to σ. Lower-casing looks at
// the position instead: ΣΑΣ ends in ς.
TEST(Unicode, CaseFoldingIsFullAndLowerCaseHandlesFinalSigma) {
  EXPECT_EQ(casefold("Straße ẞ ﬁ İ ΣΑΣ"), "strasse ss fi i\u0307 σασ");
  EXPECT_EQ(casefold("TERVANE Kelmora"), "tervane kelmora");
  EXPECT_EQ(lower("ΣΑΣ İ"), "σας i\u0307");
  EXPECT_EQ(lower("VELQUOR Machine"), "velquor machine");
  EXPECT_EQ(upper("straße ﬁ"), "STRASSE FI");
  EXPECT_EQ(upper("abc-Z"), "ABC-Z");
}

TEST(Unicode, CaseMappingOfEveryLatin1CharacterAgreesWithIcu) {
  // Latin-1 text takes a shortcut past ICU; every character of the range must come out the same.
  for (char32_t cp = 0; cp <= 0xFF; ++cp) {
    std::string s = "Ab";
    append_utf8(s, cp);
    std::string folded, lowered;
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
    // foldCase and toLower change the string in place, so each works on its own copy of u. The
    // root locale keeps the expectation independent of the machine's language settings.
    icu::UnicodeString(u).foldCase(U_FOLD_CASE_DEFAULT).toUTF8String(folded);
    icu::UnicodeString(u).toLower(icu::Locale::getRoot()).toUTF8String(lowered);
    EXPECT_EQ(casefold(s), folded) << "U+" << std::hex << static_cast<unsigned>(cp);
    EXPECT_EQ(lower(s), lowered) << "U+" << std::hex << static_cast<unsigned>(cp);
  }
  // The micro sign U+00B5 folds to U+03BC, outside Latin-1, while lower-casing leaves it alone.
  EXPECT_EQ(casefold("Maße µ"), "masse \u03bc");
  EXPECT_EQ(lower("Maße µ ÄÖÜ"), "maße µ äöü");
}

TEST(Unicode, TrimViewAgreesWithTrimAndCopiesOnlyAtNonAsciiEnds) {
  struct Case {
    std::string text;
    bool copied;  // the result lies in the storage rather than in the text
  };
  const Case cases[] = {
      {"  a b \t", false},
      {"\x1c\x1f"
       "a\x0b",
       false},
      {"", false},
      {" \t\r\n", false},
      {" ä ", true},
      {"\u00a0a", true},
      {"a\u3000 ", true},
      {" \u0085 ", true},
      {"ä\u200b", true},
      {"\u2028x\u2029", true},
  };
  for (const Case& c : cases) {
    // The view may point into storage, so storage has to outlive it.
    std::string storage;
    const std::string_view view = trim_view(c.text, storage);
    EXPECT_EQ(view, trim(c.text)) << c.text;
    // The end pointer counts as inside, so an empty view at the very end of the text is not taken
    // for a copy.
    const bool in_text = view.data() >= c.text.data() && view.data() <= c.text.data() + c.text.size();
    EXPECT_EQ(!in_text, c.copied) << c.text;
  }
}

TEST(Unicode, TrimUsesUnicodeWhiteSpace) {
  // No-break, ideographic and figure spaces, the file separators and NEL are white space; the
  // zero-width space and the byte-order mark are not.
  EXPECT_EQ(trim(" \u00a0\u3000\x1c x \u200b\ufeff\u2007\u202f\u0085 "), "x \u200b\ufeff");
  EXPECT_EQ(trim_left("\t\n ä \t"), "ä \t");
  EXPECT_EQ(trim_right("\t ä \u2028"), "\t ä");
  EXPECT_EQ(trim(" \t\r\n"), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_TRUE(is_space(U'\u00a0'));
  EXPECT_TRUE(is_space(U'\x1f'));
  EXPECT_FALSE(is_space(U'\u200b'));
  EXPECT_FALSE(is_space(U'x'));
}

TEST(Unicode, SplitLinesFollowsUnicodeLineBoundaries) {
  using V = std::vector<std::string>;
  // "\r\n" is one break, not two. U+001F does not end a line, although trim removes it as white
  // space.
  EXPECT_EQ(split_lines("a\r\nb\rc\nd\ve\ff\x1cg\x1dh\x1ei\u0085j\u2028k\u2029l\x1fm"),
            (V{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l\x1fm"}));
  // A break ends a line rather than separating two, so no empty line follows the last break; "\n"
  // alone is one empty line and "" has none.
  EXPECT_EQ(split_lines("x\n"), V{"x"});
  EXPECT_EQ(split_lines("\n"), V{""});
  EXPECT_EQ(split_lines(""), V{});
  EXPECT_EQ(split_lines("a\n\nb\r"), (V{"a", "", "b"}));
}

TEST(Unicode, Utf8ValidationNamesTheFirstFaultLikeTheCommonDecoder) {
  struct Case {
    std::string bytes;
    std::string message;
  };
  // Positions are byte offsets from 0, and the range covers only the bytes that were still a
  // possible sequence. In "\xf0\x9f\x98x" three bytes fit before the x, giving 0-2; after 0xed the
  // byte 0xa0 is already out of range, as it would form a surrogate, so only 0xed is named.
  const Case cases[] = {
      {"ab\xff", "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte"},
      {"\xe4\xb8", "'utf-8' codec can't decode bytes in position 0-1: unexpected end of data"},
      {"\xe4", "'utf-8' codec can't decode byte 0xe4 in position 0: unexpected end of data"},
      {"\xf0\x9f\x98x", "'utf-8' codec can't decode bytes in position 0-2: invalid continuation byte"},
      {"\xed\xa0\x80", "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
      {"\xc0\xaf", "'utf-8' codec can't decode byte 0xc0 in position 0: invalid start byte"},
      {"0123456789a\x80", "'utf-8' codec can't decode byte 0x80 in position 11: invalid start byte"},
      {"\xf4\x90\x80\x80", "'utf-8' codec can't decode byte 0xf4 in position 0: invalid continuation byte"},
      {"\xe0\x80\x80", "'utf-8' codec can't decode byte 0xe0 in position 0: invalid continuation byte"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(is_valid_utf8(c.bytes)) << c.message;
    EXPECT_EQ(utf8_error(c.bytes).value_or("valid"), c.message);
  }
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain ASCII text that is longer than eight bytes"));
  // The noncharacter U+FFFF and the highest code point U+10FFFF are both well-formed.
  EXPECT_TRUE(is_valid_utf8("Prüfung € 😀 \xef\xbf\xbf \xf4\x8f\xbf\xbf"));
}

TEST(Unicode, DecodeEncodeAndLength) {
  // One character each of one, two, three and four bytes: ten bytes in all, but a length of 4,
  // since code points are counted.
  const std::string s = "aä€😀";
  EXPECT_EQ(decode(s), (std::u32string{U'a', U'ä', U'€', U'😀'}));
  EXPECT_EQ(encode(decode(s)), s);
  EXPECT_EQ(length(s), 4u);
  std::string out;
  append_utf8(out, U'\U0010FFFF');
  EXPECT_EQ(out, "\xf4\x8f\xbf\xbf");
}

TEST(Unicode, DecimalDigitsOfAnyScript) {
  // Digits give 0 to 9 and everything else -1, so a failed lookup cannot be mistaken for the digit
  // zero.
  EXPECT_EQ(decimal_digit_value(U'7'), 7);
  EXPECT_EQ(decimal_digit_value(U'\u0663'), 3);   // Arabic-Indic three
  EXPECT_EQ(decimal_digit_value(U'\uff17'), 7);   // fullwidth seven
  EXPECT_EQ(decimal_digit_value(U'\u00b2'), -1);  // superscript two is no decimal digit
  EXPECT_EQ(decimal_digit_value(U'\u2163'), -1);  // Roman numeral four
  EXPECT_EQ(decimal_digit_value(U'a'), -1);
}

}  // namespace
}  // namespace kelmora::text
