#pragma once
// Whether a synchronisation may read on from the one before it (read only what the raw logs gained) or
// must read the logs whole, and why. A Synchroniser (sync.hpp) tells which of these its last run met;
// the first reason found is the one told, in the order of the enumeration's checks in sync.cpp.
#include <cstdint>
#include <string_view>

namespace kelmora {

enum class ReadOnDecision : std::uint8_t {
  ReadOn,  // the kept records stand: only the rows the logs gained and the clock-bound rows were read
  // No run before this one left what reading on needs: the Synchroniser's first run, or a single
  // synchronisation (sync_journal_checked).
  FirstRun,
  PreviousRunFailed,   // the run before threw; what it had learned is dropped
  OtherWorkspace,      // the run before wrote another workspace
  OtherSourceRoot,     // the run before read another signing folder
  OtherMirrorSetting,  // the run before mirrored where this one does not, or the other way round
  UtcOffsetChanged,    // another local UTC offset at `now`: times written without an offset move
  LogShrank,           // a log holds fewer bytes than the run before read (or the ledger says it shrank)
  // The reading before ended inside a row (a quote never closed, a last row without its line end or
  // a lone CR that a LF may still follow): the row's end is still to come.
  LogEndedInsideRow,
  // A clock-bound row's identity (which moves with the clock) is another row's too, now or in the run
  // before: which of the two wins depends on where they stand, which only the whole reading knows.
  ClockBoundIdentityShared,
  // A clock-bound record of the run before is not in the kept records once: they are not the records
  // they were taken for.
  ClockBoundRecordMissing,
  LedgerUnusable,      // the ledger has no usable entry for a log, so it proves nothing
  LedgerEntryDiffers,  // a log's last ledger entry is not the run before's (another program synchronised)
  LogRewritten,        // the ledger found the part of a log read before changed
  LogUnavailable,      // the ledger found a log missing or unreadable
};

// The enumerator's name ("ReadOn", "LogShrank", ...), for test output and the benchmarks.
std::string_view read_on_decision_name(ReadOnDecision decision);

}  // namespace kelmora
