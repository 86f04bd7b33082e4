#pragma once
// The journal entry. A record holds the 16 fields of JOURNAL_FIELDS as texts; its key order depends on
// its origin (automatic records list RecordId last, manual records first), and that order shows in the
// exports and the website's records.json. Two orders exist, so a record keeps its values by field beside
// its origin instead of a map.
//
// A synchronisation holds hundreds of thousands of records, so a record's 16 values lie back to back in
// one buffer, found through their end offsets, and the records a synchronisation makes share large
// blocks of a RecordArena instead of costing an allocation each. Records are built whole and not changed
// afterwards, so a copy shares the buffer; set() exists for building test data and gives the record a
// buffer of its own.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelmora/build_settings.hpp"

namespace kelmora {

inline constexpr std::string_view VERSION = build::VERSION;
inline constexpr std::string_view PRODUCT_NAME = "Kelmora";

enum class Field : std::uint8_t {
  RecordId,
  TimestampLocal,
  TimestampUTC,
  Month,
  Program,
  ArtifactName,
  ArtifactPath,
  CaptureMode,
  Source,
  Status,
  OperationId,
  Signer,
  FileSha256,
  Notes,
  OriginalRunId,
  RecordQuality,
};

inline constexpr std::size_t FIELD_COUNT = 16;

inline constexpr std::array<std::string_view, FIELD_COUNT> JOURNAL_FIELDS = {
    "RecordId",     "TimestampLocal", "TimestampUTC",  "Month",        "Program",     "ArtifactName",
    "ArtifactPath", "CaptureMode",    "Source",        "Status",       "OperationId", "Signer",
    "FileSha256",   "Notes",          "OriginalRunId", "RecordQuality"};

// The field with this exact name, if any.
std::optional<Field> field_from_name(std::string_view name);
inline std::string_view field_name(Field f) { return JOURNAL_FIELDS[static_cast<std::size_t>(f)]; }

enum class RecordOrigin : std::uint8_t {
  Automatic,  // from signature-log.csv: JOURNAL_FIELDS order with RecordId moved to the end
  Manual,     // from manual-signature-log.csv: JOURNAL_FIELDS order
};

// Storage for the values of many records made one after another. Blocks of a few MiB are filled in
// turn; each block lives as long as any record placed in it, so records outlive the arena and are
// copied, moved and handed to other threads as usual. A record kept after its list is gone keeps its
// whole block. Not for use by several threads at once.
class RecordArena {
 public:
  RecordArena() = default;
  RecordArena(const RecordArena&) = delete;
  RecordArena& operator=(const RecordArena&) = delete;

  // Room for `bytes` bytes, owned together with the block it lies in. A request larger than a good
  // share of a block gets an allocation of its own.
  std::shared_ptr<char> allocate(std::size_t bytes);

 private:
  std::shared_ptr<char> block_;
  std::size_t used_ = 0;
  std::size_t capacity_ = 0;
};

class JournalRecord {
 public:
  // A record whose values are all empty.
  JournalRecord() = default;
  explicit JournalRecord(RecordOrigin origin) : origin_(origin) {}
  // A record with these values, by field (JOURNAL_FIELDS order). Throws std::length_error when the
  // values together exceed 4 GiB.
  JournalRecord(RecordOrigin origin, const std::array<std::string_view, FIELD_COUNT>& values);
  // The same, with the values placed in `arena`.
  JournalRecord(RecordOrigin origin, const std::array<std::string_view, FIELD_COUNT>& values,
                RecordArena& arena);

  RecordOrigin origin() const { return origin_; }

  // The view is returned const so that `record[f] = text`, which would assign to a temporary and
  // change nothing, does not compile; set() changes a value.
  const std::string_view operator[](Field f) const {
    const auto i = static_cast<std::size_t>(f);
    const std::uint32_t begin = i == 0 ? 0 : ends_[i - 1];
    return {data_.get() + begin, ends_[i] - begin};
  }
  // Value by field name; nullopt for a name that is not a journal field.
  std::optional<std::string_view> get(std::string_view name) const;

  // Replaces one value. Rebuilds the whole buffer: meant for building records piece by piece in tests
  // and sample data, not for hot paths.
  void set(Field f, std::string_view value);

  // The record's own key order.
  const std::array<Field, FIELD_COUNT>& key_order() const;
  // Calls fn(name, value) for every field in the record's own key order.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    for (Field f : key_order()) fn(field_name(f), (*this)[f]);
  }

  friend bool operator==(const JournalRecord& a, const JournalRecord& b);

 private:
  std::array<std::string_view, FIELD_COUNT> values() const;
  std::uint32_t size() const { return ends_[FIELD_COUNT - 1]; }

  JournalRecord(RecordOrigin origin, const std::array<std::string_view, FIELD_COUNT>& values,
                RecordArena* arena);

  std::shared_ptr<const char> data_;               // shared with copies; never written after construction
  std::array<std::uint32_t, FIELD_COUNT> ends_{};  // end offset of each value in data_
  RecordOrigin origin_ = RecordOrigin::Manual;
};

using RecordList = std::vector<JournalRecord>;

// The key order of the first record of a list (the column order of the structured exports), or
// JOURNAL_FIELDS order for an empty list.
std::array<Field, FIELD_COUNT> column_order(const RecordList& records);

}  // namespace kelmora
