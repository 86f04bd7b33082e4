#include "journal/record.hpp"

namespace kelmora {

namespace {

constexpr std::array<Field, FIELD_COUNT> manual_order() {
  std::array<Field, FIELD_COUNT> order{};
  for (std::size_t i = 0; i < FIELD_COUNT; ++i) order[i] = static_cast<Field>(i);
  return order;
}

constexpr std::array<Field, FIELD_COUNT> automatic_order() {
  std::array<Field, FIELD_COUNT> order{};
  for (std::size_t i = 1; i < FIELD_COUNT; ++i) order[i - 1] = static_cast<Field>(i);
  order[FIELD_COUNT - 1] = Field::RecordId;
  return order;
}

constexpr auto MANUAL_ORDER = manual_order();
constexpr auto AUTOMATIC_ORDER = automatic_order();

}  // namespace

std::optional<Field> field_from_name(std::string_view name) {
  for (std::size_t i = 0; i < FIELD_COUNT; ++i) {
    if (JOURNAL_FIELDS[i] == name) return static_cast<Field>(i);
  }
  return std::nullopt;
}

const std::string* JournalRecord::get(std::string_view name) const {
  auto f = field_from_name(name);
  return f ? &(*this)[*f] : nullptr;
}

const std::array<Field, FIELD_COUNT>& JournalRecord::key_order() const {
  return origin_ == RecordOrigin::Automatic ? AUTOMATIC_ORDER : MANUAL_ORDER;
}

std::array<Field, FIELD_COUNT> column_order(const RecordList& records) {
  return records.empty() ? MANUAL_ORDER : records.front().key_order();
}

}  // namespace kelmora
