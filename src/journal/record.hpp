#pragma once
// The journal entry. A record holds the 16 fields of JOURNAL_FIELDS as texts; its key order depends on
// its origin (automatic records list RecordId last, manual records first), and that order shows in the
// exports and the website's records.json. Two orders exist, so a record keeps its values by field beside
// its origin instead of a map.
//
// A synchronisation holds hundreds of thousands of records, so a record's values lie back to back in
// buffers, found through their end offsets, and the records a synchronisation makes share large
// blocks of a RecordArena instead of costing an allocation each. The values split into two runs: the
// record's own, and the common ones (COMMON_FIELDS: month, program, artifact name, capture mode,
// source, status, signer, quality), which mostly repeat from one record to the next. Records an arena
// places in the same block share one copy of an equal common run, which spares a good third of the
// values' memory. Records are built whole and not changed afterwards, so a copy shares the buffers;
// set() exists for building test data and gives the record buffers of its own.
//
// Agent: a record of the team journal (read back from a kelmora.csv with the column "Agent") carries
// the name of the machine that sent it, behind its own values in the same buffer; a record of this
// machine's own journal carries an empty one. At most MAX_AGENT_BYTES bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmora {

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

// The fields whose values lie in a record's common run, in the order they lie there.
inline constexpr std::array<Field, 8> COMMON_FIELDS = {
    Field::Month,  Field::Program, Field::ArtifactName, Field::CaptureMode,
    Field::Source, Field::Status,  Field::Signer,       Field::RecordQuality};

// A record's values by field (JOURNAL_FIELDS order).
using FieldValues = std::array<std::string_view, FIELD_COUNT>;

// Storage for the values of many records made one after another. Blocks of a few MiB are filled in
// turn; each block lives as long as any record placed in it, so records outlive the arena and are
// copied, moved and handed to other threads as usual. A record kept after its list is gone keeps its
// whole block. Not for use by several threads at once.
class RecordArena {
 public:
  RecordArena() = default;
  RecordArena(const RecordArena&) = delete;
  RecordArena& operator=(const RecordArena&) = delete;

  struct Room {
    std::shared_ptr<char> own;  // `own_bytes` to be filled by the caller; owns the block
    const char* common;         // the common run, already in place; lives as long as `own`
  };
  // Room for a record: `own_bytes` bytes of its own, and its common run, the values of
  // COMMON_FIELDS in `values` one after another (`common_bytes` in all). The run is one placed in the
  // same block before when an equal one was, else a copy right behind the own room. A request larger
  // than a good share of a block gets an allocation of its own, holding both.
  Room place(std::size_t own_bytes, const FieldValues& values, std::size_t common_bytes);

 private:
  // Common runs placed in the current block, found by a fingerprint of their values; a newer run
  // takes the slot of an older one.
  struct Placed {
    std::uint64_t hash = 0;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
  };
  static constexpr std::size_t PLACED_SLOTS = 64;

  std::shared_ptr<char> block_;
  std::size_t used_ = 0;
  std::size_t capacity_ = 0;
  std::array<Placed, PLACED_SLOTS> placed_{};
};

class JournalRecord {
 public:
  // A record whose values are all empty.
  JournalRecord() = default;
  explicit JournalRecord(RecordOrigin origin) : origin_(origin) {}
  // A record with these values, by field (JOURNAL_FIELDS order), sent by `agent` (empty: this
  // machine). Throws std::length_error when the values together exceed 4 GiB or the agent
  // MAX_AGENT_BYTES.
  JournalRecord(RecordOrigin origin, const FieldValues& values, std::string_view agent = {});
  // The same, with the values placed in `arena`.
  JournalRecord(RecordOrigin origin, const FieldValues& values, RecordArena& arena,
                std::string_view agent = {});

  static constexpr std::size_t MAX_AGENT_BYTES = 0xFFFF;

  RecordOrigin origin() const { return origin_; }
  // The machine that sent the record to the team journal; empty for this machine's own records.
  std::string_view agent() const { return {data_.get() + own_size(), agent_size_}; }

  // The view is returned const so that `record[f] = text`, which would assign to a temporary and
  // change nothing, does not compile; set() changes a value.
  const std::string_view operator[](Field f) const {
    const auto i = static_cast<std::size_t>(f);
    const std::uint32_t begin = ends_[RUN_PREVIOUS[i]];
    return {(IN_COMMON_RUN[i] ? common_ : data_.get()) + begin, ends_[i] - begin};
  }
  // Value by field name; nullopt for a name that is not a journal field.
  std::optional<std::string_view> get(std::string_view name) const;

  // Replaces one value (the agent stays). Rebuilds the whole buffer: meant for building records piece
  // by piece in tests and sample data, not for hot paths.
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
  static constexpr std::array<bool, FIELD_COUNT> IN_COMMON_RUN = [] {
    std::array<bool, FIELD_COUNT> in{};
    for (Field f : COMMON_FIELDS) in[static_cast<std::size_t>(f)] = true;
    return in;
  }();
  // The field before each one in the same run; FIELD_COUNT (whose end stays 0) for the first of a run.
  static constexpr std::array<std::uint8_t, FIELD_COUNT> RUN_PREVIOUS = [] {
    std::array<std::uint8_t, FIELD_COUNT> previous{};
    std::uint8_t last[2] = {FIELD_COUNT, FIELD_COUNT};
    for (std::size_t i = 0; i < FIELD_COUNT; ++i) {
      previous[i] = last[IN_COMMON_RUN[i]];
      last[IN_COMMON_RUN[i]] = static_cast<std::uint8_t>(i);
    }
    return previous;
  }();
  // The last field of a run, whose end is the run's size.
  static constexpr std::size_t last_of_run(bool common) {
    std::size_t last = 0;
    for (std::size_t i = 0; i < FIELD_COUNT; ++i)
      if (IN_COMMON_RUN[i] == common) last = i;
    return last;
  }
  std::uint32_t own_size() const { return ends_[last_of_run(false)]; }
  std::uint32_t common_size() const { return ends_[last_of_run(true)]; }

  FieldValues values() const;

  JournalRecord(RecordOrigin origin, const FieldValues& values, RecordArena* arena, std::string_view agent);

  std::shared_ptr<const char>
      data_;  // the own run and the agent, shared with copies; never written after construction
  const char* common_ = nullptr;  // the common run, kept alive by data_'s owner
  // End offset of each value in its run, and a last one that stays 0.
  std::array<std::uint32_t, FIELD_COUNT + 1> ends_{};
  RecordOrigin origin_ = RecordOrigin::Manual;
  std::uint16_t agent_size_ = 0;  // in the padding behind origin_: the record stays as large as it was
};

using RecordList = std::vector<JournalRecord>;

// The key order of the first record of a list (the column order of the structured exports), or
// JOURNAL_FIELDS order for an empty list.
std::array<Field, FIELD_COUNT> column_order(const RecordList& records);

}  // namespace kelmora
