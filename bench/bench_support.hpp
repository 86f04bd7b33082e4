#pragma once
// Measuring helpers and synthetic journals shared by the benchmarks (POSIX).
#include <cstddef>
#include <functional>

#include "journal/record.hpp"

namespace kelmora::bench {

// Processor time of this process so far, user and system, in seconds.
double cpu_seconds();
// Peak resident memory of this process, in KiB: since the last reset_peak_rss() where the kernel
// keeps a resettable peak (Linux's VmHWM), else since the start.
long peak_rss_kib();
// Resident memory of this process now, in KiB; -1 where unknown.
long current_rss_kib();
// Starts the peak of peak_rss_kib() anew from the memory resident now (Linux); elsewhere nothing.
void reset_peak_rss();
// Runs `part` in a child process of its own, so that its memory and peak stay out of this process, and
// returns its result (1 when the child cannot be made or ends otherwise). Standard output is flushed
// before and in the child, so that what both print keeps its order.
int in_child(const std::function<int()>& part);
// A journal of `count` varied records of both origins: umlauts, XML specials, quotes and line breaks in
// some values, months spread over a year.
RecordList synthetic_records(std::size_t count);

}  // namespace kelmora::bench
