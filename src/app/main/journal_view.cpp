#include "app/main/journal_view.hpp"

#include <algorithm>
#include <numeric>
#include <set>

#include "app/main/main_texts.hpp"
#include "core/unicode.hpp"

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
    if (!r[Field::Month].empty()) months.insert(r[Field::Month]);
  std::vector<std::string> out{std::string(ALL_CHOICE)};
  out.insert(out.end(), months.begin(), months.end());
  return out;
}

std::vector<std::string> program_choices(const RecordList& records) {
  std::set<std::string> distinct;
  for (const auto& r : records)
    if (!r[Field::Program].empty()) distinct.insert(r[Field::Program]);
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
  record.for_each([&](std::string_view, const std::string& value) {
    if (!first) joined.push_back(' ');
    first = false;
    joined += value;
  });
  return text::casefold(joined);
}

void JournalView::set_records(RecordList records) {
  records_ = std::move(records);
  haystacks_.clear();
  haystacks_.reserve(records_.size());
  for (const auto& r : records_) haystacks_.push_back(search_haystack(r));
  ranks_.assign(FIELD_COUNT, {});
  orders_.assign(FIELD_COUNT * 2, {});
  shown_.clear();
}

const std::vector<std::uint32_t>& JournalView::ascending_rank(Field column) {
  auto& rank = ranks_[static_cast<std::size_t>(column)];
  if (!rank.empty() || records_.empty()) return rank;
  std::vector<std::string> keys;
  keys.reserve(records_.size());
  for (const auto& r : records_) keys.push_back(text::casefold(r[column]));
  std::vector<std::uint32_t> idx(records_.size());
  std::iota(idx.begin(), idx.end(), 0u);
  std::stable_sort(idx.begin(), idx.end(), [&](auto a, auto b) { return keys[a] < keys[b]; });
  rank.assign(records_.size(), 0);
  std::uint32_t current = 0;
  for (std::size_t i = 0; i < idx.size(); ++i) {
    if (i > 0 && keys[idx[i]] != keys[idx[i - 1]]) ++current;
    rank[idx[i]] = current;
  }
  return rank;
}

const std::vector<std::uint32_t>& JournalView::order_for(const SortState& sort) {
  auto& order = orders_[static_cast<std::size_t>(sort.column) * 2 + (sort.reverse ? 1 : 0)];
  if (!order.empty() || records_.empty()) return order;
  const auto& rank = ascending_rank(sort.column);
  order.resize(records_.size());
  std::iota(order.begin(), order.end(), 0u);
  // Stable in both directions: equal keys keep the journal order.
  if (sort.reverse)
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return rank[a] > rank[b]; });
  else
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return rank[a] < rank[b]; });
  return order;
}

void JournalView::apply(const FilterState& filter, const SortState& sort) {
  const std::string query = text::casefold(text::trim(filter.search));
  const bool any_month = filter.month == ALL_CHOICE;
  const bool any_program = filter.program == ALL_CHOICE;
  const auto& order = order_for(sort);
  shown_.clear();
  for (std::uint32_t i : order) {
    const auto& r = records_[i];
    if (!any_month && r[Field::Month] != filter.month) continue;
    if (!any_program && r[Field::Program] != filter.program) continue;
    if (!query.empty() && haystacks_[i].find(query) == std::string::npos) continue;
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
    if (r[Field::Program] == picked[Field::Program] && r[Field::ArtifactName] == picked[Field::ArtifactName] &&
        display_timestamp(r[Field::TimestampLocal]) == stamp)
      return shown_[i];
  }
  return std::nullopt;
}

}  // namespace kelmora::app
