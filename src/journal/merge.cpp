#include "journal/merge.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "core/byte_scan.hpp"
#include "core/tasks.hpp"
#include "journal/prefetch.hpp"

namespace kelmora {

namespace {

// The journal's order: (TimestampUTC, RecordId), greatest first.
bool comes_before(const JournalRecord& a, const JournalRecord& b) {
  const int c = a[Field::TimestampUTC].compare(b[Field::TimestampUTC]);
  if (c != 0) return c > 0;
  return a[Field::RecordId] > b[Field::RecordId];
}

// A quick hash of an identity (mostly 24 hexadecimal digits), eight bytes at a time.
std::uint64_t identity_hash(std::string_view s) {
  std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ s.size();
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    h = (h ^ byte_scan::load_word<std::uint64_t>(s.data() + i)) * 0xFF51AFD7ED558CCDULL;
    h ^= h >> 32;
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, s.data() + i, s.size() - i);
  h = (h ^ tail) * 0xC4CEB9FE1A85EC53ULL;
  return h ^ (h >> 29);
}

}  // namespace

RecordCollector::RecordCollector(std::size_t expected, std::size_t sort_two_threads_from)
    : sort_two_threads_from_(sort_two_threads_from) {
  records_.reserve(expected);
  prefixes_.reserve(expected);
  std::size_t capacity = 16;
  while (capacity < expected * 2) capacity *= 2;
  // Filled at once and then read all over: huge pages spare most page faults and translation misses.
  bulk::prefer_huge_pages(records_);
  slots_.assign(capacity, Slot{});
}

void RecordCollector::add(JournalRecord&& record) {
  records_.push_back(std::move(record));
  const auto newest = static_cast<std::uint32_t>(records_.size() - 1);
  // The sort key's prefix is taken now, while the record is still in the cache.
  prefixes_.push_back(UtcPrefix::of(records_[newest][Field::TimestampUTC]));
  const std::uint64_t hash = identity_hash(records_[newest][Field::RecordId]);
  memory_hint::prefetch(&slots_[hash & (slots_.size() - 1)]);
  pending_ = pending_ != NONE ? enter(pending_, pending_hash_, newest) : newest;
  pending_hash_ = hash;
}

bool RecordCollector::was_shared(std::string_view id) const {
  return std::binary_search(replaced_.begin(), replaced_.end(), identity_hash(id));
}

RecordList RecordCollector::take_sorted() {
  if (pending_ != NONE) enter(pending_, pending_hash_, NONE);
  pending_ = NONE;
  std::sort(replaced_.begin(), replaced_.end());
  bulk::release(slots_);
  struct Key {
    UtcPrefix utc;
    std::uint32_t index;
  };
  bulk::Vector<Key> keys;
  keys.reserve(records_.size());
  for (std::uint32_t i = 0; i < records_.size(); ++i) keys.push_back({prefixes_[i], i});
  bulk::release(prefixes_);
  const auto greater = [this](const Key& a, const Key& b) {
    if (a.utc != b.utc) return b.utc < a.utc;
    return comes_before(records_[a.index], records_[b.index]);
  };
  // The identities are unique, so the order is total and any sort gives the same list: the halves
  // are sorted side by side and then merged.
  bulk::Vector<std::uint32_t> order(keys.size());
  const auto middle = keys.begin() + static_cast<std::ptrdiff_t>(keys.size() / 2);
  if (tasks::worth_splitting(keys.size(), sort_two_threads_from_)) {
    tasks::run_side_by_side([&] { std::sort(middle, keys.end(), greater); },
                            [&] { std::sort(keys.begin(), middle, greater); });
    auto a = keys.begin();
    auto b = middle;
    for (std::uint32_t& slot : order) {
      const bool take_b = a == middle || (b != keys.end() && greater(*b, *a));
      slot = (take_b ? b++ : a++)->index;
    }
  } else {
    std::sort(keys.begin(), keys.end(), greater);
    for (std::size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].index;
  }
  bulk::release(keys);
  // Put every record in its place by following the cycles of the permutation: each record moves
  // once, and no second list of records is needed.
  // The cycles jump across the whole list, so every record that moves is first fetched into the
  // cache a few steps ahead of its move; otherwise each move waits for memory.
  constexpr int LOOKAHEAD = 8;
  for (std::size_t start = 0; start < order.size(); ++start) {
    if (order[start] == start || order[start] == DONE) continue;
    JournalRecord held = std::move(records_[start]);
    std::size_t j = start;
    std::size_t ahead = start;
    for (int k = 0; k < LOOKAHEAD && order[ahead] != start; ++k) {
      ahead = order[ahead];
      prefetch_record(ahead);
    }
    while (order[j] != start) {
      const std::size_t from = order[j];
      if (order[ahead] != start && order[ahead] != DONE) {
        ahead = order[ahead];
        prefetch_record(ahead);
      }
      records_[j] = std::move(records_[from]);
      order[j] = DONE;
      j = from;
    }
    records_[j] = std::move(held);
    order[j] = DONE;
  }
  return std::move(records_);
}

// Enters record `index`. When a record with the same identity is already in the table, that one
// takes the new values in its place and `index` leaves the list: the list's last record, `newest`
// (NONE when there is none after `index`), moves into the gap. Returns where `newest` is now.
std::uint32_t RecordCollector::enter(std::uint32_t index, std::uint64_t hash, std::uint32_t newest) {
  if (records_.size() * 2 > slots_.size()) grow();
  const auto tag = static_cast<std::uint32_t>(hash >> 32);
  const std::string_view id = records_[index][Field::RecordId];
  for (std::size_t pos = hash & (slots_.size() - 1);; pos = (pos + 1) & (slots_.size() - 1)) {
    Slot& slot = slots_[pos];
    if (slot.index == EMPTY) {
      slot = {tag, index};
      return newest;
    }
    if (slot.tag == tag && records_[slot.index][Field::RecordId] == id) {
      replaced_.push_back(hash);
      records_[slot.index] = std::move(records_[index]);
      prefixes_[slot.index] = prefixes_[index];
      std::uint32_t moved = newest;
      if (newest != NONE) {
        records_[index] = std::move(records_[newest]);
        prefixes_[index] = prefixes_[newest];
        moved = index;
      }
      records_.pop_back();
      prefixes_.pop_back();
      return moved;
    }
  }
}

void RecordCollector::grow() {
  bulk::Vector<Slot> old = std::move(slots_);
  slots_.assign(old.size() * 2, Slot{});
  for (const Slot& s : old) {
    if (s.index == EMPTY) continue;
    const std::uint64_t hash = identity_hash(records_[s.index][Field::RecordId]);
    std::size_t pos = hash & (slots_.size() - 1);
    while (slots_[pos].index != EMPTY) pos = (pos + 1) & (slots_.size() - 1);
    slots_[pos] = s;
  }
}
void RecordCollector::prefetch_record(std::size_t index) const {
  memory_hint::prefetch_range(&records_[index], sizeof(JournalRecord));
}

// ---- reading on -----------------------------------------------------------------------------------

ReadOnDecision merge_fresh(RecordList& kept, std::span<const std::string_view> gone,
                           std::vector<FreshRecord>& fresh) {
  if (fresh.empty()) return ReadOnDecision::ReadOn;

  // The identities met anew: the fresh record that has the identity now, and whether it was a
  // clock-bound row's, whose old record left with its old time.
  constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  struct Touched {
    std::size_t fresh = NONE;
    bool gone = false;
  };
  std::unordered_map<std::string_view, Touched> touched;
  touched.reserve(2 * fresh.size());
  for (const std::string_view id : gone) touched[id].gone = true;
  const std::size_t gone_count = touched.size();
  std::vector<char> dropped(fresh.size(), 0);
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    Touched& t = touched[fresh[i].record[Field::RecordId]];
    if (t.fresh != NONE) {
      if (fresh[t.fresh].clock_bound || fresh[i].clock_bound) return ReadOnDecision::ClockBoundIdentityShared;
      dropped[t.fresh] = 1;  // fresh records come in reading order: the later one wins
    }
    t.fresh = i;
  }

  // A filter of the identities met anew, one bit per identity hash: most kept records are passed by
  // a look at one bit, without a lookup in the table.
  std::size_t filter_bits = 64;
  while (filter_bits < 64 * touched.size()) filter_bits *= 2;
  std::vector<std::uint64_t> filter(filter_bits / 64, 0);
  const auto filter_bit = [&](std::string_view id) {
    const std::uint64_t bit = identity_hash(id) & (filter_bits - 1);
    return std::pair{bit / 64, std::uint64_t{1} << (bit % 64)};
  };
  for (const auto& [id, t] : touched) {
    const auto [word, mask] = filter_bit(id);
    filter[word] |= mask;
  }

  // The kept records close up in place, and the new ones are merged in from the back: the list's
  // memory is in use already, where a new list of a million records would first have to be faulted in.
  RecordList& list = kept;
  std::size_t kept_count = 0;
  std::size_t gone_found = 0;
  for (JournalRecord& record : list) {
    const std::string_view id = record[Field::RecordId];
    const auto [word, mask] = filter_bit(id);
    const auto it = (filter[word] & mask) != 0 ? touched.find(id) : touched.end();
    bool keep = it == touched.end();
    if (!keep) {
      const Touched& t = it->second;
      if (t.gone) {
        ++gone_found;  // no other record had a clock-bound row's identity, so this is that row's
      } else if (fresh[t.fresh].clock_bound) {
        return ReadOnDecision::ClockBoundIdentityShared;
      } else if (fresh[t.fresh].record.origin() == RecordOrigin::Automatic &&
                 record.origin() == RecordOrigin::Manual) {
        dropped[t.fresh] = 1;  // every manual row comes after every automatic one
        keep = true;
      }
      // otherwise the fresh record, read later, takes the old one's place
    }
    if (keep) {
      if (&list[kept_count] != &record) list[kept_count] = std::move(record);
      ++kept_count;
    }
  }
  if (gone_found != gone_count) return ReadOnDecision::ClockBoundRecordMissing;

  RecordList added;
  for (std::size_t i = 0; i < fresh.size(); ++i)
    if (!dropped[i]) added.push_back(std::move(fresh[i].record));
  std::sort(added.begin(), added.end(), comes_before);
  list.resize(kept_count + added.size());
  // From the last new record to the first: the kept records that come after it move back as one
  // block, found by a binary search, and it takes its place in front of them. A few new records in a
  // million kept ones cost a few searches, not a comparison per record.
  const auto begin = list.begin();
  auto from = begin + static_cast<std::ptrdiff_t>(kept_count);
  auto to = list.end();
  for (std::size_t i = added.size(); i > 0; --i) {
    const JournalRecord& newcomer = added[i - 1];
    const auto after =
        std::partition_point(begin, from, [&](const JournalRecord& r) { return comes_before(r, newcomer); });
    to = std::move_backward(after, from, to);
    from = after;
    *--to = std::move(added[i - 1]);
  }
  return ReadOnDecision::ReadOn;
}

}  // namespace kelmora
