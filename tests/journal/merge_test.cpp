/*
 * Checks merge_fresh, which works freshly read records into a list of kept ones or refuses to.
 * Each case gives the kept list, the identities that must go, the fresh records and the decision
 * expected. The test runs the merge on copies, compares the decision and then, only after ReadOn,
 * the merged list as text. Order is part of the result: newest first.
 */
#include "journal/merge.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelmora {
namespace {

JournalRecord record(RecordOrigin origin, std::string_view id, std::string_view utc,
                     std::string_view notes = "") {
  JournalRecord r(origin);
  r.set(Field::RecordId, id);
  r.set(Field::TimestampUTC, utc);
  r.set(Field::Notes, notes);
  return r;
}

// "id notes" of each record, in list order.
std::vector<std::string> listed(const RecordList& list) {
  std::vector<std::string> out;
  for (const JournalRecord& r : list)
    out.push_back(std::string(r[Field::RecordId]) + " " + std::string(r[Field::Notes]));
  return out;
}

constexpr auto A = RecordOrigin::Automatic;
constexpr auto M = RecordOrigin::Manual;

TEST(MergeFresh, MergesAsTheWholeReadingWouldOrRefuses) {
  struct Case {
    const char* name;
    RecordList kept;  // in the journal's order
    std::vector<std::string_view> gone;
    // A second value of true marks a clock-bound row; where it is left out, the row is an ordinary
    // one.
    std::vector<FreshRecord> fresh;
    ReadOnDecision decision;
    std::vector<std::string> expected;  // when merged
  };
  // In the first case the later d row, dated 06-01, ties with a and is listed ahead of it, while
  // the 06-04 row of d leaves no trace. In the second, manual x replaces automatic x and moves to
  // its own time, 06-05, ahead of m at 06-02.
  const std::vector<Case> cases = {
      {"new rows take their places by time and identity; a later row of an identity wins",
       {record(A, "c", "2026-06-03T00:00:00Z"), record(A, "a", "2026-06-01T00:00:00Z")},
       {},
       {{record(A, "d", "2026-06-04T00:00:00Z", "1")},
        {record(A, "b", "2026-06-02T00:00:00Z")},
        {record(A, "d", "2026-06-01T00:00:00Z", "2")}},
       ReadOnDecision::ReadOn,
       {"c ", "b ", "d 2", "a "}},
      {"an automatic row never takes a manual row's place; a manual row takes an automatic one's",
       {record(M, "m", "2026-06-02T00:00:00Z", "manual"), record(A, "x", "2026-06-01T00:00:00Z", "auto")},
       {},
       {{record(A, "m", "2026-06-09T00:00:00Z", "late auto")},
        {record(M, "x", "2026-06-05T00:00:00Z", "manual over auto")}},
       ReadOnDecision::ReadOn,
       {"x manual over auto", "m manual"}},
      {"a clock-bound row read again leaves its old record",
       {record(A, "t1", "2026-06-02T00:00:00Z"), record(A, "a", "2026-06-01T00:00:00Z")},
       {"t1"},
       {{record(A, "t2", "2026-06-03T00:00:00Z"), true}},
       ReadOnDecision::ReadOn,
       {"t2 ", "a "}},
      {"a clock-bound record that is not among the kept ones",
       {record(A, "a", "2026-06-01T00:00:00Z")},
       {"t1"},
       {{record(A, "t2", "2026-06-03T00:00:00Z"), true}},
       ReadOnDecision::ClockBoundRecordMissing,
       {}},
      {"a clock-bound row with a kept record's identity",
       {record(A, "a", "2026-06-01T00:00:00Z")},
       {},
       {{record(A, "a", "2026-06-03T00:00:00Z"), true}},
       ReadOnDecision::ClockBoundIdentityShared,
       {}},
      {"a clock-bound row with a new row's identity",
       {record(A, "a", "2026-06-01T00:00:00Z")},
       {},
       {{record(A, "b", "2026-06-02T00:00:00Z")}, {record(M, "b", "2026-06-03T00:00:00Z"), true}},
       ReadOnDecision::ClockBoundIdentityShared,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The merged list comes back in the argument itself, and the cases are const, so the call gets
    // copies.
    RecordList kept = c.kept;
    std::vector<FreshRecord> fresh = c.fresh;
    const ReadOnDecision decision = merge_fresh(kept, c.gone, fresh);
    EXPECT_EQ(read_on_decision_name(decision), read_on_decision_name(c.decision));
    // After a refusal nothing is checked about the list, so the refusing cases leave expected
    // empty.
    if (decision == ReadOnDecision::ReadOn) {
      EXPECT_EQ(listed(kept), c.expected);
    }
  }
}

}  // namespace
}  // namespace kelmora
