#pragma once
// The journal entry. A record holds the 16 fields of JOURNAL_FIELDS as texts; its key order depends on
// its origin (automatic records list RecordId last, manual records first), and that order shows in the
// exports and the website's records.json. Two orders exist, so a record keeps its values in a fixed
// array beside its origin instead of a map.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmora {

inline constexpr std::string_view VERSION = "0.1.5";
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
    "RecordId",   "TimestampLocal", "TimestampUTC", "Month",         "Program",      "ArtifactName",
    "ArtifactPath", "CaptureMode",  "Source",       "Status",        "OperationId",  "Signer",
    "FileSha256", "Notes",          "OriginalRunId", "RecordQuality"};

// The field with this exact name, if any.
std::optional<Field> field_from_name(std::string_view name);
inline std::string_view field_name(Field f) { return JOURNAL_FIELDS[static_cast<std::size_t>(f)]; }

enum class RecordOrigin : std::uint8_t {
  Automatic,  // from signature-log.csv: JOURNAL_FIELDS order with RecordId moved to the end
  Manual,     // from manual-signature-log.csv: JOURNAL_FIELDS order
};

class JournalRecord {
 public:
  JournalRecord() = default;
  explicit JournalRecord(RecordOrigin origin) : origin_(origin) {}

  RecordOrigin origin() const { return origin_; }

  const std::string& operator[](Field f) const { return values_[static_cast<std::size_t>(f)]; }
  std::string& operator[](Field f) { return values_[static_cast<std::size_t>(f)]; }
  // Value by field name; nullptr for a name that is not a journal field.
  const std::string* get(std::string_view name) const;

  // The record's own key order.
  const std::array<Field, FIELD_COUNT>& key_order() const;
  // Calls fn(name, value) for every field in the record's own key order.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    for (Field f : key_order()) fn(field_name(f), (*this)[f]);
  }

  friend bool operator==(const JournalRecord&, const JournalRecord&) = default;

 private:
  std::array<std::string, FIELD_COUNT> values_{};
  RecordOrigin origin_ = RecordOrigin::Manual;
};

using RecordList = std::vector<JournalRecord>;

// The key order of the first record of a list (the column order of the structured exports), or
// JOURNAL_FIELDS order for an empty list.
std::array<Field, FIELD_COUNT> column_order(const RecordList& records);

}  // namespace kelmora
