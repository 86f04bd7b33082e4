#pragma once
// The results page body: cards, coverage note, data links, live filter and the sortable record table.
#include <string>
#include <string_view>

#include "journal/record.hpp"

namespace kelmora {
struct JournalStats;
}
namespace kelmora::wrapper {
struct CaptureStatus;
}

namespace kelmora::site {

// The body of ergebnisse.html ("de") or en/results.html. One table row per record in the given order;
// an empty list gives one row that spans all columns and shows the capture status message.
std::string results_body(const RecordList& records, const JournalStats& stats, std::string_view lang,
                         const wrapper::CaptureStatus& wrapper_status);

// The text a date cell shows: the first 19 characters of the stored time stamp, "T" shown as a blank.
std::string shown_timestamp(std::string_view value);

}  // namespace kelmora::site
