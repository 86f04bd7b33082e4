#pragma once
// Measuring helpers and synthetic journals shared by the benchmarks (POSIX).
#include <cstddef>

#include "journal/record.hpp"

namespace kelmora::bench {

// Processor time of this process so far, user and system, in seconds.
double cpu_seconds();
// Peak resident memory of this process so far, in KiB.
long peak_rss_kib();
// A journal of `count` varied records of both origins: umlauts, XML specials, quotes and line breaks in
// some values, months spread over a year.
RecordList synthetic_records(std::size_t count);

}  // namespace kelmora::bench
