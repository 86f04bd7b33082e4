// The journal record keeps its 16 values in two runs: every value must come back byte for byte,
// whatever its length or content, and copies, moves and set() must keep the values apart; records
// placed in an arena must be the same records and outlive it, sharing a common run only where it is
// equal byte for byte.
#include "journal/record.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace kelmora {
namespace {

// Filled by index first, then five entries are overwritten with the awkward cases. The index
// suffix makes the ordinary values differ from one another, so a value that lands in the wrong
// field shows up in the comparison.
std::array<std::string, FIELD_COUNT> sample_values() {
  std::array<std::string, FIELD_COUNT> v;
  for (std::size_t i = 0; i < FIELD_COUNT; ++i)
    v[i] = std::string(JOURNAL_FIELDS[i]) + "-" + std::to_string(i);
  // The explicit length 4 matters: built from the literal alone, the string would stop at the
  // first NUL and hold just "a".
  v[static_cast<std::size_t>(Field::Notes)] = std::string("a\0b\0", 4);         // embedded NULs
  v[static_cast<std::size_t>(Field::ArtifactPath)] = std::string(100000, 'p');  // long value
  v[static_cast<std::size_t>(Field::Signer)] = "";                              // empty value in the middle
  v[static_cast<std::size_t>(Field::RecordQuality)] = "";                       // empty last value
  v[static_cast<std::size_t>(Field::RecordId)] = "Prüfung 😀";
  return v;
}

// The array of views ends with this call and the returned record is read afterwards, so the record
// must not refer back to that array.
JournalRecord make(RecordOrigin origin, const std::array<std::string, FIELD_COUNT>& values) {
  std::array<std::string_view, FIELD_COUNT> views;
  for (std::size_t i = 0; i < FIELD_COUNT; ++i) views[i] = values[i];
  return JournalRecord(origin, views);
}

// EXPECT rather than ASSERT, so one wrong value does not hide the others: the loop runs to the
// last field and prints the name of each one that differs.
void expect_values(const JournalRecord& r, const std::array<std::string, FIELD_COUNT>& values) {
  for (std::size_t i = 0; i < FIELD_COUNT; ++i)
    EXPECT_EQ(r[static_cast<Field>(i)], values[i]) << JOURNAL_FIELDS[i];
}

TEST(JournalRecord, KeepsEveryValueByteForByte) {
  const auto values = sample_values();
  const JournalRecord r = make(RecordOrigin::Automatic, values);
  expect_values(r, values);
  EXPECT_EQ(r[Field::Notes].size(), 4u);
  EXPECT_EQ(r.origin(), RecordOrigin::Automatic);
  ASSERT_TRUE(r.get("Notes"));
  EXPECT_EQ(*r.get("Notes"), std::string_view("a\0b\0", 4));
  // Lookup by name is exact: neither another letter case nor the mere beginning of a name, as
  // "Timestamp" is of "TimestampLocal", finds a field.
  EXPECT_FALSE(r.get("notes"));
  EXPECT_FALSE(r.get("Timestamp"));

  const JournalRecord empty;
  for (std::size_t i = 0; i < FIELD_COUNT; ++i) EXPECT_TRUE(empty[static_cast<Field>(i)].empty());
  // A default record is a Manual one, and the next line holds it equal to one built from empty
  // views, so both ways of making an empty record must agree.
  EXPECT_EQ(empty.origin(), RecordOrigin::Manual);
  EXPECT_EQ(empty, JournalRecord(RecordOrigin::Manual, {}));
}

TEST(JournalRecord, KeyOrderFollowsTheOrigin) {
  const auto values = sample_values();
  for (RecordOrigin origin : {RecordOrigin::Automatic, RecordOrigin::Manual}) {
    const JournalRecord r = make(origin, values);
    std::vector<std::string> names;
    // The visiting order depends on the origin and need not match the index order of `values`, so
    // the name is turned back into its index before comparing. The dereference relies on
    // for_each() passing known names.
    r.for_each([&](std::string_view name, std::string_view value) {
      names.emplace_back(name);
      EXPECT_EQ(value, values[static_cast<std::size_t>(*field_from_name(name))]);
    });
    // ASSERT, because front(), back() and names[1] below need a filled vector.
    ASSERT_EQ(names.size(), FIELD_COUNT);
    if (origin == RecordOrigin::Manual) {
      EXPECT_EQ(names.front(), "RecordId");
      EXPECT_EQ(names[1], "TimestampLocal");
    } else {
      EXPECT_EQ(names.front(), "TimestampLocal");
      EXPECT_EQ(names.back(), "RecordId");
    }
  }
  // With no records to go by, the columns follow the Manual order, RecordId first; a list holding
  // one Automatic record puts RecordId last.
  EXPECT_EQ(column_order({}), JournalRecord(RecordOrigin::Manual).key_order());
  EXPECT_EQ(column_order({JournalRecord(RecordOrigin::Automatic)}).back(), Field::RecordId);
}

TEST(JournalRecord, EqualityComparesOriginAndEveryValue) {
  const auto values = sample_values();
  const JournalRecord a = make(RecordOrigin::Manual, values);
  EXPECT_EQ(a, make(RecordOrigin::Manual, values));
  EXPECT_NE(a, make(RecordOrigin::Automatic, values));
  // The same bytes split differently between two neighbouring fields are different records.
  auto moved_boundary = values;
  // The first character of value 1 moves to the end of value 0, so the two joined give the same
  // text as before and nothing but the boundary differs. Value 1 must not be empty, or substr(1)
  // would throw.
  moved_boundary[0] = values[0] + values[1].substr(0, 1);
  moved_boundary[1] = values[1].substr(1);
  EXPECT_NE(a, make(RecordOrigin::Manual, moved_boundary));
  // One byte changed at the end of a value, in either run.
  for (Field f : {Field::Notes, Field::Program}) {
    auto last_byte = values;
    // The length stays the same. For Notes the closing NUL becomes \1, a difference that a
    // comparison stopping at the first NUL would miss. back() needs a value that is not empty,
    // which holds for both fields chosen.
    last_byte[static_cast<std::size_t>(f)].back() = '\1';
    EXPECT_NE(a, make(RecordOrigin::Manual, last_byte)) << field_name(f);
  }
}

TEST(JournalRecord, TheAgentTravelsBesideTheValues) {
  auto values = sample_values();
  std::array<std::string_view, FIELD_COUNT> views;
  for (std::size_t i = 0; i < FIELD_COUNT; ++i) views[i] = values[i];
  RecordArena arena;
  const JournalRecord alone(RecordOrigin::Manual, views, "BUILD-01");
  const JournalRecord placed(RecordOrigin::Manual, views, arena, "BUILD-01");
  EXPECT_EQ(alone.agent(), "BUILD-01");
  // Where the bytes are stored must not count for equality, whereas the agent must: the same
  // values without an agent, or with another one, make a different record.
  EXPECT_EQ(alone, placed);
  expect_values(placed, values);
  EXPECT_NE(alone, JournalRecord(RecordOrigin::Manual, views));
  EXPECT_NE(alone, JournalRecord(RecordOrigin::Manual, views, "BUILD-02"));
  // An agent alone, with every value empty, and set() keeps it.
  JournalRecord only_agent(RecordOrigin::Manual, FieldValues{}, "x");
  EXPECT_EQ(only_agent.agent(), "x");
  only_agent.set(Field::Program, "Alpha");
  EXPECT_EQ(only_agent.agent(), "x");
  EXPECT_EQ(only_agent[Field::Program], "Alpha");
  EXPECT_EQ(JournalRecord().agent(), "");
  // One byte above the limit is refused with an exception instead of being cut off.
  EXPECT_THROW(
      JournalRecord(RecordOrigin::Manual, views, std::string(JournalRecord::MAX_AGENT_BYTES + 1, 'a')),
      std::length_error);
}

TEST(JournalRecord, CopiesShareTheValuesAndStayIndependent) {
  const auto values = sample_values();
  JournalRecord original = make(RecordOrigin::Automatic, values);
  JournalRecord copy(original);
  EXPECT_EQ(copy, original);
  // Values are never written after construction, so a copy need not copy them.
  EXPECT_EQ(copy[Field::Program].data(), original[Field::Program].data());

  // Both objects point to the same bytes up to here, so set() has to give the copy a buffer of its
  // own. Writing in place would change `original` too.
  copy.set(Field::Program, "Anders");
  EXPECT_EQ(copy[Field::Program], "Anders");
  expect_values(original, values);

  JournalRecord assigned;
  assigned = original;
  EXPECT_EQ(assigned, original);
  assigned = assigned;  // self-assignment keeps the values
  expect_values(assigned, values);

  JournalRecord moved(std::move(original));
  expect_values(moved, values);
  JournalRecord target(RecordOrigin::Manual);
  // `target` starts as Manual and ends as Automatic, so the move has to carry the origin as well
  // as the values. The moved-from records are not read again.
  target = std::move(moved);
  expect_values(target, values);
  EXPECT_EQ(target.origin(), RecordOrigin::Automatic);
}

TEST(JournalRecord, SetReplacesOneValueAndKeepsTheOthers) {
  auto values = sample_values();
  JournalRecord r = make(RecordOrigin::Manual, values);
  const struct {
    Field field;
    std::string value;
  } cases[] = {
      {Field::RecordId, ""},                        // first value emptied
      {Field::RecordQuality, "Rekonstruiert"},      // last value filled
      {Field::Notes, std::string(70000, 'n')},      // a value grows
      {Field::ArtifactPath, std::string("\0", 1)},  // a long value shrinks to a NUL
  };
  // The cases build on each other: one record goes through all four, and `values` takes the same
  // change after each step. Comparing all fields each time shows at once when a change shifts a
  // neighbour.
  for (const auto& c : cases) {
    r.set(c.field, c.value);
    values[static_cast<std::size_t>(c.field)] = c.value;
    expect_values(r, values);
  }
  // A value taken from the record itself survives the rebuild of the buffer.
  r.set(Field::Signer, r[Field::Notes].substr(0, 3));
  // The loop left 70000 times 'n' in Notes, so its first three bytes are "nnn". They were read
  // from the very buffer that set() replaces, so the old bytes must stay alive until they have
  // been copied.
  values[static_cast<std::size_t>(Field::Signer)] = "nnn";
  expect_values(r, values);
  EXPECT_EQ(r.origin(), RecordOrigin::Manual);
}

TEST(RecordArena, RecordsOutliveTheArenaAndEqualRecordsMadeAlone) {
  // Small records fill several blocks; one beyond a block's share gets room of its own.
  const auto values_of = [](int i) {
    std::array<std::string, FIELD_COUNT> v;
    // The step of 31 exceeds the number of fields, so no number is given out twice: record 1 uses
    // 31 to 46, record 2 uses 62 to 77. Bytes taken from another record would be seen.
    for (std::size_t f = 0; f < FIELD_COUNT; ++f)
      v[f] = std::to_string(i * 31 + static_cast<int>(f)) + "-wert";
    v[static_cast<std::size_t>(Field::ArtifactPath)] = std::string(300 + i % 7, 'p');
    // Three variants of the common values take turns: records 0, 3 and 6 have equal ones, while
    // neighbours differ. An equal run is therefore three records back, not in the one just placed.
    for (Field f : COMMON_FIELDS)
      v[static_cast<std::size_t>(f)] = std::string(field_name(f)) + std::to_string(i % 3);
    // Record 0 gets 3,145,728 bytes in one value. It comes first, so the arena must go on serving
    // small records after the large one.
    if (i == 0) v[static_cast<std::size_t>(Field::Notes)] = std::string(std::size_t{3} << 20, 'n');
    return v;
  };
  constexpr int COUNT = 60'000;  // about 20 MB of values
  RecordList records;
  {
    // The arena is gone before the comparisons start, and the strings in `v` end even sooner, with
    // each pass of the loop. The records must therefore keep the memory holding their bytes alive
    // themselves.
    RecordArena arena;
    for (int i = 0; i < COUNT; ++i) {
      const auto v = values_of(i);
      std::array<std::string_view, FIELD_COUNT> views;
      for (std::size_t f = 0; f < FIELD_COUNT; ++f) views[f] = v[f];
      records.emplace_back(i % 2 ? RecordOrigin::Manual : RecordOrigin::Automatic, views, arena);
    }
  }
  // The step of 599 reads 101 records, from 0 with the large value to 59,900. Being odd and no
  // multiple of 3 or 7, it alternates the origins and passes through all common variants and path
  // lengths.
  for (int i = 0; i < COUNT; i += 599)
    ASSERT_EQ(records[static_cast<std::size_t>(i)],
              make(i % 2 ? RecordOrigin::Manual : RecordOrigin::Automatic, values_of(i)))
        << i;
  // Record 59,999 lies beyond the last step and is checked separately; its odd index makes it
  // Manual.
  EXPECT_EQ(records[COUNT - 1], make(RecordOrigin::Manual, values_of(COUNT - 1)));
}

TEST(RecordArena, RecordsShareACommonRunOnlyWhereItIsTheSame) {
  auto first = sample_values();
  first[static_cast<std::size_t>(Field::ArtifactPath)] = "C:\\ci\\out\\Setup.exe";
  first[static_cast<std::size_t>(Field::Program)] = "Kelmora Signing Journal";
  first[static_cast<std::size_t>(Field::Month)] = "2026-08";
  // Works on a fresh copy of `first`, so a case differs from record `a` in just the fields it
  // lists.
  const auto with = [&first](std::initializer_list<std::pair<Field, std::string>> changes) {
    auto v = first;
    for (const auto& [f, value] : changes) v[static_cast<std::size_t>(f)] = value;
    return v;
  };
  // The two Program texts "Kelmora Signing Journal" and "Kelmora Backing Journal" agree in length,
  // start and end, so a check of these alone would share wrongly. Moving the K gives "2026-08K"
  // and "elmora Signing Journal", the same text once joined.
  const struct {
    const char* what;
    std::array<std::string, FIELD_COUNT> values;
    std::optional<bool> shared;  // none: either way, as long as the values come back
  } cases[] = {
      {"other own values", with({{Field::RecordId, "2"}, {Field::Notes, "anders"}}), true},
      {"a value differing only inside", with({{Field::Program, "Kelmora Backing Journal"}}), false},
      {"another status", with({{Field::Status, "NotSigned"}}), false},
      {"a value moved to its neighbour",
       with({{Field::Month, "2026-08K"}, {Field::Program, "elmora Signing Journal"}}), std::nullopt},
      {"an own value that looks like a common one", with({{Field::Notes, "2026-08"}, {Field::Month, ""}}),
       false},
  };
  RecordArena arena;
  const auto place = [&arena](const std::array<std::string, FIELD_COUNT>& values) {
    std::array<std::string_view, FIELD_COUNT> views;
    for (std::size_t i = 0; i < FIELD_COUNT; ++i) views[i] = values[i];
    return JournalRecord(RecordOrigin::Automatic, views, arena);
  };
  // Placed first, so that the arena already holds a run which the later records could share.
  const JournalRecord a = place(first);
  expect_values(a, first);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const JournalRecord b = place(c.values);
    expect_values(b, c.values);
    EXPECT_EQ(b, make(RecordOrigin::Automatic, c.values));
    if (c.shared) {
      // No case changes Source, so its text is equal in both records and the address alone tells
      // whether the common run is shared.
      EXPECT_EQ(b[Field::Source].data() == a[Field::Source].data(), *c.shared);
    }
    // Placing `b` must leave the bytes of `a` untouched, whether or not the two share a run.
    expect_values(a, first);
  }
}

}  // namespace
}  // namespace kelmora
