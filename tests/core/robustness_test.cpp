// Arbitrary bytes, valid UTF-8 or not, never crash the text helpers and keep their basic promises.
#include <gtest/gtest.h>

#include <random>

#include "core/csv.hpp"
#include "core/timestamp.hpp"
#include "core/unicode.hpp"
#include "support/matchers.hpp"

namespace kelmora {
namespace {

// Glues 0 to 24 random pieces together: timestamp fragments, CSV punctuation, white space and
// broken UTF-8. Pieces can complete each other, as "\xc3" then "\x80" form a valid U+00C0, so
// validity can only be judged on the finished string.
std::string random_text(std::mt19937& rng) {
  static const std::string pieces[] = {
      "a",      "Z", "-", ":", "T", " ", "\t",           ",",    "\"",   "\r",   "\n",       "2026",
      "06",     "W", "+", ".", "ä", "ß", "\xe2\x80\xa8", "\xff", "\xc3", "\x80", "\xf0\x9f", "\xEF\xBB\xBF",
      "\u00a0", "0", "9"};
  std::uniform_int_distribution<int> count(0, 24);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::string s;
  for (int i = count(rng); i > 0; --i) s += pieces[pick(rng)];
  return s;
}

TEST(Robustness, ArbitraryBytesKeepTheHelpersPromises) {
  // The fixed seed makes a failure repeatable with the same standard library.
  std::mt19937 rng(20260615);
  constexpr timeutil::Seconds now = 1781956800;
  for (int i = 0; i < 20000; ++i) {
    const std::string s = random_text(rng);
    const bool valid = text::is_valid_utf8(s);
    EXPECT_EQ(valid, !text::utf8_error(s).has_value());

    const std::string trimmed = text::trim(s);
    EXPECT_THAT(s, HasSubstr(trimmed));
    const std::string folded = text::casefold(s);
    if (valid) {
      EXPECT_TRUE(text::is_valid_utf8(folded)) << s;
      EXPECT_EQ(text::casefold(folded), folded) << s;
      // Decoding and encoding must give back the same bytes, which is asked of valid input only.
      EXPECT_EQ(text::encode(text::decode(s)), s);
    }
    // The results are dropped on purpose; these calls only have to return for any bytes.
    text::lower(s);
    text::split_lines(s);

    std::size_t cells = 0;
    csv::for_each_row(s, [&](const std::vector<std::string_view>& row) { cells += row.size(); });
    std::size_t copied = 0;
    for (const csv::Row& row : csv::parse(s)) copied += row.size();
    EXPECT_EQ(cells, copied);

    const timeutil::ZonedTime t = timeutil::parse_timestamp(s, now);
    const std::string local = timeutil::local_text(t);
    // Date and time take 19 characters; "+02:00" makes 25, an offset with seconds such as
    // "+00:53:28" makes 28.
    EXPECT_TRUE(local.size() == 25 || local.size() == 28) << local;
    // An unreadable text yields no value here and now in parse_timestamp, so both must agree.
    EXPECT_EQ(timeutil::read_timestamp(s, now).value_or(now), t.epoch) << s;
  }
}

}  // namespace
}  // namespace kelmora
