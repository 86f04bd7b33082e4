#include "journal/record.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "core/bulk_memory.hpp"
#include "core/byte_scan.hpp"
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

// operator[] finds a value's start at the end of the field before it in the same run.
static_assert(std::is_sorted(COMMON_FIELDS.begin(), COMMON_FIELDS.end()), "a run lies in field order");

// The fields of the own run, in the order they lie there.
constexpr auto OWN_FIELDS = [] {
  std::array<Field, FIELD_COUNT - COMMON_FIELDS.size()> fields{};
  std::size_t k = 0;
  for (std::size_t i = 0; i < FIELD_COUNT; ++i)
    if (std::find(COMMON_FIELDS.begin(), COMMON_FIELDS.end(), static_cast<Field>(i)) == COMMON_FIELDS.end())
      fields[k++] = static_cast<Field>(i);
  return fields;
}();

}  // namespace

std::optional<Field> field_from_name(std::string_view name) {
  for (std::size_t i = 0; i < FIELD_COUNT; ++i) {
    if (JOURNAL_FIELDS[i] == name) return static_cast<Field>(i);
  }
  return std::nullopt;
}

namespace {

// Whether the `n` bytes at `a` and `b` are the same. Values here are mostly short, where a call of
// memcmp costs more than the comparison.
bool same_bytes(const char* a, const char* b, std::size_t n) {
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8)
      if (byte_scan::load_word<std::uint64_t>(a + i) != byte_scan::load_word<std::uint64_t>(b + i))
        return false;
    return byte_scan::load_word<std::uint64_t>(a + n - 8) == byte_scan::load_word<std::uint64_t>(b + n - 8);
  }
  if (n >= 4)
    return byte_scan::load_word<std::uint32_t>(a) == byte_scan::load_word<std::uint32_t>(b) &&
           byte_scan::load_word<std::uint32_t>(a + n - 4) == byte_scan::load_word<std::uint32_t>(b + n - 4);
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Whether the common values, one after another, are the `size` bytes at `run`.
bool equal_run(const char* run, const FieldValues& values, std::size_t size) {
  std::size_t at = 0;
  for (Field f : COMMON_FIELDS) {
    const std::string_view part = values[static_cast<std::size_t>(f)];
    if (part.size() > size - at || !same_bytes(run + at, part.data(), part.size())) return false;
    at += part.size();
  }
  return at == size;
}

// A fingerprint for finding an equal run placed before: each value's size and its first and last
// bytes, mixed independently of the other values so that the processor works on them side by side.
// Runs that differ only inside a long value share it; equal_run() tells them apart.
std::uint64_t fingerprint(const FieldValues& values) {
  static constexpr std::uint64_t KEYS[] = {
      0x9E3779B97F4A7C15ULL, 0xBF58476D1CE4E5B9ULL, 0x94D049BB133111EBULL, 0xFF51AFD7ED558CCDULL,
      0xC4CEB9FE1A85EC53ULL, 0xD6E8FEB86659FD93ULL, 0xA0761D6478BD642FULL, 0xE7037ED1A0B428DBULL,
      0x8EBC6AF09C88C6E3ULL, 0x589965CC75374CC3ULL, 0x1D8E4E27C47D124FULL, 0xEB44ACCAB455D165ULL,
      0x2545F4914F6CDD1DULL, 0x9FB21C651E98DF25ULL, 0xCA5A826395121157ULL, 0x6A09E667F3BCC909ULL};
  static_assert(std::size(KEYS) >= 2 * COMMON_FIELDS.size());
  std::uint64_t h = 0;
  for (std::size_t k = 0; k < COMMON_FIELDS.size(); ++k) {
    const std::string_view part = values[static_cast<std::size_t>(COMMON_FIELDS[k])];
    const char* p = part.data();
    const std::size_t n = part.size();
    std::uint64_t head = 0, tail = 0;
    if (n >= 8) {
      head = byte_scan::load_word<std::uint64_t>(p);
      tail = byte_scan::load_word<std::uint64_t>(p + n - 8);
    } else if (n >= 4) {
      head = byte_scan::load_word<std::uint32_t>(p);
      tail = byte_scan::load_word<std::uint32_t>(p + n - 4);
    } else if (n > 0) {
      head = byte_scan::load_word<std::uint8_t>(p) << 16 |
             byte_scan::load_word<std::uint8_t>(p + n / 2) << 8 |
             byte_scan::load_word<std::uint8_t>(p + n - 1);
    }
    h += (head + KEYS[2 * k]) * (tail + n + KEYS[2 * k + 1]);
  }
  h ^= h >> 32;
  h *= 0xFF51AFD7ED558CCDULL;
  return h ^ (h >> 29);
}

// Copies the values of `fields` to `p`, one after another; returns the end.
template <typename Fields>
char* copy_values(char* p, const FieldValues& values, const Fields& fields) {
  for (Field f : fields) {
    const std::string_view part = values[static_cast<std::size_t>(f)];
    if (!part.empty()) std::memcpy(p, part.data(), part.size());
    p += part.size();
  }
  return p;
}

// Room for a record in a buffer of its own, with its control block in the same allocation: the own
// bytes first, then the common run, copied.
RecordArena::Room room_alone(std::size_t own_bytes, const FieldValues& values, std::size_t common_bytes) {
  std::shared_ptr<char[]> buffer = std::make_shared_for_overwrite<char[]>(own_bytes + common_bytes);
  char* const run = buffer.get() + own_bytes;
  copy_values(run, values, COMMON_FIELDS);
  return {std::shared_ptr<char>(buffer, buffer.get()), run};
}

}  // namespace

RecordArena::Room RecordArena::place(std::size_t own_bytes, const FieldValues& values,
                                     std::size_t common_bytes) {
  // Blocks of whole huge pages, so that every page of a block can be one.
  constexpr std::size_t BLOCK = 4 * platform::HUGE_PAGE_SIZE;
  const std::size_t bytes = own_bytes + common_bytes;
  if (bytes > BLOCK / 16) return room_alone(own_bytes, values, common_bytes);
  if (capacity_ - used_ < bytes) {
    block_ = std::shared_ptr<char>(static_cast<char*>(bulk::allocate(BLOCK)),
                                   [](char* p) { bulk::deallocate(p, BLOCK); });
    used_ = 0;
    capacity_ = BLOCK;
    placed_ = {};
  }
  std::shared_ptr<char> own(block_, block_.get() + used_);
  used_ += own_bytes;
  if (common_bytes == 0) return {std::move(own), nullptr};

  const std::uint64_t hash = fingerprint(values);
  Placed& slot = placed_[hash % PLACED_SLOTS];
  if (slot.size == common_bytes && slot.hash == hash &&
      equal_run(block_.get() + slot.offset, values, common_bytes))
    return {std::move(own), block_.get() + slot.offset};
  // Offsets within a block fit 32 bits.
  slot = {hash, static_cast<std::uint32_t>(used_), static_cast<std::uint32_t>(common_bytes)};
  copy_values(block_.get() + used_, values, COMMON_FIELDS);
  used_ += common_bytes;
  return {std::move(own), block_.get() + slot.offset};
}

JournalRecord::JournalRecord(RecordOrigin origin, const FieldValues& values, std::string_view agent)
    : JournalRecord(origin, values, nullptr, agent) {}

JournalRecord::JournalRecord(RecordOrigin origin, const FieldValues& values, RecordArena& arena,
                             std::string_view agent)
    : JournalRecord(origin, values, &arena, agent) {}

JournalRecord::JournalRecord(RecordOrigin origin, const FieldValues& values, RecordArena* arena,
                             std::string_view agent)
    : origin_(origin) {
  if (agent.size() > MAX_AGENT_BYTES) throw std::length_error("journal record's agent too long");
  agent_size_ = static_cast<std::uint16_t>(agent.size());
  std::size_t run_size[2] = {0, 0};
  const auto take = [&](const auto& fields, std::size_t& size) {
    for (Field f : fields) {
      const auto i = static_cast<std::size_t>(f);
      size += values[i].size();
      ends_[i] = static_cast<std::uint32_t>(size);  // checked below
    }
  };
  take(OWN_FIELDS, run_size[0]);
  take(COMMON_FIELDS, run_size[1]);
  if (run_size[0] + run_size[1] + agent.size() > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("journal record too large");
  if (run_size[0] + run_size[1] + agent.size() == 0) return;
  // The agent lies behind the own values, in the same room.
  const std::size_t own_bytes = run_size[0] + agent.size();
  RecordArena::Room room =
      arena ? arena->place(own_bytes, values, run_size[1]) : room_alone(own_bytes, values, run_size[1]);
  char* const own_end = copy_values(room.own.get(), values, OWN_FIELDS);
  if (!agent.empty()) std::memcpy(own_end, agent.data(), agent.size());
  common_ = room.common;
  data_ = std::move(room.own);
}

FieldValues JournalRecord::values() const {
  FieldValues out;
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
  *this = JournalRecord(origin_, values, agent());
}

bool operator==(const JournalRecord& a, const JournalRecord& b) {
  // Copies share their values, so most comparisons of a list with its copy end at the pointers.
  const auto same = [](const char* x, const char* y, std::size_t size) {
    return size == 0 || x == y || std::memcmp(x, y, size) == 0;
  };
  return a.origin_ == b.origin_ && a.ends_ == b.ends_ && a.agent_size_ == b.agent_size_ &&
         same(a.data_.get(), b.data_.get(), a.own_size() + a.agent_size_) &&
         same(a.common_, b.common_, a.common_size());
}

const std::array<Field, FIELD_COUNT>& JournalRecord::key_order() const {
  return origin_ == RecordOrigin::Automatic ? AUTOMATIC_ORDER : MANUAL_ORDER;
}

std::array<Field, FIELD_COUNT> column_order(const RecordList& records) {
  return records.empty() ? MANUAL_ORDER : records.front().key_order();
}

}  // namespace kelmora
