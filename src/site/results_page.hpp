#pragma once
// The results page body: cards, coverage note, data links, live filter and the sortable record table.
#include <optional>
#include <string>
#include <string_view>

#include "azure/quota.hpp"
#include "journal/failure_log.hpp"
#include "journal/record.hpp"

namespace kelmora {
struct JournalStats;
}
namespace kelmora::wrapper {
struct CaptureStatus;
}

namespace kelmora::site {

// The body of ergebnisse.html ("de") or en/results.html. One table row per record in the given order;
// an empty list gives one row that spans all columns and shows the capture status message. The
// failed attempts of the wrapper follow in a panel of their own (failures_section()); without any
// the body is exactly what it was before failures were logged. With a quota meter the card row ends
// with the quota's card (quota_card()).
std::string results_body(const RecordList& records, const JournalStats& stats, std::string_view lang,
                         const wrapper::CaptureStatus& wrapper_status, const FailureList& failures = {},
                         const std::optional<azure::QuotaMeter>& quota = std::nullopt);

// The card of the signing quota's meter in the billing month: the percentage, or the count when no
// plan is chosen; the caption; the count against the quota (or that no plan is chosen); and the note
// that only the signings this journal knows are counted. Its title holds all lines of the meter.
// Numbers are written plainly ("4000", "12.5 %"), as everywhere on the site; every text is escaped.
std::string quota_card(const azure::QuotaMeter& meter, std::string_view lang);

// The panel of failed signing attempts, newest first: a heading ("Fehlgeschlagene Signierversuche" /
// "Failed signing attempts", id "fehlschlaege" / "failures"), a note that they are not in the journal,
// and a sortable table (time, program, file, phase, error code, cause, explanation with what to do,
// message) whose every value is escaped. The page carries no concrete Azure identifiers: the logged
// endpoint, account and profile are left out, and where the message names them (or any regional
// code-signing host) they show as "[Endpoint]", "[Konto]" / "[account]", "[Profil]" / "[profile]".
// Empty text for no failures.
std::string failures_section(const FailureList& failures, std::string_view lang);

// The text a date cell shows: the first 19 characters of the stored time stamp, "T" shown as a blank.
std::string shown_timestamp(std::string_view value);

}  // namespace kelmora::site
