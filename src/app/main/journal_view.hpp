#pragma once
// The main window's view of the journal without any widget: filter choices, the month / program /
// search filter, the stable sort by a column and the rows the table shows. The folded search texts,
// the sort orders and the filter choices are derived once per record list, so that a keystroke in the
// search field only scans and never folds or sorts. A refresh mostly brings the same list again or the
// same list with a few new entries, on top (the list is newest first) or, for signings logged late, in
// between: the first keeps everything derived, the second folds and places only the new records.
// Typing a search mostly lengthens the text searched, or takes back what was just typed: the rows of
// the last searches (with the same month, program and order) are kept, so that a search text that
// contains one of them filters only that one's rows, and a text searched a moment ago costs nothing.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "journal/record.hpp"

namespace kelmora::app {

// The choice that switches a filter off.
inline constexpr std::string_view ALL_CHOICE = "Alle";

struct FilterState {
  std::string month{ALL_CHOICE};
  std::string program{ALL_CHOICE};
  std::string search;
};

struct SortState {
  Field column = Field::TimestampLocal;
  bool reverse = true;
  // Clicking a heading: the same column flips the direction; another column starts ascending, except
  // the time stamp, which starts newest first.
  void click(Field clicked);
};

// Month choices: "Alle", then the distinct non-empty months, newest first.
std::vector<std::string> month_choices(const RecordList& records);
// Program choices: "Alle", then the distinct non-empty programs in case-folded order.
std::vector<std::string> program_choices(const RecordList& records);

// The haystack of the free-text search: every value in the record's own order, joined by single
// spaces, fully case-folded.
std::string search_haystack(const JournalRecord& record);

class JournalView {
 public:
  // Sizes from which the view splits its work over two threads (tasks::worth_splitting): the records
  // folded for the search in two parts, the sort keys of a heading sorted in two halves, and the rows
  // a filter run looks at (the rows in order, or the rows of an earlier search it narrows) in two
  // halves. What the view shows is the same with any of them; tests set them small.
  struct Thresholds {
    std::size_t fold_records = 20000;
    std::size_t sort_keys = 20000;
    std::size_t filter_rows = 20000;
  };
  JournalView() = default;
  explicit JournalView(Thresholds thresholds) : thresholds_(thresholds) {}

  // How set_records() took a new list.
  enum class Change {
    Kept,     // equal to the list held: everything derived stays
    Added,    // the list held with a few records added anywhere: only those were derived
    Replaced  // anything else: everything is derived anew
  };
  // Replaces the record list (the result of one refresh). Everything derived comes out as for a new
  // view given the same list; the shown rows are empty until the next apply(), except when Kept. The
  // list the view lets go of (the one it held, or `records` when Kept) goes to `let_go` when given,
  // so that its memory can serve again (RecordPool::give_back); otherwise it is destroyed.
  Change set_records(RecordList records, RecordList* let_go = nullptr);
  const RecordList& records() const { return records_; }

  // set_records() in two steps, for a list that arrives on another thread than the one that shows the
  // view: prepare() does the costly part, which only reads the view (comparing the lists, folding the
  // added records, deriving a list that replaces the held one whole in a view of its own), take() the
  // rest. prepare() reads nothing that apply() writes, so apply() may run meanwhile; the list held must
  // not change between the two (no set_records() or take() in between). After take(), the Pending holds
  // what the view let go of, to be destroyed or recycled where that costs no one.
  // A list derived whole is filtered there for `filter` and `sort` as well, so that an apply() with
  // them after take() costs nothing (and one with others no more than usual).
  class Pending;
  struct Showing {
    FilterState filter;
    SortState sort;
  };
  Pending prepare(RecordList records, std::optional<Showing> showing = std::nullopt) const;
  Change take(Pending& pending);

  // month_choices() and program_choices() of records().
  const std::vector<std::string>& months() const { return months_; }
  const std::vector<std::string>& programs() const { return programs_; }

  // Rebuilds the filtered list: records of the chosen month and program whose haystack contains the
  // trimmed, case-folded search text, stably sorted by the case-folded value of the sort column.
  // With the month, program and order of the run before, a search text that contains the text of one
  // of the last runs looks only at that run's rows (the records that contain the longer text are
  // among those that contain the shorter one); the same text again takes that run's rows as they are.
  // The rows are the same as without them.
  void apply(const FilterState& filter, const SortState& sort);

  // Indices into records() of the rows shown, in display order.
  const std::vector<std::uint32_t>& shown() const { return *shown_; }
  std::size_t shown_count() const { return shown_->size(); }
  const JournalRecord& shown_record(std::size_t row) const { return records_[(*shown_)[row]]; }
  // A copy of the filtered records in display order (what the exports write).
  RecordList filtered() const;

  // The record a selected row stands for: the first shown record whose displayed time stamp, program
  // and file name equal those of the row. Records that agree in these three values cannot be told
  // apart, so the first one in display order is returned.
  std::optional<std::size_t> record_for_row(std::size_t row) const;

  // The haystacks of a run of records, one after the other, each followed by a NUL byte: haystack i
  // of the run starts at starts[i], and starts ends with the text's size. One contiguous text lets a
  // search run as a single memmem scan. A new record list is folded into the parts of the last one, so
  // a refresh reuses memory it already has instead of touching fresh pages. Records added to the list
  // since it was last folded whole have a part of their own.
  struct HaystackPart {
    std::size_t first = 0;  // the run's first record
    std::string text;
    std::vector<std::size_t> starts;
  };

  class Pending {
   public:
    Change change() const { return change_; }
    // Before take(): the new list. After take(): the list the view let go of.
    const RecordList& list() const { return whole_ && !taken_ ? whole_->records_ : records_; }
    RecordList& let_go() { return records_; }

   private:
    friend class JournalView;
    Change change_ = Change::Replaced;
    bool taken_ = false;
    RecordList records_;
    // Added: where each held record stands in the new list, the new records' places, and what the view
    // will hold for them.
    std::vector<std::uint32_t> moved_, fresh_, folded_places_, added_places_, haystack_of_;
    HaystackPart added_;
    std::vector<std::string> months_, programs_;
    // Replaced: the new list derived whole; after take(), what the view held.
    std::unique_ptr<JournalView> whole_;
  };

 private:
  const std::vector<std::uint32_t>& order_for(const SortState& sort);
  void derive_all();
  // How `records` relate to the list held: Kept, Added (with prepare_addition() done) or Replaced
  // (nothing derived yet).
  Pending compare(RecordList records) const;
  // For a new list that holds the records of the list held at the places `moved` (ascending) and new
  // ones between them: folds the new ones and works out the choices and the places of what is folded.
  void prepare_addition(Pending& pending) const;
  // Takes such a list: places the new records into every sort order computed so far.
  void add(Pending& pending);

  // Marks the records whose haystack contains `query` (non-empty, folded).
  void mark_matches(std::string_view query, std::vector<std::uint8_t>& hit) const;
  // The haystack of records()[record], without its NUL.
  std::string_view haystack(std::uint32_t record) const;
  // The rows of `order` that pass the filters (`query` folded, empty for none).
  std::vector<std::uint32_t> filter_rows(const std::vector<std::uint32_t>& order, const FilterState& filter,
                                         std::string_view query) const;
  // The rows among `rows` whose haystack contains `query`, in their order.
  std::vector<std::uint32_t> narrow_rows(const std::vector<std::uint32_t>& rows,
                                         std::string_view query) const;
  // Forgets the rows of earlier filter runs (the list or what they were run with changed).
  void forget_searches();

  Thresholds thresholds_;
  RecordList records_;
  // The haystacks in one part, or two when two threads fold them (a part per thread).
  std::array<HaystackPart, 2> parts_;
  std::size_t part_count_ = 0;
  // Where the records folded whole into parts_ stand in records() now, by their place in that fold;
  // empty while nothing was added since.
  std::vector<std::uint32_t> folded_places_;
  // The haystacks of the records added since the whole fold, which stand at added_places_ (ascending).
  HaystackPart added_;
  std::vector<std::uint32_t> added_places_;
  // While records are added apart: for each record, its haystack's number, counting the whole fold's
  // records in fold order and then those of added_. Empty otherwise (record i is number i).
  std::vector<std::uint32_t> haystack_of_;
  // Per column: a number for each record's folded value, equal for equal values and different for
  // different ones; computed with the column's ascending order on first use.
  // (Sized from the start: a view that holds no list yet can be applied, while a refresh reads the first.)
  std::vector<std::vector<std::uint32_t>> ranks_ = std::vector<std::vector<std::uint32_t>>(FIELD_COUNT);
  // Per column: a number no record of the column has yet, for a new value among added records.
  std::vector<std::uint32_t> next_rank_ = std::vector<std::uint32_t>(FIELD_COUNT);
  // Per column and direction: record indices in sorted order; computed on first use.
  std::vector<std::vector<std::uint32_t>> orders_ = std::vector<std::vector<std::uint32_t>>(FIELD_COUNT * 2);
  using Rows = std::shared_ptr<const std::vector<std::uint32_t>>;
  Rows shown_ = std::make_shared<const std::vector<std::uint32_t>>();
  // The last filter runs with the month, program and order below, each a search text (folded) and its
  // rows; each text is contained in the texts of the runs after it.
  struct Searched {
    std::string query;
    Rows rows;
  };
  std::vector<Searched> searched_;
  std::string searched_month_, searched_program_;
  SortState searched_sort_;
  std::vector<std::string> months_{std::string(ALL_CHOICE)};
  std::vector<std::string> programs_{std::string(ALL_CHOICE)};
};

}  // namespace kelmora::app
