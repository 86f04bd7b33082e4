#pragma once
// Merging records by RecordId into the journal's order, the two ways a synchronisation does it:
// RecordCollector takes every row of a whole reading, merge_fresh() puts the rows a reading on met
// into the records kept from the run before. Both follow the rule of the full reading: rows come in
// reading order (the automatic log, then the manual one), a later row with an identity takes the place
// of the earlier one, and the list is ordered by (TimestampUTC, RecordId), greatest first.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/bulk_memory.hpp"
#include "core/packed_prefix.hpp"
#include "journal/normalise.hpp"
#include "journal/read_on.hpp"
#include "journal/record.hpp"

namespace kelmora {

// Collects the records of a whole reading by RecordId: a record with an identity already present
// replaces the stored one in its place. The identities sit in an open-addressing table of (hash tag,
// index) pairs, so a lookup touches a record only when the tags agree.
class RecordCollector final : public RecordSink {
 public:
  // `expected`: the most records to come (sizes the list once). `sort_two_threads_from`: from this many
  // records on, take_sorted() sorts two halves side by side.
  RecordCollector(std::size_t expected, std::size_t sort_two_threads_from);

  void add(JournalRecord&& record) override;

  // Whether a row with this identity took the place of another one (rarely true for a shared hash).
  // Valid after take_sorted().
  bool was_shared(std::string_view id) const;

  // The records in the journal's order. Once only.
  RecordList take_sorted();

 private:
  static constexpr std::uint32_t EMPTY = 0xFFFFFFFFu;
  static constexpr std::uint32_t NONE = 0xFFFFFFFFu;
  static constexpr std::uint32_t DONE = 0xFFFFFFFFu;
  // The upper half of the identity's hash (the lower bits pick the slot) and the record's index.
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t index = EMPTY;
  };
  // The first 24 bytes of the time stamp: "2026-06-15T10:00:00Z" whole, milliseconds included, so
  // that only entries of the same moment need their records looked at when sorting.
  struct UtcPrefix {
    PackedPrefix head;
    std::uint64_t tail = 0;  // bytes 16 to 23, packed as PackedPrefix packs its first eight
    static UtcPrefix of(std::string_view utc) {
      return {PackedPrefix(utc), PackedPrefix(utc.size() > 16 ? utc.substr(16) : std::string_view()).high};
    }
    friend bool operator==(const UtcPrefix&, const UtcPrefix&) = default;
    friend bool operator<(const UtcPrefix& a, const UtcPrefix& b) {
      return a.head != b.head ? a.head < b.head : a.tail < b.tail;
    }
  };
  std::uint32_t enter(std::uint32_t index, std::uint64_t hash, std::uint32_t newest);
  void grow();
  void prefetch_record(std::size_t index) const;

  RecordList records_;
  bulk::Vector<UtcPrefix> prefixes_;
  bulk::Vector<Slot> slots_;
  std::vector<std::uint64_t> replaced_;  // the hashes of identities met more than once
  std::uint32_t pending_ = NONE;         // the record still to be entered
  std::uint64_t pending_hash_ = 0;
  std::size_t sort_two_threads_from_;
};

// A record a reading on normalised anew: from a row the log gained or from a clock-bound row.
struct FreshRecord {
  JournalRecord record;
  bool clock_bound = false;
};

// Merges what a reading on met into the records of the run before, in place.
//   kept   the run before's records in the journal's order, each identity once;
//   gone   the identities the run before's clock-bound records had: those rows were read again at this
//          run's moment and are in `fresh`, so their old records leave;
//   fresh  the clock-bound rows read again and the rows the logs gained, in reading order.
// ReadOn: `kept` is the list the whole reading of the logs gives. Otherwise the list cannot be had this
// way and the logs must be read whole: ClockBoundIdentityShared (a clock-bound record shares its
// identity with another record, and where the rows stand decides the winner) or ClockBoundRecordMissing
// (an identity of `gone` is not in `kept`); `kept` is taken apart then and only fit to be dropped.
// `fresh` is taken apart either way.
ReadOnDecision merge_fresh(RecordList& kept, std::span<const std::string_view> gone,
                           std::vector<FreshRecord>& fresh);

}  // namespace kelmora
