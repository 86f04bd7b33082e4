/*
 * Checks which JSON texts read() accepts and that each refusal arrives as a ReadError whose kind
 * names the cause. Accepted trees are checked by indexing into them, by direct comparison or by
 * writing them back on one line. The second argument of read() is the deepest nesting allowed, and
 * the tests sit on both sides of that limit.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/error.hpp"
#include "core/json_reader.hpp"

namespace kelmora::json {
namespace {

TEST(JsonRead, KeepsKeyOrderAndTakesTheLastValueOfARepeatedKey) {
  // The repeated key keeps its first position but takes the later value, so "b" still comes before
  // "a".
  const Value v = read(" {\"b\": 1, \"a\": [true, 2.5], \"b\": \"last\"}\n");
  EXPECT_EQ(write(v, {.indent = -1}), "{\"b\": \"last\", \"a\": [true, 2.5]}");
}

TEST(JsonRead, RefusesWithTheCauseNamed) {
  using Kind = ReadError::Kind;
  struct Case {
    const char* name;
    std::string text;
    int max_depth;
    Kind kind;
    std::string message;  // empty: the parser's own text, checked for its missing tag only
  };
  // The 300 brackets never close, yet the limit of 256 must be reported before the missing end.
  const Case cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF{}", 8, Kind::byte_order_mark,
       "unerwartete Byte-Reihenfolge-Markierung am Anfang"},
      {"invalid UTF-8 in a string", "{\"a\": \"\xff\"}", 8, Kind::invalid_utf8, "kein gültiges UTF-8"},
      {"a cut-off byte-order mark", "\xEF\xBB", 8, Kind::invalid_utf8, "kein gültiges UTF-8"},
      {"one level too deep", "{\"a\": [1]}", 1, Kind::too_deep, "JSON ist zu tief verschachtelt"},
      {"deep but unbalanced", std::string(300, '['), 256, Kind::too_deep, "JSON ist zu tief verschachtelt"},
      {"unfinished object", "{", 8, Kind::malformed, ""},
      {"empty text", "", 8, Kind::malformed, ""},
      {"text after the value", "[1] [2]", 8, Kind::malformed, ""},
      {"NaN", "NaN", 8, Kind::malformed, ""},
  };
  for (const Case& c : cases) {
    try {
      (void)read(c.text, c.max_depth);
      ADD_FAILURE() << c.name << ": read";
    } catch (const ReadError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name;
      if (!c.message.empty()) {
        EXPECT_EQ(std::string(e.what()), c.message) << c.name;
      } else {
        // With position 0, rfind can match only at the very start, so any tag before "parse error"
        // fails.
        EXPECT_NE(std::string(e.what()).rfind("parse error", 0), std::string::npos)
            << c.name << ": " << e.what();
      }
      // Callers catch Kelmora's own error model, not the library's.
      EXPECT_NE(dynamic_cast<const Error*>(&e), nullptr) << c.name;
    }
  }
}

TEST(JsonRead, CountsNestingOutsideStringsOnly) {
  EXPECT_EQ(read("{\"a\": [1]}", 2)["a"][0], 1);
  // Brackets and an escaped quote inside a string are text, not nesting.
  EXPECT_EQ(read("\"[[{\\\"[[\"", 0), "[[{\"[[");
  // If the quoted brackets counted as closing, depth would fall from 1 to -2 and the limit of 2
  // below would wrongly pass.
  EXPECT_EQ(read("{\"a\": \"]]]\", \"b\": [[1]]}", 3)["b"][0][0], 1);
  EXPECT_THROW((void)read("{\"a\": \"]]]\", \"b\": [[1]]}", 2), ReadError);
}

}  // namespace
}  // namespace kelmora::json
