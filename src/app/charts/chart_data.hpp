#pragma once
// Counting the journal records for the charts. Only two fields are read: Month and Program. A record
// without a program counts as "Unbekannt"; a record without a month takes no part in the monthly counts.
#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "journal/record.hpp"

namespace kelmora::charts {

// Program name to count, in the order of the charts: descending count, equal counts in the order in
// which the names first occur in the record list (newest record first).
using ProgramCounts = std::vector<std::pair<std::string, std::size_t>>;

struct ChartData {
  std::map<std::string, std::size_t> totals;  // program name -> records over all months
  std::vector<std::string> programs;          // names by descending count, ties by first occurrence
  // month ("YYYY-MM") -> program name -> records in that month; only records with a month
  std::map<std::string, std::map<std::string, std::size_t>> monthly_programs;
  std::map<std::string, std::string> color_map;  // program name -> program_color(name)
};

// The program name a record counts under.
std::string_view program_of(const JournalRecord& record);

// Records per non-empty month, months ascending.
std::vector<std::pair<std::string, std::size_t>> count_months(const RecordList& records);
// Records per program, in chart order.
ProgramCounts count_programs(const RecordList& records);

ChartData build_chart_data(const RecordList& records);

// Everything the charts count, counted once per record list: a redraw (after a resize, say)
// then only lays out, however many records there are.
struct ChartCounts {
  std::size_t records = 0;
  std::vector<std::pair<std::string, std::size_t>> months;  // count_months()
  ProgramCounts programs;                                   // count_programs()
  ChartData data;                                           // build_chart_data()
  // Failed signing attempts per month (failure_log.hpp), months ascending; the month chart shows them
  // beside the signatures. Empty when the wrapper logged none.
  std::vector<std::pair<std::string, std::size_t>> failure_months;
};
ChartCounts count_for_charts(const RecordList& records,
                             const std::map<std::string, std::size_t>& failures_per_month = {});

}  // namespace kelmora::charts
