#pragma once
// The memory of record lists, handed back and taken again. A long-running program synchronises again
// and again (the desktop window's refreshes); each run keeps a copy of its records for the next one,
// and a list of a million records that is new must first be faulted in, which takes as long as the
// copying itself. The list a caller is done with (the one a later run's list replaced) is handed back
// here instead, and the next run keeps its copy in that memory.
//
// The pool holds one list at most: a list handed back replaces the one held. Safe to use from several
// threads at once (the window hands lists back on its work thread).
#include <cstddef>
#include <mutex>

#include "journal/record.hpp"

namespace kelmora {

class RecordPool {
 public:
  // Takes back a list the caller is done with: its records are destroyed now, on the calling thread,
  // and its memory is held for take().
  void give_back(RecordList&& spent);

  // An empty list with room for at least `room` records: the one held when its room fits (at least
  // `room` less half the part of it above `used`, at most twice `room`; a list handed back was made with
  // such room for an older, smaller list), else a new one whose memory prefers huge pages. The list
  // held is let go of either way, before a new one is made.
  RecordList take(std::size_t used, std::size_t room);

  // Lets go of the list held, if any.
  void drop();

 private:
  std::mutex mutex_;
  RecordList spare_;  // empty, with the memory of a list handed back
};

}  // namespace kelmora
