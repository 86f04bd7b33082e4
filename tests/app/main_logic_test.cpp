// The main window's logic without a screen: filter choices, filters, stable sorting, selection of a
// row, the placeholder row, the texts of details, copy and status lines, and the live refresh's pacing.
#include <gtest/gtest.h>

#include <gmock/gmock.h>
#include <algorithm>
#include <optional>
#include <vector>

#include "app/main/failures_view.hpp"
#include "app/main/journal_view.hpp"
#include "app/main/live_refresh_pacer.hpp"
#include "app/main/main_texts.hpp"
#include "core/unicode.hpp"
#include "support/record_builder.hpp"

namespace kelmora::app {
namespace {

JournalRecord make(std::string_view id, std::string_view stamp, std::string_view program,
                   std::string_view file = "a.exe", RecordOrigin origin = RecordOrigin::Manual) {
  return testing::RecordBuilder(origin)
      .set(Field::RecordId, id)
      .stamped(stamp)
      .set(Field::Program, program)
      .set(Field::ArtifactName, file)
      .set(Field::CaptureMode, "Lokaler Wrapper")
      .set(Field::Status, "Valid");
}

std::vector<std::string> shown_ids(const JournalView& view) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < view.shown_count(); ++i)
    ids.emplace_back(view.shown_record(i)[Field::RecordId]);
  return ids;
}

// Newest first, as the synchronisation delivers them.
RecordList sample() {
  return {make("r1", "2026-08-03T10:00:00+02:00", "Zeta"), make("r2", "2026-08-02T09:00:00+02:00", "alpha"),
          make("r3", "2026-07-30T08:00:00+02:00", "Beta"), make("r4", "2026-07-01T08:00:00+02:00", "alpha"),
          make("r5", "2026-06-15T08:00:00+02:00", "Straße")};
}

TEST(MainChoices, MonthsNewestFirstAndProgramsByFoldedName) {
  RecordList records = sample();
  records.push_back(make("r6", "2026-05-01T00:00:00+02:00", ""));  // empty program is not a choice
  records.back().set(Field::Month, "");
  EXPECT_EQ(month_choices(records), (std::vector<std::string>{"Alle", "2026-08", "2026-07", "2026-06"}));
  EXPECT_EQ(program_choices(records), (std::vector<std::string>{"Alle", "alpha", "Beta", "Straße", "Zeta"}));
  EXPECT_EQ(month_choices({}), (std::vector<std::string>{"Alle"}));
}

TEST(MainFilter, MonthProgramAndFoldedSearch) {
  JournalView view;
  view.set_records(sample());
  const SortState newest;
  struct Case {
    FilterState filter;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {{"Alle", "Alle", ""}, {"r1", "r2", "r3", "r4", "r5"}},
      {{"2026-07", "Alle", ""}, {"r3", "r4"}},
      {{"Alle", "alpha", ""}, {"r2", "r4"}},
      {{"2026-07", "alpha", ""}, {"r4"}},
      {{"2026-06", "alpha", ""}, {}},
      {{"Alle", "Alle", "   "}, {"r1", "r2", "r3", "r4", "r5"}},  // blanks only: no search
      {{"Alle", "Alle", "lokaler wrapper"}, {"r1", "r2", "r3", "r4", "r5"}},
      {{"Alle", "Alle", " STRASSE "}, {"r5"}},   // full case folding, trimmed
      {{"Alle", "Alle", "zeta a.exe"}, {"r1"}},  // across neighbouring fields
      {{"Alle", "Alle", "2026-07-30t08"}, {"r3"}},
      {{"Alle", "Alle", "nothing"}, {}},
      {{"Alle", "Alpha", ""}, {}},  // the program choice is exact
  };
  for (const auto& c : cases) {
    view.apply(c.filter, newest);
    EXPECT_EQ(shown_ids(view), c.ids)
        << c.filter.month << " / " << c.filter.program << " / " << c.filter.search;
  }
}

// Large journals are folded on two threads, and each new list is folded into the room of the last;
// the search must find exactly what folding each record alone finds, at the seam between the halves,
// across both origins' key orders, and after the list grew, shrank to a few records (folded on one
// thread) and grew again.
TEST(MainFilter, SearchInALargeJournalMatchesEachRecordsOwnHaystack) {
  RecordList large;
  for (int i = 0; i < 301; ++i) {
    const std::string n = std::to_string(i);
    large.push_back(make("id-" + n, "2026-08-03T10:00:00+02:00", i % 3 ? "Straße " + n : "MÜLLER " + n,
                         "Tool-" + n + ".EXE", i % 2 ? RecordOrigin::Automatic : RecordOrigin::Manual));
  }
  RecordList other(large.begin() + 7, large.begin() + 247);
  std::reverse(other.begin(), other.end());
  // The same list again, built anew, and one that differs only in its last value.
  const RecordList large_again(large.begin(), large.end());
  RecordList last_changed = large;
  last_changed.back().set(Field::ArtifactName, "Neu.exe");
  JournalView view(JournalView::Thresholds{.fold_records = 100, .sort_keys = 100});
  const RecordList few = sample();
  for (const RecordList* records : std::vector<const RecordList*>{&large, &other, &large, &few, &large,
                                                                  &large_again, &last_changed, &large}) {
    view.set_records(*records);
    for (const std::string query : {"strasse 149", "müller 150", "tool-151.exe", "10:00:00+02:00 müller 30",
                                    "valid id-299", "ß", "zeta", "neu.exe"}) {
      std::vector<std::string> expected;
      const std::string folded = text::casefold(query);
      for (const JournalRecord& r : *records)
        if (search_haystack(r).find(folded) != std::string::npos) expected.emplace_back(r[Field::RecordId]);
      view.apply({"Alle", "Alle", query}, SortState{Field::RecordId, false});
      std::sort(expected.begin(), expected.end());
      std::vector<std::string> shown = shown_ids(view);
      std::sort(shown.begin(), shown.end());
      EXPECT_EQ(shown, expected) << records->size() << " records, " << query;
    }
  }
}

TEST(MainSort, HeadingClicksAndStableOrderInBothDirections) {
  SortState sort;
  EXPECT_EQ(sort.column, Field::TimestampLocal);
  EXPECT_TRUE(sort.reverse);
  sort.click(Field::Program);
  EXPECT_FALSE(sort.reverse);  // a new column starts ascending
  sort.click(Field::Program);
  EXPECT_TRUE(sort.reverse);
  sort.click(Field::TimestampLocal);
  EXPECT_TRUE(sort.reverse);  // the time stamp starts newest first
  sort.click(Field::TimestampLocal);
  EXPECT_FALSE(sort.reverse);

  JournalView view;
  view.set_records(sample());
  view.apply({}, {Field::Program, false});
  // alpha (r2, r4 keep journal order), Beta, Straße, Zeta: folded order ignores case.
  EXPECT_EQ(shown_ids(view), (std::vector<std::string>{"r2", "r4", "r3", "r5", "r1"}));
  view.apply({}, {Field::Program, true});
  EXPECT_EQ(shown_ids(view), (std::vector<std::string>{"r1", "r5", "r3", "r2", "r4"}));
  view.apply({}, {Field::TimestampLocal, false});
  EXPECT_EQ(shown_ids(view), (std::vector<std::string>{"r5", "r4", "r3", "r2", "r1"}));
  // Equal keys everywhere: journal order in both directions.
  view.apply({}, {Field::Status, false});
  EXPECT_EQ(shown_ids(view), (std::vector<std::string>{"r1", "r2", "r3", "r4", "r5"}));
  view.apply({}, {Field::Status, true});
  EXPECT_EQ(shown_ids(view), (std::vector<std::string>{"r1", "r2", "r3", "r4", "r5"}));
  // The filtered copy follows the display order.
  view.apply({"Alle", "alpha", ""}, {Field::TimestampLocal, false});
  const RecordList filtered = view.filtered();
  ASSERT_EQ(filtered.size(), 2u);
  EXPECT_EQ(filtered[0][Field::RecordId], "r4");
}

// The order a heading click gives, built the plain way: every record's value folded on its own and
// the indices stably sorted by it.
std::vector<std::string> plainly_sorted(const RecordList& records, Field column, bool reverse) {
  std::vector<std::size_t> idx(records.size());
  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  std::vector<std::string> keys;
  for (const JournalRecord& r : records) keys.push_back(text::casefold(r[column]));
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
    return reverse ? keys[a] > keys[b] : keys[a] < keys[b];
  });
  std::vector<std::string> ids;
  for (std::size_t i : idx) ids.emplace_back(records[i][Field::RecordId]);
  return ids;
}

// Large journals sort either every record or each distinct value once, on two threads: the order must
// be the plain stable one for many distinct values sharing long prefixes, for few values that differ
// only in case or spelling (Straße / STRASSE fold alike), for empty values, for a column whose values
// multiply only past the newest records, and in both directions.
TEST(MainSort, LargeJournalsSortLikeAPlainStableSortOfTheFoldedValues) {
  RecordList records;
  for (int i = 0; i < 3'001; ++i) {
    const int k = (i * 7919) % 3'001;                 // scattered, so the journal order is not the sorted one
    const std::string n = std::to_string(k % 1'500);  // each name twice, in one case or two
    const std::string program = i % 5 == 0   ? "Straße"
                                : i % 5 == 1 ? "STRASSE"
                                : i % 5 == 2 ? ""
                                : i % 5 == 3 ? "Ärger"
                                             : "ärger";
    records.push_back(make("id-" + std::to_string(i), "2026-08-03T10:00:00+02:00", program,
                           "C:\\Build\\Release\\Output\\Tool-" + n + (k % 3 ? ".EXE" : ".exe")));
    // One state among the newest records, then hundreds: the column is judged by the newest records.
    if (i >= 2'400)
      records.back().set(Field::Status, (k % 2 ? "State " : "STATE ") + std::to_string(k % 300));
  }
  JournalView view(JournalView::Thresholds{.fold_records = 100, .sort_keys = 100});
  view.set_records(records);
  for (const Field column : {Field::ArtifactName, Field::Program, Field::RecordId, Field::Status}) {
    for (const bool reverse : {false, true}) {
      view.apply({}, SortState{column, reverse});
      EXPECT_EQ(shown_ids(view), plainly_sorted(records, column, reverse))
          << static_cast<int>(column) << (reverse ? " descending" : " ascending");
    }
  }
}

// A refresh mostly brings the list held again, or it with a few new entries: on top, or in between for
// signings logged late. Either must leave the view as a new view given the same list would be: every
// sort order in both directions, searches that hit new and old records, the month and program filters,
// and the choices. New entries repeat old values in another case, repeat each other, stand next to
// records of equal values, bring new values and empty ones; a list that also lost a record, and one
// with more new entries than the view adds on its own, are derived anew. The same holds in two steps,
// as the window takes a refresh's list (prepare() on the work thread, take() on its own), with a filter
// run and a sort order computed in between.
TEST(MainView, NewEntriesAreDerivedAsForANewView) {
  const auto entry = [](int i, const std::string& program, const std::string& file) {
    const std::string day = std::to_string(10 + i % 18);
    return make("id-" + std::to_string(i),
                "2026-0" + std::to_string(1 + i % 9) + "-" + day + "T10:00:00+02:00", program, file,
                i % 2 ? RecordOrigin::Automatic : RecordOrigin::Manual);
  };
  // Large enough for the search texts to be folded and searched in two parts, as in a large journal.
  constexpr int HELD = 2'400;
  RecordList list;
  for (int i = 0; i < HELD; ++i)
    list.push_back(entry(i,
                         i % 4 == 0   ? "Straße"
                         : i % 4 == 1 ? "alpha"
                         : i % 4 == 2 ? ""
                                      : "Ärger",
                         "Tool-" + std::to_string(i % 700) + (i % 3 ? ".EXE" : ".exe")));
  const auto on_top = [&list](RecordList added) {
    added.insert(added.end(), list.begin(), list.end());
    list = std::move(added);
  };
  const std::vector<Field> columns = {Field::TimestampLocal, Field::Program, Field::ArtifactName,
                                      Field::RecordId,       Field::Status,  Field::Month};
  const JournalView::Thresholds two_threads{.fold_records = 100, .sort_keys = 100};  // `fresh` has one
  JournalView view(two_threads);
  JournalView split(two_threads);  // takes each list in two steps
  const auto check = [&](JournalView::Change expected, const char* step) {
    // The list let go of: the one held before, or the one given when the view keeps its own.
    const RecordList before = view.records();
    RecordList let_go;
    EXPECT_EQ(view.set_records(list, &let_go), expected) << step;
    EXPECT_EQ(let_go, expected == JournalView::Change::Kept ? list : before) << step;
    EXPECT_EQ(view.records(), list) << step;

    JournalView::Pending pending = split.prepare(list);
    EXPECT_EQ(pending.change(), expected) << step;
    EXPECT_EQ(pending.list(), list) << step;
    EXPECT_EQ(split.records(), before) << step << ": prepare() leaves the view as it is";
    split.apply({"Alle", "Alle", "tool-1"}, {Field::Status, false});
    EXPECT_EQ(split.take(pending), expected) << step;
    EXPECT_EQ(pending.let_go(), expected == JournalView::Change::Kept ? list : before) << step;
    EXPECT_EQ(split.records(), list) << step;

    JournalView fresh;
    fresh.set_records(list);
    for (const JournalView* taken : {&view, &split}) {
      EXPECT_EQ(taken->months(), month_choices(list)) << step;
      EXPECT_EQ(taken->programs(), program_choices(list)) << step;
    }
    for (const Field column : columns) {
      for (const bool reverse : {false, true}) {
        for (const FilterState& filter :
             {FilterState{}, FilterState{"Alle", "Alle", "straße"}, FilterState{"Alle", "Alle", "TOOL-70"},
              FilterState{"2026-03", "alpha", ""}, FilterState{"Alle", "ALPHA", ""}}) {
          view.apply(filter, {column, reverse});
          split.apply(filter, {column, reverse});
          fresh.apply(filter, {column, reverse});
          EXPECT_EQ(shown_ids(view), shown_ids(fresh))
              << step << ", column " << static_cast<int>(column) << (reverse ? " descending " : " ascending ")
              << filter.program << " " << filter.search;
          EXPECT_EQ(shown_ids(split), shown_ids(fresh))
              << step << " in two steps, column " << static_cast<int>(column)
              << (reverse ? " descending " : " ascending ") << filter.program << " " << filter.search;
        }
      }
    }
  };
  check(JournalView::Change::Replaced, "first list");
  check(JournalView::Change::Kept, "the same list");
  on_top({entry(HELD, "STRASSE", "tool-5.exe")});
  check(JournalView::Change::Added, "one on top");
  on_top({entry(HELD + 1, "Neu", "Tool-9999.exe"), entry(HELD + 2, "alpha", ""),
          entry(HELD + 3, "ALPHA", "Tool-5.EXE"), entry(HELD + 4, "", "Tool-0.exe"),
          entry(HELD + 5, "Neu", "Tool-9999.exe")});
  check(JournalView::Change::Added, "five on top");
  on_top({entry(HELD + 6, "Zeta", "A.exe")});
  check(JournalView::Change::Added, "one more on top");
  list.insert(list.begin() + HELD / 2, entry(HELD + 7, "Mitte", "Mitte.exe"));
  check(JournalView::Change::Added, "one in between");
  // Late ones in between, next to records of equal values, with another on top.
  list.insert(list.begin() + 3, entry(HELD + 8, "alpha", "Tool-5.EXE"));
  list.insert(list.begin() + HELD / 3, entry(HELD + 9, "STRASSE", "Tool-5.exe"));
  list.insert(list.end() - 1, entry(HELD + 10, "", "tool-0.exe"));
  list.insert(list.begin(), entry(HELD + 11, "Mitte", ""));
  check(JournalView::Change::Added, "four in between and on top");
  list.erase(list.begin() + 100);
  list.insert(list.begin(), entry(HELD + 12, "Weg", "Weg.exe"));
  check(JournalView::Change::Replaced, "one added, one gone");
  RecordList many;
  for (int i = 0; i < HELD / 6; ++i)
    many.push_back(entry(2 * HELD + i, "Viele", "Viele-" + std::to_string(i) + ".exe"));
  on_top(std::move(many));
  check(JournalView::Change::Replaced, "more on top than the view adds");
}

// Typing lengthens the search text or takes characters back, and a text that contains an earlier
// one looks only at that one's rows. Every filter run must show what a view that never searched
// before shows for the same list, filters and order: while typing on and back, on another branch of
// typing, with texts that fold alike (ß / SS, Ä / ä) and blanks at the ends, with the month, program
// or order changed in between, and after refreshes in between that keep the list, add records on top
// or in between, or replace it, taken at once or in two steps as the window takes them.
TEST(MainFilter, SearchesThatNarrowEarlierOnesShowWhatAFullSearchShows) {
  const auto entry = [](int i) {
    const std::string n = std::to_string(i % 400);
    return make("id-" + std::to_string(i),
                "2026-0" + std::to_string(1 + i % 4) + "-1" + std::to_string(i % 10) + "T10:00:00+02:00",
                i % 5 == 0   ? "Straße"
                : i % 5 == 1 ? "STRASSE"
                : i % 5 == 2 ? "alpha"
                : i % 5 == 3 ? "Ärger"
                             : "",
                i % 2 ? "Tool-" + n + ".EXE" : "setup-" + n + ".msi",
                i % 3 ? RecordOrigin::Automatic : RecordOrigin::Manual);
  };
  RecordList initial;
  for (int i = 0; i < 600; ++i) initial.push_back(entry(i));
  enum class Refresh { None, Same, OnTop, InBetween, OneGone };
  struct Step {
    std::string search;
    std::string month = "Alle";
    std::string program = "Alle";
    SortState sort = {};
    Refresh refresh = Refresh::None;
  };
  const SortState by_program{Field::Program, false};
  const std::vector<std::pair<const char*, std::vector<Step>>> sequences = {
      {"typed on and taken back",
       {{"t"},
        {"to"},
        {"too"},
        {"tool"},
        {"tool-"},
        {"tool-1"},
        {"tool-12"},
        {"tool-12."},
        {"tool-12"},
        {"tool-1"},
        {"tool"},
        {""},
        {"tool-1"},
        {"tool-13"}}},
      {"another branch",
       {{"setup-1"},
        {"setup-13"},
        {"setup-139"},
        {"setup-13"},
        {"setup-14"},
        {"setup-149"},
        {"tool-149"},
        {"149"},
        {"setup-149.msi"}}},
      {"folding and blanks",
       {{"ä"},
        {"är"},
        {"ärger"},
        {"ÄRGER "},
        {" ärger t"},
        {"stra"},
        {"straß"},
        {"straße"},
        {"STRASSE"},
        {"strasse tool-3"},
        {"STRASSE TOOL-3"}}},
      {"month and program in between",
       {{"tool-1", "2026-03"},
        {"tool-13", "2026-03"},
        {"tool-13"},
        {"tool-13", "Alle", "alpha"},
        {"tool-133", "Alle", "alpha"},
        {"tool-133"},
        {"tool-13", "2026-02"}}},
      {"order in between",
       {{"setup-2", "Alle", "Alle", by_program},
        {"setup-22", "Alle", "Alle", by_program},
        {"setup-22", "Alle", "Alle", {Field::Program, true}},
        {"setup-223", "Alle", "Alle", {Field::Program, true}},
        {"setup-22"},
        {"setup-223"}}},
      {"refreshes in between",
       {{"tool-1"},
        {"tool-12", "Alle", "Alle", {}, Refresh::Same},
        {"tool-1"},
        {"tool-12", "Alle", "Alle", {}, Refresh::OnTop},
        {"tool-1"},
        {"tool-12", "Alle", "Alle", {}, Refresh::InBetween},
        {"tool-123"},
        {"tool-12", "Alle", "Alle", by_program, Refresh::OnTop},
        {"tool-1", "Alle", "Alle", by_program, Refresh::OneGone},
        {"tool-12", "Alle", "Alle", by_program},
        {"tool-1", "Alle", "Alle", by_program, Refresh::InBetween},
        {"tool-12", "Alle", "Alle", by_program}}},
  };
  for (const std::size_t fold : {std::size_t{100}, std::size_t{100'000}}) {  // two parts, and one
    const JournalView::Thresholds thresholds{.fold_records = fold, .sort_keys = 100, .filter_rows = 50};
    for (const auto& [name, steps] : sequences) {
      RecordList list = initial;
      int next = static_cast<int>(list.size());
      JournalView view(thresholds);
      JournalView split(thresholds);  // takes each list in two steps
      view.set_records(list);
      split.set_records(list);
      for (std::size_t k = 0; k < steps.size(); ++k) {
        const Step& step = steps[k];
        if (step.refresh != Refresh::None) {
          if (step.refresh == Refresh::OnTop) list.insert(list.begin(), entry(next++));
          if (step.refresh == Refresh::InBetween) list.insert(list.begin() + 250, entry(next++));
          if (step.refresh == Refresh::OneGone) list.erase(list.begin() + 100);
          view.set_records(list);
          JournalView::Pending pending = split.prepare(list);
          split.take(pending);
        }
        const FilterState filter{step.month, step.program, step.search};
        JournalView full;
        full.set_records(list);
        full.apply(filter, step.sort);
        view.apply(filter, step.sort);
        split.apply(filter, step.sort);
        EXPECT_EQ(shown_ids(view), shown_ids(full)) << name << ", step " << k << " \"" << step.search << "\"";
        EXPECT_EQ(shown_ids(split), shown_ids(full))
            << name << " in two steps, step " << k << " \"" << step.search << "\"";
      }
    }
  }
}

TEST(MainSelection, RowsThatLookAlikeResolveToTheFirstShown) {
  JournalView view;
  RecordList records = {make("x1", "2026-08-02T14:05:09+02:00", "P", "same.exe"),
                        make("x2", "2026-08-02T14:05:09+01:00", "P", "same.exe"),  // same displayed stamp
                        make("x3", "2026-08-02T14:05:08+02:00", "P", "same.exe")};
  view.set_records(records);
  view.apply({}, {});
  EXPECT_EQ(view.record_for_row(0), 0u);
  EXPECT_EQ(view.record_for_row(1), 0u);
  EXPECT_EQ(view.record_for_row(2), 2u);
  EXPECT_EQ(view.record_for_row(3), std::nullopt);
}

TEST(MainTexts, DisplayTimestampAndRows) {
  EXPECT_EQ(display_timestamp("2026-08-02T14:05:09+02:00"), "2026-08-02 14:05:09");
  EXPECT_EQ(display_timestamp("kurz"), "kurz");
  EXPECT_EQ(display_timestamp("ÄÄÄÄÄÄÄÄÄÄTÄÄÄÄÄÄÄÄÄÄ"), "ÄÄÄÄÄÄÄÄÄÄ ÄÄÄÄÄÄÄÄ");  // characters, not bytes
  const auto row = row_values(make("r", "2026-08-02T14:05:09+02:00", "Prog", "f.exe"));
  EXPECT_EQ(row[0], "2026-08-02 14:05:09");
  EXPECT_EQ(row[1], "Prog");
  EXPECT_EQ(row[2], "f.exe");
  EXPECT_EQ(row[3], "Lokaler Wrapper");
  EXPECT_EQ(row[4], "Valid");
  EXPECT_EQ(row[6], "");
}

TEST(MainTexts, PlaceholderRowFollowsTheCaptureStatus) {
  EXPECT_EQ(
      placeholder_row(false, ""),
      (std::array<std::string, 7>{"", "Kein Wrapper verwendet", std::string(EMPTY_DATA_DE), "Wrapper fehlt",
                                  "Hinweis", "Lokale Erfassung", "Wrapper einrichten"}));
  EXPECT_EQ(placeholder_row(true, "Wrapper bereit."),
            (std::array<std::string, 7>{"", "Wrapper erkannt", "Wrapper bereit.", "Lokaler Wrapper",
                                        "Hinweis", "Lokale Erfassung", "Noch keine Daten"}));
}

TEST(MainTexts, StatusCoverageAndDetails) {
  EXPECT_EQ(shown_status(0, 5), "0 von 5 Einträgen angezeigt");
  EXPECT_EQ(refreshed_status(3, "/w/kelmora.csv"), "Aktualisiert · 3 Einträge · /w/kelmora.csv");
  EXPECT_EQ(copied_status(1), "1 Eintrag/Einträge kopiert");
  EXPECT_EQ(coverage_line("A.", "B."), "A.  B.");
  EXPECT_EQ(status_line("Bereit", false), "Bereit");
  EXPECT_EQ(status_line("Bereit", true),
            "Bereit · Signierordner nicht erreichbar – automatische Aktualisierung ruht");
  EXPECT_EQ(error_text("Das Kelmora konnte nicht aktualisiert werden:", "kaputt"),
            "Das Kelmora konnte nicht aktualisiert werden:\n\nkaputt");
  JournalRecord r = make("id1", "2026-08-02T14:05:09+02:00", "Prog");
  EXPECT_EQ(details_text(r),
            "RecordId: id1\nTimestampLocal: 2026-08-02T14:05:09+02:00\nMonth: 2026-08\nProgram: Prog\n"
            "ArtifactName: a.exe\nCaptureMode: Lokaler Wrapper\nStatus: Valid");
}

TEST(MainTexts, CopyTextUsesTheFirstRecordsKeyOrder) {
  EXPECT_EQ(copy_text({}), "");
  JournalRecord automatic =
      make("auto", "2026-08-02T14:05:09+02:00", "P\u00e4", "f.exe", RecordOrigin::Automatic);
  JournalRecord manual = make("man", "2026-08-01T14:05:09+02:00", "Q");
  const std::string text = copy_text({automatic, manual});
  const auto first_line = text.substr(0, text.find('\n'));
  EXPECT_EQ(first_line.substr(0, 15), "TimestampLocal\t");
  EXPECT_EQ(first_line.substr(first_line.size() - 9), "\tRecordId");  // automatic records list it last
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.substr(text.rfind('\n') + 1, 26), "2026-08-01T14:05:09+02:00\t");
  EXPECT_EQ(text.substr(text.size() - 4), "\tman");
  const std::string manual_first = copy_text({manual});
  EXPECT_EQ(manual_first.substr(0, 9), "RecordId\t");
}

// ---- live refresh pacing ----------------------------------------------------------------------

constexpr LiveRefreshTiming PACE{.quiet_ms = 1000, .max_wait_ms = 5000, .min_gap_ms = 2000};

TEST(LiveRefreshPacer, DebounceMaximumWaitAndRateLimit) {
  const struct {
    const char* name;
    std::optional<LiveRefreshPacer::Millis> refresh_ended;  // a refresh started and ended then
    std::vector<LiveRefreshPacer::Millis> changes;
    std::optional<LiveRefreshPacer::Millis> due;
  } cases[] = {
      {"nothing changed", std::nullopt, {}, std::nullopt},
      {"one change", std::nullopt, {100}, 1100},
      {"a burst: after its last change", std::nullopt, {100, 400, 700}, 1700},
      {"a storm: the maximum wait", std::nullopt, {100, 900, 1700, 2500, 3300, 4100, 4900, 5700}, 5100},
      {"soon after a refresh: the gap", 1000, {1200}, 3000},
      {"long after a refresh: the debounce", 1000, {9000}, 10000},
      {"a change before a refresh is covered by it", 1000, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveRefreshPacer pacer(PACE);
    if (c.refresh_ended) {
      pacer.changed(*c.refresh_ended - 10);
      pacer.refresh_started(*c.refresh_ended - 5);
      pacer.refresh_finished(*c.refresh_ended);
    }
    for (const auto t : c.changes) pacer.changed(t);
    EXPECT_EQ(pacer.due(), c.due);
    if (!c.due) continue;
    EXPECT_FALSE(pacer.take_due(*c.due - 1));
    EXPECT_TRUE(pacer.take_due(*c.due));
    EXPECT_FALSE(pacer.pending());
    EXPECT_FALSE(pacer.take_due(*c.due + 100000));  // taken: nothing is due twice
  }
}

// A log appended to every 100 ms for 20 s, each refresh taking `duration`: refreshes come at the
// maximum wait and never closer than the gap, and the last change gets one after the storm.
TEST(LiveRefreshPacer, AStormIsReadAtTheMaximumWaitAndNoMoreOftenThanTheGapAllows) {
  const struct {
    LiveRefreshPacer::Millis duration;
    std::vector<LiveRefreshPacer::Millis> starts;
  } cases[] = {
      {0, {5000, 10100, 15200, 20300}},
      // Changes while a refresh runs are pending after it; the maximum wait then counts from its end.
      {3000, {5000, 13000, 20900}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.duration);
    LiveRefreshPacer pacer(PACE);
    std::vector<LiveRefreshPacer::Millis> starts;
    bool running = false;
    for (LiveRefreshPacer::Millis now = 0; now <= 40000; now += 100) {
      if (running && now >= starts.back() + c.duration) {
        pacer.refresh_finished(starts.back() + c.duration);
        running = false;
      }
      if (now < 20000) pacer.changed(now);
      if (pacer.take_due(now)) {
        starts.push_back(now);
        pacer.refresh_started(now);
        running = true;
        if (c.duration == 0) {
          pacer.refresh_finished(now);
          running = false;
        }
      }
    }
    EXPECT_EQ(starts, c.starts);
  }
}

TEST(LiveRefreshPacer, AChangeWhileARefreshRunsGetsARefreshOfItsOwn) {
  LiveRefreshPacer pacer(PACE);
  pacer.changed(0);
  pacer.refresh_started(500);  // one the user asked for: it reads the change of 0
  EXPECT_FALSE(pacer.pending());
  pacer.changed(600);
  EXPECT_TRUE(pacer.refreshing());
  EXPECT_EQ(pacer.due(), std::nullopt);  // never a second refresh inside the first
  EXPECT_FALSE(pacer.take_due(100000));
  pacer.refresh_finished(700);
  EXPECT_TRUE(pacer.pending());
  EXPECT_EQ(pacer.due(), 2700);  // the gap after the refresh
  EXPECT_TRUE(pacer.take_due(2700));

  // Without a change during it, a refresh leaves nothing pending.
  pacer.refresh_started(2700);
  pacer.refresh_finished(2800);
  EXPECT_FALSE(pacer.pending());
  EXPECT_EQ(pacer.due(), std::nullopt);
}

}  // namespace
}  // namespace kelmora::app

// ---- the window "Fehlschläge" ----------------------------------------------------------------

namespace kelmora::app {
namespace {

FailureRecord failure(std::string stamp, std::string program, std::string message,
                      std::string error_code = "") {
  FailureRecord f;
  f.timestamp_local = std::move(stamp);
  f.month = f.timestamp_local.substr(0, 7);
  f.program = std::move(program);
  f.artifact_name = "app.exe";
  f.artifact_path = "C:\\out\\app.exe";
  f.phase = "sign";
  f.exit_code = "1";
  f.error_code = std::move(error_code);
  f.message = std::move(message);
  f.cause = &classify_failure(f.phase, f.exit_code, f.error_code, f.message);
  return f;
}

FailureList failure_sample() {
  return {failure("2026-08-03T10:00:00+02:00", "Zeta",
                  "SignTool Error: No certificates were found that met all "
                  "the given criteria."),
          failure("2026-08-02T09:00:00+02:00", "alpha", "being used by another process", "0x80070020"),
          failure("2026-07-30T08:00:00+02:00", "Straße", "Status: 403 (Forbidden)")};
}

std::vector<std::size_t> filtered(const FailureList& failures, std::string month, std::string program,
                                  std::string search) {
  FilterState filter;
  filter.month = std::move(month);
  filter.program = std::move(program);
  filter.search = std::move(search);
  return filter_failures(failures, failure_haystacks(failures), filter);
}

TEST(FailuresView, FiltersLikeTheMainTable) {
  const FailureList failures = failure_sample();
  EXPECT_EQ(failure_month_choices(failures), (std::vector<std::string>{"Alle", "2026-08", "2026-07"}));
  EXPECT_EQ(failure_program_choices(failures), (std::vector<std::string>{"Alle", "alpha", "Straße", "Zeta"}));
  const std::vector<std::size_t> all = {0, 1, 2};
  EXPECT_EQ(filtered(failures, "Alle", "Alle", "  "), all);
  EXPECT_EQ(filtered(failures, "2026-08", "Alle", ""), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(filtered(failures, "Alle", "alpha", ""), (std::vector<std::size_t>{1}));
  EXPECT_EQ(filtered(failures, "2026-07", "alpha", ""), (std::vector<std::size_t>{}));
  // The search reaches the message, the cause's title and key, and folds case fully.
  EXPECT_EQ(filtered(failures, "Alle", "Alle", "FORBIDDEN"), (std::vector<std::size_t>{2}));
  EXPECT_EQ(filtered(failures, "Alle", "Alle", "datei in benutzung"), (std::vector<std::size_t>{1}));
  EXPECT_EQ(filtered(failures, "Alle", "Alle", "dlib-not-loaded"), (std::vector<std::size_t>{0}));
  EXPECT_EQ(filtered(failures, "Alle", "Alle", "STRASSE"), (std::vector<std::size_t>{2}));
  EXPECT_EQ(failures_status(2, 3), "2 von 3 Fehlschlägen angezeigt");
  EXPECT_EQ(failures_status(0, 0), "Keine Fehlschläge protokolliert.");
}

TEST(FailuresView, AnAttemptIsKnownAgainByItsKey) {
  FailureRecord a = failure("2026-08-02T09:00:00+02:00", "alpha", "being used by another process");
  a.operation_id = "op-1";
  a.timestamp_utc = "2026-08-02T07:00:00Z";
  FailureRecord again = a;
  again.message = "another message";  // not part of the key
  again.cause = &failure_cause("unknown");
  EXPECT_TRUE(same_attempt(a, again));
  const auto differs = [&](auto change) {
    FailureRecord b = a;
    change(b);
    return !same_attempt(a, b);
  };
  EXPECT_TRUE(differs([](FailureRecord& b) { b.operation_id = "op-2"; }));
  EXPECT_TRUE(differs([](FailureRecord& b) { b.artifact_path = "C:\\out\\other.exe"; }));
  EXPECT_TRUE(differs([](FailureRecord& b) { b.phase = "timestamp"; }));
  EXPECT_TRUE(differs([](FailureRecord& b) { b.timestamp_utc = "2026-08-02T07:00:01Z"; }));
  // A hand-written log without OperationId, path and UTC time still tells its files apart.
  EXPECT_TRUE(differs([](FailureRecord& b) { b.artifact_name = "b.exe"; }));
}

TEST(FailuresView, RowExplanationAndCopyText) {
  const FailureList failures = failure_sample();
  EXPECT_EQ(failure_row(failures[1]),
            (std::array<std::string, 6>{"2026-08-02 09:00:00", "alpha", "app.exe", "Signieren", "0x80070020",
                                        "Datei in Benutzung"}));
  FailureRecord f = failures[2];
  f.machine = "BUILD-01";
  f.correlation_id = "BUILD-01/op";
  const FailureCause& denied = failure_cause("access-denied");
  EXPECT_EQ(failure_explanation_text(f), "Ursache: Zugriff verweigert (403) (access-denied)\n" +
                                             std::string(denied.explanation_de) +
                                             "\nWas tun: " + std::string(denied.remedy_de) +
                                             "\n\nMeldung: Status: 403 (Forbidden)\nDatei: C:\\out\\app.exe"
                                             "\nPhase: Signieren\nExitcode: 1\nRechner: BUILD-01"
                                             "\nCorrelation-ID: BUILD-01/op");

  f.message = "line one\nline\ttwo";
  const std::string copy = failures_copy_text({&failures[1], &f});
  const auto lines = text::split_lines(copy);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(
      lines[0],
      "TimestampLocal\tTimestampUTC\tProgram\tArtifactName\tArtifactPath\tPhase\tExitCode\tErrorCode\tMessage"
      "\tEndpoint\tCodeSigningAccountName\tCertificateProfileName\tCorrelationId\tMachine\tOperationId"
      "\tFileSha256\tCause\tExplanation");
  EXPECT_THAT(lines[2],
              ::testing::StartsWith("2026-07-30T08:00:00+02:00\t\tStraße\tapp.exe\tC:\\out\\app.exe\tsign"
                                    "\t1\t\tline one line two\t"));
  EXPECT_THAT(lines[2], ::testing::EndsWith("\taccess-denied\t" + cause_explanation(denied, "de")));
  EXPECT_EQ(failures_copy_text({}), "");
  EXPECT_EQ(failures_copied_status(1), "1 Fehlschlag kopiert");
  EXPECT_EQ(failures_copied_status(2), "2 Fehlschläge kopiert");
}

}  // namespace
}  // namespace kelmora::app
