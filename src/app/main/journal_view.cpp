#include "app/main/journal_view.hpp"

#include <algorithm>
#include <functional>
#include <future>
#include <numeric>
#include <set>
#include <thread>

#include "app/main/main_texts.hpp"
#include "core/packed_prefix.hpp"
#include "core/unicode.hpp"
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

std::vector<std::string> month_choices(const RecordList& records) {
  std::set<std::string, std::greater<>> months;  // byte order of UTF-8 is code-point order
  for (const auto& r : records)
    if (!r[Field::Month].empty()) months.emplace(r[Field::Month]);
  std::vector<std::string> out{std::string(ALL_CHOICE)};
  out.insert(out.end(), months.begin(), months.end());
  return out;
}

std::vector<std::string> program_choices(const RecordList& records) {
  std::set<std::string> distinct;
  for (const auto& r : records)
    if (!r[Field::Program].empty()) distinct.emplace(r[Field::Program]);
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

// Appends the folded value; ASCII text (the usual case) is lowered in place without a copy.
void append_folded(std::string& out, std::string_view value) {
  bool ascii = true;
  for (char c : value) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (!ascii) {
    out += text::casefold(value);
    return;
  }
  for (char c : value) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c);
}

}  // namespace

namespace {

// The folded search texts of records [from, to): each record's values in its key order, joined by
// spaces and ended by NUL, appended to `text`, which is given room for about `room_for` records; where
// each one starts goes to `starts`. Folding is done per value: full case folding never looks across a
// space, so this equals folding the joined text.
void fold_records(const RecordList& records, std::size_t from, std::size_t to, std::size_t room_for,
                  std::string& text, std::vector<std::size_t>& starts) {
  std::size_t estimate = 0;
  const std::size_t sample = std::min<std::size_t>(to - from, 64);
  for (std::size_t i = from; i < from + sample; ++i) estimate += search_haystack(records[i]).size() + 1;
  if (sample > 0) text.reserve(estimate * room_for / sample * 11 / 10);
  // Filled at once and searched as a whole on every keystroke.
  platform::prefer_huge_pages(text.data(), text.capacity());
  starts.reserve(starts.size() + (to - from) + 1);
  for (std::size_t i = from; i < to; ++i) {
    starts.push_back(text.size());
    bool first = true;
    records[i].for_each([&](std::string_view, std::string_view value) {
      if (!first) text.push_back(' ');
      first = false;
      append_folded(text, value);
    });
    text.push_back('\0');
  }
}

// Journals from this size on are folded on two threads, one half each.
constexpr std::size_t PARALLEL_FOLD = 20000;

// Distinct values sorted on two threads from this many on.
constexpr std::size_t PARALLEL_SORT = 20000;

// A distinct folded value of a column and what it is sorted by.
struct DistinctValue {
  PackedPrefix prefix;
  std::uint32_t id;
};

// Sorts `values` by their texts (`texts[id]`); they are all different, so no order among equals arises.
void sort_distinct(std::vector<DistinctValue>& values, const std::vector<std::string_view>& texts) {
  const auto less = [&texts](const DistinctValue& a, const DistinctValue& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return texts[a.id] < texts[b.id];
  };
  if (values.size() < PARALLEL_SORT || std::thread::hardware_concurrency() < 2) {
    std::sort(values.begin(), values.end(), less);
    return;
  }
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  auto second = std::async(std::launch::async, [&] { std::sort(middle, values.end(), less); });
  std::sort(values.begin(), middle, less);
  second.get();
  std::inplace_merge(values.begin(), middle, values.end(), less);
}

// Sorts the records by the folded value of `column`, equal values in journal order: `ascending` gets
// the record indices in that order and `rank` each record's rank (equal values share one). Each
// distinct value is folded into one text and sorted once; the records then follow their values'
// ranks in one stable counting pass, so a column with few values costs no more than a scan.
void sort_column(const RecordList& records, Field column, std::vector<std::uint32_t>& ascending,
                 std::vector<std::uint32_t>& rank) {
  const std::size_t count = records.size();
  // The distinct values, found through an open-addressing table of (hash tag, value id) pairs.
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t id = 0xFFFFFFFFu;
  };
  std::size_t capacity = 16;
  while (capacity < count * 2) capacity *= 2;
  std::vector<Slot> slots(capacity);
  std::string text;
  std::vector<std::size_t> ends;
  std::vector<std::uint32_t> value_of(count);
  std::string folded;
  for (std::size_t i = 0; i < count; ++i) {
    folded.clear();
    append_folded(folded, records[i][column]);
    const std::size_t hash = std::hash<std::string_view>{}(folded);
    const auto tag = static_cast<std::uint32_t>(static_cast<std::uint64_t>(hash) >> 32);
    for (std::size_t pos = hash & (capacity - 1);; pos = (pos + 1) & (capacity - 1)) {
      Slot& slot = slots[pos];
      if (slot.id == 0xFFFFFFFFu) {
        slot = {tag, static_cast<std::uint32_t>(ends.size())};
        text += folded;
        ends.push_back(text.size());
        value_of[i] = slot.id;
        break;
      }
      if (slot.tag == tag) {
        const std::size_t begin = slot.id == 0 ? 0 : ends[slot.id - 1];
        if (std::string_view(text).substr(begin, ends[slot.id] - begin) == folded) {
          value_of[i] = slot.id;
          break;
        }
      }
    }
  }
  slots = {};

  // The text grew while values were added; views into it are taken once it is complete.
  const std::size_t distinct = ends.size();
  std::vector<std::string_view> texts(distinct);
  std::vector<DistinctValue> values(distinct);
  for (std::size_t v = 0; v < distinct; ++v) {
    const std::size_t begin = v == 0 ? 0 : ends[v - 1];
    texts[v] = std::string_view(text).substr(begin, ends[v] - begin);
    values[v] = {PackedPrefix(texts[v]), static_cast<std::uint32_t>(v)};
  }
  sort_distinct(values, texts);
  std::vector<std::uint32_t> rank_of(distinct);
  for (std::size_t r = 0; r < distinct; ++r) rank_of[values[r].id] = static_cast<std::uint32_t>(r);

  // Counting sort by rank; records are visited in journal order, which keeps equal values in it.
  rank.resize(count);
  std::vector<std::uint32_t> next(distinct + 1, 0);
  for (std::size_t i = 0; i < count; ++i) {
    rank[i] = rank_of[value_of[i]];
    ++next[rank[i] + 1];
  }
  for (std::size_t r = 1; r <= distinct; ++r) next[r] += next[r - 1];
  ascending.resize(count);
  for (std::size_t i = 0; i < count; ++i) ascending[next[rank[i]]++] = static_cast<std::uint32_t>(i);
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

void JournalView::set_records(RecordList records) {
  records_ = std::move(records);
  haystacks_.clear();
  starts_.clear();
  const std::size_t count = records_.size();
  if (count >= PARALLEL_FOLD && std::thread::hardware_concurrency() > 1) {
    const std::size_t half = count / 2;
    std::string second_text;
    std::vector<std::size_t> second_starts;
    auto second = std::async(std::launch::async, [&] {
      fold_records(records_, half, count, count - half, second_text, second_starts);
    });
    // The first half's text gets room for the whole, so that the second half joins it without a move.
    fold_records(records_, 0, half, count, haystacks_, starts_);
    second.get();
    const std::size_t offset = haystacks_.size();
    haystacks_ += second_text;
    std::string().swap(second_text);
    starts_.reserve(count + 1);
    for (const std::size_t start : second_starts) starts_.push_back(offset + start);
  } else {
    fold_records(records_, 0, count, count, haystacks_, starts_);
  }
  starts_.push_back(haystacks_.size());
  ranks_.assign(FIELD_COUNT, {});
  orders_.assign(FIELD_COUNT * 2, {});
  shown_.clear();
}

const std::vector<std::uint32_t>& JournalView::order_for(const SortState& sort) {
  const auto column = static_cast<std::size_t>(sort.column);
  auto& ascending = orders_[column * 2];
  if (records_.empty()) return ascending;
  if (ascending.empty()) sort_column(records_, sort.column, ascending, ranks_[column]);
  if (!sort.reverse) return ascending;
  auto& descending = orders_[column * 2 + 1];
  if (descending.empty()) descending = reverse_runs(ascending, ranks_[column]);
  return descending;
}

void JournalView::mark_matches(std::string_view query, std::vector<std::uint8_t>& hit) const {
  hit.assign(records_.size(), 0);
  if (query.find('\0') != std::string_view::npos) {
    // A NUL cannot be found by the joined scan, which uses it as the separator.
    for (std::size_t i = 0; i < records_.size(); ++i) {
      const std::string_view one(haystacks_.data() + starts_[i], starts_[i + 1] - starts_[i] - 1);
      hit[i] = one.find(query) != std::string_view::npos;
    }
    return;
  }
  const std::string_view all(haystacks_);
  std::size_t from = 0;
  std::size_t record = 0;
  while (from < all.size()) {
    const std::size_t at = all.find(query, from);
    if (at == std::string_view::npos) break;
    // The record that holds the hit; hits come in increasing order.
    while (starts_[record + 1] <= at) ++record;
    hit[record] = 1;
    from = starts_[record + 1];  // one hit per record is enough
  }
}

void JournalView::apply(const FilterState& filter, const SortState& sort) {
  const std::string query = text::casefold(text::trim(filter.search));
  const bool any_month = filter.month == ALL_CHOICE;
  const bool any_program = filter.program == ALL_CHOICE;
  const auto& order = order_for(sort);
  std::vector<std::uint8_t> hit;
  if (!query.empty()) mark_matches(query, hit);
  shown_.clear();
  for (std::uint32_t i : order) {
    if (!query.empty() && !hit[i]) continue;
    const auto& r = records_[i];
    if (!any_month && r[Field::Month] != filter.month) continue;
    if (!any_program && r[Field::Program] != filter.program) continue;
    shown_.push_back(i);
  }
}

RecordList JournalView::filtered() const {
  RecordList out;
  out.reserve(shown_.size());
  for (auto i : shown_) out.push_back(records_[i]);
  return out;
}

std::optional<std::size_t> JournalView::record_for_row(std::size_t row) const {
  if (row >= shown_.size()) return std::nullopt;
  const auto& picked = records_[shown_[row]];
  const std::string stamp = display_timestamp(picked[Field::TimestampLocal]);
  for (std::size_t i = 0; i < shown_.size(); ++i) {
    const auto& r = records_[shown_[i]];
    if (r[Field::Program] == picked[Field::Program] &&
        r[Field::ArtifactName] == picked[Field::ArtifactName] &&
        display_timestamp(r[Field::TimestampLocal]) == stamp)
      return shown_[i];
  }
  return std::nullopt;
}

}  // namespace kelmora::app
