#include "journal/record.hpp"

#include <cstring>
#include <limits>
#include <stdexcept>

#include "core/bulk_memory.hpp"
#include "platform/platform.hpp"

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

namespace {

// A buffer of its own, with its control block in the same allocation.
std::shared_ptr<char> own_buffer(std::size_t bytes) {
  std::shared_ptr<char[]> buffer = std::make_shared_for_overwrite<char[]>(bytes);
  return {buffer, buffer.get()};
}

}  // namespace

std::shared_ptr<char> RecordArena::allocate(std::size_t bytes) {
  // Blocks of whole huge pages, so that every page of a block can be one.
  constexpr std::size_t BLOCK = 4 * platform::HUGE_PAGE_SIZE;
  if (bytes > BLOCK / 16) return own_buffer(bytes);
  if (capacity_ - used_ < bytes) {
    block_ = std::shared_ptr<char>(static_cast<char*>(bulk::allocate(BLOCK)),
                                   [](char* p) { bulk::deallocate(p, BLOCK); });
    used_ = 0;
    capacity_ = BLOCK;
  }
  std::shared_ptr<char> room(block_, block_.get() + used_);
  used_ += bytes;
  return room;
}

JournalRecord::JournalRecord(RecordOrigin origin, const std::array<std::string_view, FIELD_COUNT>& values)
    : JournalRecord(origin, values, nullptr) {}

JournalRecord::JournalRecord(RecordOrigin origin, const std::array<std::string_view, FIELD_COUNT>& values,
                             RecordArena& arena)
    : JournalRecord(origin, values, &arena) {}

JournalRecord::JournalRecord(RecordOrigin origin, const std::array<std::string_view, FIELD_COUNT>& values,
                             RecordArena* arena)
    : origin_(origin) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < FIELD_COUNT; ++i) {
    total += values[i].size();
    if (total > std::numeric_limits<std::uint32_t>::max())
      throw std::length_error("journal record too large");
    ends_[i] = static_cast<std::uint32_t>(total);
  }
  if (total == 0) return;
  std::shared_ptr<char> buffer = arena ? arena->allocate(total) : own_buffer(total);
  char* p = buffer.get();
  for (std::string_view v : values) {
    if (!v.empty()) std::memcpy(p, v.data(), v.size());
    p += v.size();
  }
  data_ = std::move(buffer);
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
  // Copies share their values, so most comparisons of a list with its copy end at the pointer.
  return a.origin_ == b.origin_ && a.ends_ == b.ends_ &&
         (a.size() == 0 || a.data_ == b.data_ || std::memcmp(a.data_.get(), b.data_.get(), a.size()) == 0);
}

const std::array<Field, FIELD_COUNT>& JournalRecord::key_order() const {
  return origin_ == RecordOrigin::Automatic ? AUTOMATIC_ORDER : MANUAL_ORDER;
}

std::array<Field, FIELD_COUNT> column_order(const RecordList& records) {
  return records.empty() ? MANUAL_ORDER : records.front().key_order();
}

}  // namespace kelmora
