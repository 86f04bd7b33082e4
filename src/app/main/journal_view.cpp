#include "app/main/journal_view.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <unordered_set>

#include "app/main/main_texts.hpp"
#include "core/bulk_memory.hpp"
#include "core/packed_prefix.hpp"
#include "core/tasks.hpp"
#include "core/unicode.hpp"
#include "journal/prefetch.hpp"
#include "platform/platform.hpp"

namespace kelmora::app {

void SortState::click(Field clicked) {
  if (clicked == column) {
    reverse = !reverse;
  } else {
    column = clicked;
    reverse = clicked == Field::TimestampLocal;
  }
}

namespace {

// The distinct non-empty values of a field, in the order of `Compare` (which must compare views with
// strings). Records come newest first, so equal values mostly follow each other: such a value costs one
// comparison, and any other one a lookup that builds no string.
template <typename Compare>
std::set<std::string, Compare> distinct_values(const RecordList& records, Field field) {
  std::set<std::string, Compare> values;
  std::optional<std::string_view> previous;
  for (const auto& r : records) {
    const std::string_view value = r[field];
    if (value.empty() || value == previous) continue;
    previous = value;
    if (values.find(value) == values.end()) values.emplace(value);
  }
  return values;
}

}  // namespace

std::vector<std::string> month_choices(const RecordList& records) {
  // Byte order of UTF-8 is code-point order.
  const auto months = distinct_values<std::greater<>>(records, Field::Month);
  std::vector<std::string> out{std::string(ALL_CHOICE)};
  out.insert(out.end(), months.begin(), months.end());
  return out;
}

std::vector<std::string> program_choices(const RecordList& records) {
  const auto distinct = distinct_values<std::less<>>(records, Field::Program);
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(distinct.size());
  for (const auto& p : distinct) keyed.emplace_back(text::casefold(p), p);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out{std::string(ALL_CHOICE)};
  for (auto& [key, name] : keyed) out.push_back(std::move(name));
  return out;
}

std::string search_haystack(const JournalRecord& record) {
  std::string joined;
  bool first = true;
  record.for_each([&](std::string_view, std::string_view value) {
    if (!first) joined.push_back(' ');
    first = false;
    joined += value;
  });
  return text::casefold(joined);
}

namespace {

// Appends the folded value. ASCII text (the usual case) is lowered straight into place, in a loop the
// compiler turns into vector instructions; any other text goes through full case folding.
void append_folded(std::string& out, std::string_view value) {
  const std::size_t at = out.size();
  out.resize(at + value.size());
  char* to = out.data() + at;
  unsigned high = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    high |= c;
    to[i] = static_cast<char>(static_cast<unsigned>(c - 'A') < 26u ? c + ('a' - 'A') : c);
  }
  if ((high & 0x80u) != 0) {
    out.resize(at);
    out += text::casefold(value);
  }
}

}  // namespace

namespace {

// The folded search texts of `count` records, record_at(i) giving the i-th, into `part`, whose text and
// starts are refilled but keep their room: each record's values in its key order, joined by spaces and
// ended by NUL. Folding is done per value: full case folding never looks across a space, so this
// equals folding the joined text.
template <typename RecordAt>
void fold_into(JournalView::HaystackPart& part, std::size_t count, const RecordAt& record_at) {
  part.text.clear();
  part.starts.clear();
  std::size_t estimate = 0;
  const std::size_t sample = std::min<std::size_t>(count, 64);
  for (std::size_t i = 0; i < sample; ++i) estimate += search_haystack(record_at(i)).size() + 1;
  const std::size_t room = sample > 0 ? estimate * count / sample * 11 / 10 : 0;
  // Room kept from a list far larger than this one is given back.
  if (part.text.capacity() > 2 * room + 4096) std::string().swap(part.text);
  if (part.starts.capacity() > 2 * count + 512) std::vector<std::size_t>().swap(part.starts);
  part.text.reserve(room);
  part.starts.reserve(count + 1);
  // Filled at once and searched as a whole on every keystroke.
  bulk::prefer_huge_pages(part.text);
  bulk::prefer_huge_pages(part.starts);
  for (std::size_t i = 0; i < count; ++i) {
    part.starts.push_back(part.text.size());
    bool first = true;
    record_at(i).for_each([&](std::string_view, std::string_view value) {
      if (!first) part.text.push_back(' ');
      first = false;
      append_folded(part.text, value);
    });
    part.text.push_back('\0');
  }
  part.starts.push_back(part.text.size());
}

// Records [from, to) into `part`.
void fold_records(const RecordList& records, std::size_t from, std::size_t to,
                  JournalView::HaystackPart& part) {
  part.first = from;
  fold_into(part, to - from, [&](std::size_t i) -> const JournalRecord& { return records[from + i]; });
}

// A folded value to sort: its prefix for quick comparisons and its number, which finds its text and
// orders equal texts.
struct SortKey {
  PackedPrefix prefix;
  std::uint32_t id;
};

// Texts laid one after the other into one string; text i ends at ends[i].
struct Pieces {
  const std::string& text;
  const std::vector<std::size_t>& ends;
  std::string_view operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(text).substr(begin, ends[i] - begin);
  }
};

// Sorts `keys` by their texts (`texts[id]`), equal texts by id; two halves side by side from
// `two_threads_from` keys on.
void sort_keys(std::vector<SortKey>& keys, const Pieces& texts, std::size_t two_threads_from) {
  const auto less = [&texts](const SortKey& a, const SortKey& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const int c = texts[a.id].compare(texts[b.id]);
    return c != 0 ? c < 0 : a.id < b.id;
  };
  if (!tasks::worth_splitting(keys.size(), two_threads_from)) {
    std::sort(keys.begin(), keys.end(), less);
    return;
  }
  const auto middle = keys.begin() + static_cast<std::ptrdiff_t>(keys.size() / 2);
  tasks::run_side_by_side([&] { std::sort(keys.begin(), middle, less); },
                          [&] { std::sort(middle, keys.end(), less); });
  std::inplace_merge(keys.begin(), middle, keys.end(), less);
}

// The records are read in order, but their values lie all over memory: the value this many records
// ahead is fetched early.
constexpr std::size_t AHEAD = 16;

// sort_column() for a column whose values are mostly different (time stamps, identities, hashes):
// every record's folded value goes into one text, and the records are sorted by it directly.
void sort_each_record(const RecordList& records, Field column, std::vector<std::uint32_t>& ascending,
                      std::vector<std::uint32_t>& rank, std::size_t two_threads_from) {
  const std::size_t count = records.size();
  std::string text;
  std::size_t sampled = 0;
  const std::size_t sample = std::min<std::size_t>(count, 64);
  for (std::size_t i = 0; i < sample; ++i) sampled += records[i][column].size();
  if (sample > 0) text.reserve(sampled * count / sample * 5 / 4 + 64);
  bulk::prefer_huge_pages(text);
  auto ends = bulk::vector<std::size_t>(count);
  auto keys = bulk::vector<SortKey>(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (i + AHEAD < count) memory_hint::prefetch(records[i + AHEAD][column].data());
    const std::size_t begin = text.size();
    append_folded(text, records[i][column]);
    ends[i] = text.size();
    keys[i] = {PackedPrefix(std::string_view(text).substr(begin)), static_cast<std::uint32_t>(i)};
  }
  const Pieces texts{text, ends};
  sort_keys(keys, texts, two_threads_from);
  ascending = bulk::vector<std::uint32_t>(count);
  rank = bulk::vector<std::uint32_t>(count);
  std::uint32_t current = 0;
  for (std::size_t k = 0; k < count; ++k) {
    if (k > 0 && (keys[k].prefix != keys[k - 1].prefix || texts[keys[k].id] != texts[keys[k - 1].id]))
      ++current;
    ascending[k] = keys[k].id;
    rank[keys[k].id] = current;
  }
}

// sort_column() for a column with fewer values than records (programs, states, file names): each
// distinct value is folded into one text and sorted once, and the records then follow their values'
// ranks in one stable counting pass, so a column with few values costs little more than a scan.
void sort_distinct_values(const RecordList& records, Field column, std::vector<std::uint32_t>& ascending,
                          std::vector<std::uint32_t>& rank, std::size_t two_threads_from) {
  const std::size_t count = records.size();
  // The distinct values, found through an open-addressing table of (hash tag, value id) pairs.
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t id = 0xFFFFFFFFu;
  };
  // Kept at most half full; it grows with the values found, which are few here.
  std::size_t capacity = 1024;
  std::vector<Slot> slots(capacity);
  std::string text;
  std::vector<std::size_t> ends;
  const Pieces texts{text, ends};
  const auto tag_of = [](std::size_t hash) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(hash) >> 32);
  };
  const auto grow = [&] {
    capacity *= 2;
    slots.assign(capacity, Slot{});
    for (std::uint32_t id = 0; id < ends.size(); ++id) {
      const std::size_t hash = std::hash<std::string_view>{}(texts[id]);
      std::size_t pos = hash & (capacity - 1);
      while (slots[pos].id != 0xFFFFFFFFu) pos = (pos + 1) & (capacity - 1);
      slots[pos] = {tag_of(hash), id};
    }
  };
  auto value_of = bulk::vector<std::uint32_t>(count);
  // The slots lie all over memory too: the next record is folded and its slot fetched before this one
  // is looked up.
  std::array<std::string, 2> folded;
  std::array<std::size_t, 2> hashes{};
  const auto prepare = [&](std::size_t i, std::size_t b) {
    folded[b].clear();
    append_folded(folded[b], records[i][column]);
    hashes[b] = std::hash<std::string_view>{}(folded[b]);
    memory_hint::prefetch(&slots[hashes[b] & (capacity - 1)]);
  };
  if (count > 0) prepare(0, 0);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t b = i & 1u;
    if (i + AHEAD < count) memory_hint::prefetch(records[i + AHEAD][column].data());
    if (i + 1 < count) prepare(i + 1, b ^ 1u);
    const std::string_view value = folded[b];
    const std::size_t hash = hashes[b];
    const std::uint32_t tag = tag_of(hash);
    for (std::size_t pos = hash & (capacity - 1);; pos = (pos + 1) & (capacity - 1)) {
      Slot& slot = slots[pos];
      if (slot.id == 0xFFFFFFFFu) {
        const auto id = static_cast<std::uint32_t>(ends.size());
        slot = {tag, id};
        text += value;
        ends.push_back(text.size());
        value_of[i] = id;
        if (ends.size() * 2 > capacity) grow();
        break;
      }
      if (slot.tag == tag && texts[slot.id] == value) {
        value_of[i] = slot.id;
        break;
      }
    }
  }
  bulk::release(slots);

  const std::size_t distinct = ends.size();
  auto values = bulk::vector<SortKey>(distinct);
  for (std::size_t v = 0; v < distinct; ++v)
    values[v] = {PackedPrefix(texts[v]), static_cast<std::uint32_t>(v)};
  sort_keys(values, texts, two_threads_from);
  std::vector<std::uint32_t> rank_of(distinct);
  for (std::size_t r = 0; r < distinct; ++r) rank_of[values[r].id] = static_cast<std::uint32_t>(r);

  // Counting sort by rank; records are visited in journal order, which keeps equal values in it.
  rank = bulk::vector<std::uint32_t>(count);
  std::vector<std::uint32_t> next(distinct + 1, 0);
  for (std::size_t i = 0; i < count; ++i) {
    rank[i] = rank_of[value_of[i]];
    ++next[rank[i] + 1];
  }
  for (std::size_t r = 1; r <= distinct; ++r) next[r] += next[r - 1];
  ascending = bulk::vector<std::uint32_t>(count);
  for (std::size_t i = 0; i < count; ++i) ascending[next[rank[i]]++] = static_cast<std::uint32_t>(i);
}

// Sorts the records by the folded value of `column`, equal values in journal order: `ascending` gets
// the record indices in that order and `rank` each record's rank (equal values share one). The newest
// records tell which way suits the column: mostly different values are sorted record by record, few
// values once each. Sort keys are sorted in two halves side by side from `two_threads_from` on.
void sort_column(const RecordList& records, Field column, std::vector<std::uint32_t>& ascending,
                 std::vector<std::uint32_t>& rank, std::size_t two_threads_from) {
  const std::size_t sample = std::min<std::size_t>(records.size(), 2048);
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < sample; ++i) {
    std::string folded;
    append_folded(folded, records[i][column]);
    seen.insert(std::move(folded));
  }
  if (seen.size() * 2 > sample)
    sort_each_record(records, column, ascending, rank, two_threads_from);
  else
    sort_distinct_values(records, column, ascending, rank, two_threads_from);
}

// The descending order from the ascending one: the runs of equal rank in reverse, each run in its own
// (journal) order.
std::vector<std::uint32_t> reverse_runs(const std::vector<std::uint32_t>& ascending,
                                        const std::vector<std::uint32_t>& rank) {
  std::vector<std::uint32_t> out;
  out.reserve(ascending.size());
  std::size_t end = ascending.size();
  while (end > 0) {
    std::size_t begin = end - 1;
    while (begin > 0 && rank[ascending[begin - 1]] == rank[ascending[end - 1]]) --begin;
    out.insert(out.end(), ascending.begin() + static_cast<std::ptrdiff_t>(begin),
               ascending.begin() + static_cast<std::ptrdiff_t>(end));
    end = begin;
  }
  return out;
}

}  // namespace

namespace {

// Whether two record lists hold the same records in the same order; the values of records a few
// places ahead are fetched early, since they lie all over memory.
bool same_records(const RecordList& a, const RecordList& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i + AHEAD < a.size()) {
      memory_hint::prefetch(a[i + AHEAD][Field::RecordId].data());
      memory_hint::prefetch(b[i + AHEAD][Field::RecordId].data());
    }
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

// Records added since the list was last derived whole are derived on their own while they are at most
// this share of the list; past it, the list is derived whole again, so the part folded apart stays small.
constexpr std::size_t ADDED_SHARE = 8;

// Where each record of `held` stands in `records`, when `records` is `held` with records added anywhere
// (at most `most` of them) and none changed or dropped; nullopt otherwise. Identities are unique, so
// matching each held record with the first equal one that follows is the only match there is.
std::optional<std::vector<std::uint32_t>> positions_in(const RecordList& records, const RecordList& held,
                                                       std::size_t most) {
  if (records.size() < held.size() || records.size() - held.size() > most) return std::nullopt;
  std::vector<std::uint32_t> positions(held.size());
  std::size_t added = 0;
  std::size_t i = 0;
  for (std::size_t j = 0; j < held.size(); ++j, ++i) {
    if (j + AHEAD < held.size()) {
      memory_hint::prefetch(held[j + AHEAD][Field::RecordId].data());
      if (i + AHEAD < records.size()) memory_hint::prefetch(records[i + AHEAD][Field::RecordId].data());
    }
    while (!(records[i] == held[j])) {
      if (++added > records.size() - held.size()) return std::nullopt;
      ++i;
    }
    positions[j] = static_cast<std::uint32_t>(i);
  }
  return positions;
}

// Places records that were added to the list into a column's ascending order and ranks. `moved` tells
// where each record of the old order stands now, `added` holds the new records' places (ascending).
// Equal values stay in journal order, so a new record goes before the first record whose (folded
// value, place) is greater than its own. A new record takes the rank of an equal neighbour, else a
// number no value has yet.
void place_added(const RecordList& records, Field column, const std::vector<std::uint32_t>& moved,
                 const std::vector<std::uint32_t>& added, std::vector<std::uint32_t>& ascending,
                 std::vector<std::uint32_t>& rank, std::uint32_t& next_rank) {
  std::vector<std::pair<std::string, std::uint32_t>> fresh(added.size());
  for (std::size_t k = 0; k < added.size(); ++k) {
    append_folded(fresh[k].first, records[added[k]][column]);
    fresh[k].second = added[k];
  }
  std::sort(fresh.begin(), fresh.end());
  std::string probe;
  const auto folded = [&](std::uint32_t place) -> const std::string& {
    probe.clear();
    append_folded(probe, records[place][column]);
    return probe;
  };
  auto out = bulk::vector<std::uint32_t>(ascending.size() + added.size());
  auto new_rank = bulk::vector<std::uint32_t>(records.size());
  for (std::size_t j = 0; j < moved.size(); ++j) new_rank[moved[j]] = rank[j];
  std::size_t written = 0;
  auto from = ascending.cbegin();
  const auto copy_moved = [&](std::vector<std::uint32_t>::const_iterator end) {
    for (; from != end; ++from) out[written++] = moved[*from];
  };
  for (const auto& [value, place] : fresh) {
    const auto at = std::partition_point(from, ascending.cend(), [&](std::uint32_t old) {
      const std::uint32_t now = moved[old];
      const int c = folded(now).compare(value);
      return c < 0 || (c == 0 && now < place);
    });
    copy_moved(at);
    if (written > 0 && folded(out[written - 1]) == value)
      new_rank[place] = new_rank[out[written - 1]];
    else if (at != ascending.cend() && folded(moved[*at]) == value)
      new_rank[place] = rank[*at];
    else
      new_rank[place] = next_rank++;
    out[written++] = place;
  }
  copy_moved(ascending.cend());
  ascending = std::move(out);
  rank = std::move(new_rank);
}

// The order of the choices after "Alle": months newest first; programs in case-folded order, values
// that fold alike in byte order.
bool month_before(std::string_view a, std::string_view b) { return a > b; }
bool program_before(std::string_view a, std::string_view b) {
  const std::string fa = text::casefold(a);
  const std::string fb = text::casefold(b);
  return fa != fb ? fa < fb : a < b;
}

// Adds a non-empty value to the choices in its place, unless it is there already.
void add_choice(std::vector<std::string>& choices, std::string_view value,
                bool (*before)(std::string_view, std::string_view)) {
  if (value.empty()) return;
  const auto at =
      std::lower_bound(choices.begin() + 1, choices.end(), value,
                       [before](const std::string& c, std::string_view v) { return before(c, v); });
  if (at == choices.end() || *at != value) choices.insert(at, std::string(value));
}

}  // namespace

JournalView::Change JournalView::set_records(RecordList records, RecordList* let_go) {
  Pending pending = compare(std::move(records));
  if (pending.change_ == Change::Replaced) {
    // Derived in place, into the memory of what was derived from the list held.
    if (let_go) *let_go = std::move(records_);
    records_ = std::move(pending.records_);
    derive_all();
    return Change::Replaced;
  }
  const Change change = take(pending);
  if (let_go) *let_go = std::move(pending.records_);
  return change;
}

JournalView::Pending JournalView::compare(RecordList records) const {
  Pending pending;
  pending.records_ = std::move(records);
  const RecordList& incoming = pending.records_;
  if (part_count_ > 0) {
    // A refresh that found nothing new keeps what was derived from the same records last time.
    if (same_records(incoming, records_)) {
      pending.change_ = Change::Kept;
      return pending;
    }
    const std::size_t room = incoming.size() / ADDED_SHARE;
    if (!records_.empty() && added_places_.size() < room) {
      if (auto moved = positions_in(incoming, records_, room - added_places_.size())) {
        pending.change_ = Change::Added;
        pending.moved_ = std::move(*moved);
        prepare_addition(pending);
        return pending;
      }
    }
  }
  pending.change_ = Change::Replaced;
  return pending;
}

JournalView::Pending JournalView::prepare(RecordList records, std::optional<Showing> showing) const {
  Pending pending = compare(std::move(records));
  if (pending.change_ == Change::Replaced) {
    pending.whole_ = std::make_unique<JournalView>(thresholds_);
    pending.whole_->records_ = std::move(pending.records_);
    pending.whole_->derive_all();
    if (showing) pending.whole_->apply(showing->filter, showing->sort);
  }
  return pending;
}

JournalView::Change JournalView::take(Pending& pending) {
  pending.taken_ = true;
  switch (pending.change_) {
    case Change::Kept:
      break;  // the new list is the one let go
    case Change::Added:
      add(pending);
      break;
    case Change::Replaced:
      std::swap(*this, *pending.whole_);
      pending.records_ = std::move(pending.whole_->records_);
      break;
  }
  return pending.change_;
}

void JournalView::derive_all() {
  const std::size_t count = records_.size();
  if (tasks::worth_splitting(count, thresholds_.fold_records)) {
    const std::size_t half = count / 2;
    tasks::run_side_by_side([&] { fold_records(records_, 0, half, parts_[0]); },
                            [&] { fold_records(records_, half, count, parts_[1]); });
    part_count_ = 2;
  } else {
    fold_records(records_, 0, count, parts_[0]);
    part_count_ = 1;
    parts_[1] = HaystackPart{};  // no room kept for a part this list does not use
  }
  folded_places_.clear();
  added_ = HaystackPart{};
  added_places_.clear();
  ranks_.assign(FIELD_COUNT, {});
  next_rank_.assign(FIELD_COUNT, 0);
  orders_.assign(FIELD_COUNT * 2, {});
  haystack_of_.clear();
  forget_searches();
  months_ = month_choices(records_);
  programs_ = program_choices(records_);
}

void JournalView::prepare_addition(Pending& pending) const {
  const RecordList& records = pending.records_;
  const std::vector<std::uint32_t>& moved = pending.moved_;
  // The records folded whole and those added before follow their records to their new places.
  if (folded_places_.empty()) {
    pending.folded_places_ = moved;  // nothing was added since the whole fold: the old list is that fold
  } else {
    pending.folded_places_ = folded_places_;
    for (std::uint32_t& place : pending.folded_places_) place = moved[place];
  }
  std::vector<std::uint8_t> is_old(records.size(), 0);
  for (std::uint32_t place : moved) is_old[place] = 1;
  for (std::uint32_t place = 0; place < records.size(); ++place)
    if (!is_old[place]) pending.fresh_.push_back(place);
  std::vector<std::uint32_t> earlier = added_places_;
  for (std::uint32_t& place : earlier) place = moved[place];
  pending.added_places_.resize(earlier.size() + pending.fresh_.size());
  std::merge(earlier.begin(), earlier.end(), pending.fresh_.begin(), pending.fresh_.end(),
             pending.added_places_.begin());
  pending.added_.first = 0;
  fold_into(pending.added_, pending.added_places_.size(),
            [&](std::size_t i) -> const JournalRecord& { return records[pending.added_places_[i]]; });
  pending.haystack_of_.resize(records.size());
  const auto folded_count = static_cast<std::uint32_t>(pending.folded_places_.size());
  for (std::uint32_t k = 0; k < folded_count; ++k) pending.haystack_of_[pending.folded_places_[k]] = k;
  for (std::uint32_t j = 0; j < pending.added_places_.size(); ++j)
    pending.haystack_of_[pending.added_places_[j]] = folded_count + j;
  pending.months_ = months_;
  pending.programs_ = programs_;
  for (std::uint32_t place : pending.fresh_) {
    add_choice(pending.months_, records[place][Field::Month], month_before);
    add_choice(pending.programs_, records[place][Field::Program], program_before);
  }
}

void JournalView::add(Pending& pending) {
  std::swap(records_, pending.records_);  // the pending keeps the list let go
  folded_places_ = std::move(pending.folded_places_);
  added_places_ = std::move(pending.added_places_);
  added_ = std::move(pending.added_);
  haystack_of_ = std::move(pending.haystack_of_);
  for (std::size_t column = 0; column < FIELD_COUNT; ++column) {
    auto& ascending = orders_[column * 2];
    if (ascending.empty()) continue;
    place_added(records_, static_cast<Field>(column), pending.moved_, pending.fresh_, ascending,
                ranks_[column], next_rank_[column]);
    orders_[column * 2 + 1].clear();  // derived from the ascending order when asked for
  }
  months_ = std::move(pending.months_);
  programs_ = std::move(pending.programs_);
  forget_searches();
}

const std::vector<std::uint32_t>& JournalView::order_for(const SortState& sort) {
  const auto column = static_cast<std::size_t>(sort.column);
  auto& ascending = orders_[column * 2];
  if (records_.empty()) return ascending;
  if (ascending.empty()) {
    sort_column(records_, sort.column, ascending, ranks_[column], thresholds_.sort_keys);
    next_rank_[column] = ranks_[column][ascending.back()] + 1;  // ranks rise along the ascending order
  }
  if (!sort.reverse) return ascending;
  auto& descending = orders_[column * 2 + 1];
  if (descending.empty()) descending = reverse_runs(ascending, ranks_[column]);
  return descending;
}

namespace {

// Marks the records of one haystack part whose haystack contains `query`: record i of the part is
// record places[part.first + i] of the list, or part.first + i when places is null.
void mark_part(const JournalView::HaystackPart& part, const std::uint32_t* places, std::string_view query,
               std::vector<std::uint8_t>& hit) {
  const std::vector<std::size_t>& starts = part.starts;
  const std::size_t records = starts.size() - 1;
  const auto mark = [&](std::size_t i, bool found) {
    const std::size_t at = part.first + i;
    if (found) hit[places ? places[at] : at] = 1;
  };
  if (query.find('\0') != std::string_view::npos) {
    // A NUL cannot be found by the joined scan, which uses it as the separator.
    for (std::size_t i = 0; i < records; ++i) {
      const std::string_view one(part.text.data() + starts[i], starts[i + 1] - starts[i] - 1);
      mark(i, one.find(query) != std::string_view::npos);
    }
    return;
  }
  const std::string_view all(part.text);
  std::size_t from = 0;
  std::size_t record = 0;
  while (from < all.size()) {
    const std::size_t at = all.find(query, from);
    if (at == std::string_view::npos) break;
    // The record that holds the hit; hits come in increasing order.
    while (starts[record + 1] <= at) ++record;
    mark(record, true);
    from = starts[record + 1];  // one hit per record is enough
  }
}

}  // namespace

void JournalView::mark_matches(std::string_view query, std::vector<std::uint8_t>& hit) const {
  hit.assign(records_.size(), 0);
  const std::uint32_t* folded = folded_places_.empty() ? nullptr : folded_places_.data();
  // The parts cover separate records, so two threads can mark them side by side: a short query that
  // hits nearly every record costs a step per record.
  const auto mark_first = [&] {
    if (!added_places_.empty()) mark_part(added_, added_places_.data(), query, hit);
    if (part_count_ > 0) mark_part(parts_[0], folded, query, hit);
  };
  if (part_count_ == 2)
    tasks::run_side_by_side(mark_first, [&] { mark_part(parts_[1], folded, query, hit); });
  else
    mark_first();
}

std::string_view JournalView::haystack(std::uint32_t record) const {
  std::size_t number = haystack_of_.empty() ? record : haystack_of_[record];
  const HaystackPart* part = &parts_[0];
  if (!haystack_of_.empty() || part_count_ == 2) {
    // The whole fold's parts first, in fold order, then the records added apart.
    const std::size_t folded =
        part_count_ == 2 ? parts_[1].first + parts_[1].starts.size() - 1 : parts_[0].starts.size() - 1;
    if (number >= folded) {
      part = &added_;
      number -= folded;
    } else if (part_count_ == 2 && number >= parts_[1].first) {
      part = &parts_[1];
      number -= parts_[1].first;
    }
  }
  const std::size_t begin = part->starts[number];
  return std::string_view(part->text).substr(begin, part->starts[number + 1] - begin - 1);
}

namespace {

// Runs `pick(from, to, out)` over [0, count), in two halves side by side when `split`, and returns
// the rows picked, in order.
template <typename Pick>
std::vector<std::uint32_t> pick_rows(std::size_t count, bool split, const Pick& pick) {
  std::vector<std::uint32_t> rows;
  if (!split) {
    pick(0, count, rows);
    return rows;
  }
  std::vector<std::uint32_t> second;
  const std::size_t half = count / 2;
  tasks::run_side_by_side([&] { pick(0, half, rows); }, [&] { pick(half, count, second); });
  rows.insert(rows.end(), second.begin(), second.end());
  return rows;
}

// The runs kept hold at most this many rows per record, in all (shared lists count once), so that a
// run of searches that each hit most of a large journal keeps only the newest few.
constexpr std::size_t KEPT_ROWS_PER_RECORD = 4;
// A search narrows the rows of an earlier one only while they are at most this share of the records:
// it looks at its rows one by one, in display order, where the full search scans every haystack in
// memory order, which is quicker per record.
constexpr std::size_t NARROW_SHARE = 2;

}  // namespace

std::vector<std::uint32_t> JournalView::filter_rows(const std::vector<std::uint32_t>& order,
                                                    const FilterState& filter, std::string_view query) const {
  const bool any_month = filter.month == ALL_CHOICE;
  const bool any_program = filter.program == ALL_CHOICE;
  std::vector<std::uint8_t> hit;
  if (!query.empty()) mark_matches(query, hit);
  const bool everything = query.empty() && any_month && any_program;
  return pick_rows(order.size(), tasks::worth_splitting(order.size(), thresholds_.filter_rows),
                   [&](std::size_t from, std::size_t to, std::vector<std::uint32_t>& out) {
                     if (everything) {
                       out.assign(order.begin() + static_cast<std::ptrdiff_t>(from),
                                  order.begin() + static_cast<std::ptrdiff_t>(to));
                       return;
                     }
                     for (std::size_t k = from; k < to; ++k) {
                       const std::uint32_t i = order[k];
                       if (!query.empty() && !hit[i]) continue;
                       const auto& r = records_[i];
                       if (!any_month && r[Field::Month] != filter.month) continue;
                       if (!any_program && r[Field::Program] != filter.program) continue;
                       out.push_back(i);
                     }
                   });
}

std::vector<std::uint32_t> JournalView::narrow_rows(const std::vector<std::uint32_t>& rows,
                                                    std::string_view query) const {
  return pick_rows(rows.size(), tasks::worth_splitting(rows.size(), thresholds_.filter_rows),
                   [&](std::size_t from, std::size_t to, std::vector<std::uint32_t>& out) {
                     for (std::size_t k = from; k < to; ++k) {
                       // Rows in display order lie all over the haystacks.
                       if (k + AHEAD < to) memory_hint::prefetch(haystack(rows[k + AHEAD]).data());
                       if (haystack(rows[k]).find(query) != std::string_view::npos) out.push_back(rows[k]);
                     }
                   });
}

void JournalView::forget_searches() {
  searched_.clear();
  shown_ = std::make_shared<const std::vector<std::uint32_t>>();
}

void JournalView::apply(const FilterState& filter, const SortState& sort) {
  const std::string query = text::casefold(text::trim(filter.search));
  const auto& order = order_for(sort);
  if (filter.month != searched_month_ || filter.program != searched_program_ ||
      sort.column != searched_sort_.column || sort.reverse != searched_sort_.reverse) {
    searched_.clear();
    searched_month_ = filter.month;
    searched_program_ = filter.program;
    searched_sort_ = sort;
  }
  // Runs whose text the new one does not contain were of another branch of typing.
  std::erase_if(searched_, [&](const Searched& s) { return query.find(s.query) == std::string::npos; });
  if (!searched_.empty() && searched_.back().query == query) {
    shown_ = searched_.back().rows;  // the same text again (a character typed and taken back)
    return;
  }
  // The runs left are contained in each other, the last in all others: its rows are the fewest.
  if (!searched_.empty() && searched_.back().rows->size() <= records_.size() / NARROW_SHARE) {
    const Rows& base = searched_.back().rows;
    auto narrowed = narrow_rows(*base, query);
    // Equal in number means equal: the new rows are among the old ones.
    shown_ = narrowed.size() == base->size()
                 ? base
                 : std::make_shared<const std::vector<std::uint32_t>>(std::move(narrowed));
  } else {
    shown_ = std::make_shared<const std::vector<std::uint32_t>>(filter_rows(order, filter, query));
  }
  searched_.push_back({query, shown_});
  // Within bounds, the oldest runs (the shortest texts, whose rows are the most) go first.
  std::size_t kept = 0;
  const std::vector<std::uint32_t>* previous = nullptr;
  std::size_t first_kept = searched_.size();
  while (first_kept > 0) {
    const Searched& s = searched_[first_kept - 1];
    const std::size_t rows = s.rows.get() == previous ? 0 : s.rows->size();
    if (first_kept < searched_.size() && kept + rows > KEPT_ROWS_PER_RECORD * records_.size()) break;
    kept += rows;
    previous = s.rows.get();
    --first_kept;
  }
  searched_.erase(searched_.begin(), searched_.begin() + static_cast<std::ptrdiff_t>(first_kept));
}

RecordList JournalView::filtered() const {
  RecordList out;
  out.reserve(shown_->size());
  for (auto i : *shown_) out.push_back(records_[i]);
  return out;
}

std::optional<std::size_t> JournalView::record_for_row(std::size_t row) const {
  const std::vector<std::uint32_t>& shown = *shown_;
  if (row >= shown.size()) return std::nullopt;
  const auto& picked = records_[shown[row]];
  const std::string stamp = display_timestamp(picked[Field::TimestampLocal]);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const auto& r = records_[shown[i]];
    if (r[Field::Program] == picked[Field::Program] &&
        r[Field::ArtifactName] == picked[Field::ArtifactName] &&
        display_timestamp(r[Field::TimestampLocal]) == stamp)
      return shown[i];
  }
  return std::nullopt;
}

}  // namespace kelmora::app
