/*
 * Pins the exact text write() produces under its options, along with the number forms of
 * format_double() and the values is_falsy() treats as empty. The indented and ASCII-only tests
 * draw on the same sample() tree, so one awkward string is checked under both escaping modes. The
 * is_falsy() cases are parsed by read() first, so they depend on the reader too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"

namespace kelmora::json {
namespace {

Value sample() {
  Value v = Value::object();
  v["generated_at"] = "2026-06-20T14:00:00+02:00";
  v["total"] = 3;
  v["average_completed_months"] = 2.5;
  v["monthly"] = Value::object();
  // The later month goes in first, so a writer that sorted its keys would fail.
  v["monthly"]["2026-06"] = 2;
  v["monthly"]["2026-05"] = 1;
  v["programs"] = Value::object();
  v["list"] = Value::array({1, Value::array(), Value::object({{"a", nullptr}, {"b", true}})});
  v["text"] = "Prüfung \"q\" \\ \n\t\b\f\r\x01\x7f😀\u2028";
  return v;
}

TEST(JsonWrite, IndentedLayoutKeepsKeyOrderAndNonAscii) {
  // By default \x01 is escaped, while \x7f, the emoji and U+2028 pass through as they are.
  EXPECT_EQ(write(sample()),
            "{\n"
            "  \"generated_at\": \"2026-06-20T14:00:00+02:00\",\n"
            "  \"total\": 3,\n"
            "  \"average_completed_months\": 2.5,\n"
            "  \"monthly\": {\n"
            "    \"2026-06\": 2,\n"
            "    \"2026-05\": 1\n"
            "  },\n"
            "  \"programs\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    [],\n"
            "    {\n"
            "      \"a\": null,\n"
            "      \"b\": true\n"
            "    }\n"
            "  ],\n"
            "  \"text\": \"Prüfung \\\"q\\\" \\\\ \\n\\t\\b\\f\\r\\u0001\x7f😀\u2028\"\n"
            "}");
}

TEST(JsonWrite, AsciiOnlyEscapesWithSurrogatePairs) {
  // Keys are escaped as well as values, and \x7f now is too. U+1F600 lies above U+FFFF: less
  // 0x10000 it leaves 0xF600, whose upper bits 0x3D give d83d and lower ten bits 0x200 give de00.
  const std::string out = write(Value::object({{"k\u00e4", sample()["text"]}}), {.ensure_ascii = true});
  EXPECT_EQ(out,
            "{\n  \"k\\u00e4\": \"Pr\\u00fcfung \\\"q\\\" \\\\ "
            "\\n\\t\\b\\f\\r\\u0001\\u007f\\ud83d\\ude00\\u2028\"\n}");
  EXPECT_THROW(write(Value(std::string("bad \xff")), {.ensure_ascii = true}), EncodingError);
}

TEST(JsonWrite, PlatformLineEndsAndSingleLineForm) {
  const Value v = Value::object({{"a", Value::array({1, 2})}, {"b", Value::object()}});
  EXPECT_EQ(write(v, {.newline = "\r\n"}), "{\r\n  \"a\": [\r\n    1,\r\n    2\r\n  ],\r\n  \"b\": {}\r\n}");
  EXPECT_EQ(write(v, {.indent = 4}), "{\n    \"a\": [\n        1,\n        2\n    ],\n    \"b\": {}\n}");
  // A negative indent puts everything on one line but keeps the blank after commas and colons.
  EXPECT_EQ(write(v, {.indent = -1}), "{\"a\": [1, 2], \"b\": {}}");
  EXPECT_EQ(write(Value::array()), "[]");
  EXPECT_EQ(write(Value::object()), "{}");
  EXPECT_EQ(write(Value("x")), "\"x\"");
}

TEST(JsonWrite, NumbersInTheirShortestForm) {
  struct Case {
    double value;
    const char* text;
  };
  // The neighbouring values fix where the notation changes: 9999999999999998.0 stays plain but
  // 1e16 takes an exponent, and 0.0001 stays plain but 1e-5 becomes 1e-05, with at least two
  // exponent digits.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {2.0, "2.0"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e-4, "0.0001"},
      {1e-5, "1e-05"},
      {4.096e-05, "4.096e-05"},
      {0.34205585147277773, "0.3420558514727777"},
      {1.5e300, "1.5e+300"},
      {-2.5e-7, "-2.5e-07"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_double(c.value), c.text);
    EXPECT_EQ(write(Value(c.value)), c.text);
  }
  // Both ends of the 64-bit ranges must keep every digit; passing through a double would round the
  // unsigned one. The minimum is spelled as a subtraction because its magnitude does not fit a
  // signed literal.
  EXPECT_EQ(
      write(Value::array({std::int64_t{-9223372036854775807LL - 1}, std::uint64_t{18446744073709551615ULL}})),
      "[\n  -9223372036854775808,\n  18446744073709551615\n]");
}

TEST(JsonIsFalsy, OnlyEmptyAndZeroValuesCountAsNotGiven) {
  for (const char* text : {"null", "false", "0", "-0", "0.0", "\"\"", "[]", "{}"}) {
    EXPECT_TRUE(is_falsy(read(text))) << text;
  }
  // Containers count by having an element, whatever its value, and the string "0" counts by its
  // length.
  for (const char* text :
       {"true", "-1", "18446744073709551615", "1e-300", "\" \"", "\"0\"", "[0]", "{\"a\": null}"}) {
    EXPECT_FALSE(is_falsy(read(text))) << text;
  }
}

}  // namespace
}  // namespace kelmora::json
