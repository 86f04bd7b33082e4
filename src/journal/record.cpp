#include "journal/record.hpp"

#include <cstring>
#include <limits>
#include <stdexcept>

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

JournalRecord::JournalRecord(RecordOrigin origin, const std::array<std::string_view, FIELD_COUNT>& values)
    : origin_(origin) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < FIELD_COUNT; ++i) {
    total += values[i].size();
    if (total > std::numeric_limits<std::uint32_t>::max())
      throw std::length_error("journal record too large");
    ends_[i] = static_cast<std::uint32_t>(total);
  }
  if (total == 0) return;
  data_ = std::make_unique_for_overwrite<char[]>(total);
  char* p = data_.get();
  for (std::string_view v : values) {
    if (!v.empty()) std::memcpy(p, v.data(), v.size());
    p += v.size();
  }
}

JournalRecord::JournalRecord(const JournalRecord& other) : ends_(other.ends_), origin_(other.origin_) {
  if (const std::uint32_t n = other.size()) {
    data_ = std::make_unique_for_overwrite<char[]>(n);
    std::memcpy(data_.get(), other.data_.get(), n);
  }
}

JournalRecord& JournalRecord::operator=(const JournalRecord& other) {
  if (this != &other) *this = JournalRecord(other);
  return *this;
}

std::array<std::string_view, FIELD_COUNT> JournalRecord::values() const {
  std::array<std::string_view, FIELD_COUNT> out;
  for (std::size_t i = 0; i < FIELD_COUNT; ++i) out[i] = (*this)[static_cast<Field>(i)];
  return out;
}

std::optional<std::string_view> JournalRecord::get(std::string_view name) const {
  auto f = field_from_name(name);
  if (!f) return std::nullopt;
  return (*this)[*f];
}

void JournalRecord::set(Field f, std::string_view value) {
  // The new value may be a view into this record's own buffer; the old buffer lives until the new
  // record is complete.
  auto values = this->values();
  values[static_cast<std::size_t>(f)] = value;
  *this = JournalRecord(origin_, values);
}

bool operator==(const JournalRecord& a, const JournalRecord& b) {
  return a.origin_ == b.origin_ && a.ends_ == b.ends_ &&
         (a.size() == 0 || std::memcmp(a.data_.get(), b.data_.get(), a.size()) == 0);
}

const std::array<Field, FIELD_COUNT>& JournalRecord::key_order() const {
  return origin_ == RecordOrigin::Automatic ? AUTOMATIC_ORDER : MANUAL_ORDER;
}

std::array<Field, FIELD_COUNT> column_order(const RecordList& records) {
  return records.empty() ? MANUAL_ORDER : records.front().key_order();
}

}  // namespace kelmora
