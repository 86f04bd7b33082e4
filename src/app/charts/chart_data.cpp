#include "app/charts/chart_data.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "app/charts/program_color.hpp"

namespace kelmora::charts {
namespace {

const std::string UNKNOWN(UNKNOWN_PROGRAM);

// Program names in order of first occurrence, with their counts. Keys point into the records, so the
// hot loop copies no strings.
struct ProgramTally {
  std::vector<std::string_view> names;
  std::vector<std::size_t> counts;
  std::unordered_map<std::string_view, std::size_t> index;
  std::size_t last = 0;

  std::size_t add(std::string_view name) {
    // Files of one build are usually signed together: try the previous program first.
    if (!names.empty() && name == names[last]) {
      ++counts[last];
      return last;
    }
    auto [it, inserted] = index.try_emplace(name, names.size());
    if (inserted) {
      names.push_back(name);
      counts.push_back(0);
    }
    ++counts[it->second];
    last = it->second;
    return last;
  }

  // Indices by descending count; a stable sort keeps the order of first occurrence among ties.
  std::vector<std::size_t> chart_order() const {
    std::vector<std::size_t> order(names.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return counts[a] > counts[b]; });
    return order;
  }
};

}  // namespace

std::string_view program_of(const JournalRecord& record) {
  const std::string_view program = record[Field::Program];
  return program.empty() ? std::string_view(UNKNOWN) : program;
}

std::vector<std::pair<std::string, std::size_t>> count_months(const RecordList& records) {
  std::unordered_map<std::string_view, std::size_t> counts;
  // The journal is sorted by time, so runs of equal months are the rule: look a month up once per run.
  std::string_view last;
  std::size_t* counter = nullptr;
  for (const auto& record : records) {
    const std::string_view month = record[Field::Month];
    if (month.empty()) continue;
    if (counter == nullptr || month != last) {
      counter = &counts[month];
      last = month;
    }
    ++*counter;
  }
  std::vector<std::pair<std::string, std::size_t>> out;
  out.reserve(counts.size());
  for (const auto& [month, count] : counts) out.emplace_back(std::string(month), count);
  std::sort(out.begin(), out.end());
  return out;
}

ProgramCounts count_programs(const RecordList& records) {
  ProgramTally tally;
  for (const auto& record : records) tally.add(program_of(record));
  ProgramCounts out;
  out.reserve(tally.names.size());
  for (std::size_t i : tally.chart_order()) out.emplace_back(std::string(tally.names[i]), tally.counts[i]);
  return out;
}

ChartData build_chart_data(const RecordList& records) {
  ProgramTally tally;
  // month -> per-program counts indexed like tally.names
  std::unordered_map<std::string_view, std::vector<std::size_t>> monthly;
  std::string_view last_month;
  std::vector<std::size_t>* row = nullptr;  // the row of last_month; runs of equal months are the rule
  for (const auto& record : records) {
    const std::size_t program = tally.add(program_of(record));
    const std::string_view month = record[Field::Month];
    if (month.empty()) continue;
    if (row == nullptr || month != last_month) {
      row = &monthly[month];
      last_month = month;
    }
    if (row->size() <= program) row->resize(program + 1, 0);
    ++(*row)[program];
  }

  ChartData data;
  for (std::size_t i = 0; i < tally.names.size(); ++i)
    data.totals.emplace(std::string(tally.names[i]), tally.counts[i]);
  for (std::size_t i : tally.chart_order()) data.programs.emplace_back(tally.names[i]);
  for (const auto& [month, row] : monthly) {
    auto& target = data.monthly_programs[std::string(month)];
    for (std::size_t i = 0; i < row.size(); ++i)
      if (row[i] > 0) target.emplace(std::string(tally.names[i]), row[i]);
  }
  for (const auto& name : data.programs) data.color_map.emplace(name, program_color(name));
  return data;
}

ChartCounts count_for_charts(const RecordList& records,
                             const std::map<std::string, std::size_t>& failures_per_month) {
  ChartCounts counts;
  for (const auto& [month, count] : failures_per_month)
    if (!month.empty() && count > 0) counts.failure_months.emplace_back(month, count);
  counts.records = records.size();
  counts.months = count_months(records);
  counts.programs = count_programs(records);
  counts.data = build_chart_data(records);
  return counts;
}

}  // namespace kelmora::charts
