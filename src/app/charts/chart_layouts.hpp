#pragma once
// The four charts of the statistics window as pure layouts: records and canvas size in, drawing items
// out. Each layout draws the whole chart anew; nothing is cached between calls.
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "app/charts/chart_data.hpp"
#include "app/charts/chart_items.hpp"
#include "journal/record.hpp"

namespace kelmora::charts {

// Shown on the record charts when the capture status carries no message of its own.
inline constexpr std::string_view EMPTY_DATA_DE =
    "Kein Wrapper verwendet; deshalb sind noch keine Signaturdaten vorhanden.";

// The canvas's current size in pixels. A canvas that is not laid out yet reports a tiny size; every
// chart then uses its minimum size.
struct CanvasSize {
  double width = 1;
  double height = 1;
};

// Minimum chart sizes; a smaller canvas shows the chart cut off at the right or bottom.
inline constexpr double MONTH_MIN_WIDTH = 760, MONTH_MIN_HEIGHT = 470;
inline constexpr double PROGRAM_MIN_WIDTH = 800;
inline constexpr double STACKED_MIN_WIDTH = 820, STACKED_MIN_HEIGHT = 500;
inline constexpr double COST_MIN_WIDTH = 820;
inline constexpr double MAX_BAR_WIDTH = 105;

// The message at (40, 40): `message_de`, or EMPTY_DATA_DE when that is empty.
Drawing empty_chart(std::string_view message_de, CanvasSize canvas);

// "Je Monat": one bar per month with records, months ascending. Empty message when no record has a month.
// With failed attempts (ChartCounts::failure_months) every month that has signatures or failures gets
// two half-width bars side by side, signatures left and failures right (a bar and its count only for a
// count above 0), the title "Signaturen und Fehlschläge je Monat" and a legend at the top right; the
// scale is the largest of all counts. Without failures the chart is drawn exactly as before.
Drawing month_chart(const ChartCounts& counts, std::string_view empty_message_de, CanvasSize canvas);
// "Je Programm": one bar per program, largest first, in the program's colour; scrolls vertically.
Drawing program_chart(const ChartCounts& counts, std::string_view empty_message_de, CanvasSize canvas);
// "Monate gestapelt": per month a stack of program segments with a legend above; scrolls vertically.
Drawing stacked_chart(const ChartCounts& counts, std::string_view empty_message_de, CanvasSize canvas);

// Stacked chart geometry that depends only on the canvas and the number of programs.
struct StackedFrame {
  double width = 0;   // W
  double height = 0;  // H, the scrolled content height
  int legend_columns = 1;
  int legend_rows = 0;
  double plot_top = 0;     // T
  double plot_width = 0;   // PW
  double plot_height = 0;  // PH
};
StackedFrame stacked_frame(std::size_t program_count, CanvasSize canvas);

// The texts of the cost sheet, computed from the estimate for a number of records.
struct CostSheetText {
  std::array<std::pair<std::string, std::string>, 8> rows;  // label, value
  std::string price_checked_date;
  std::string pricing_url;
  std::string sign_transaction_log_url;
};
CostSheetText cost_sheet_text(std::size_t record_count);

// "Azure-Kosten": title, introduction, eight rows at 170 + 38 i, footnote and sources. Never scrolls.
Drawing cost_sheet(const CostSheetText& text, CanvasSize canvas);

}  // namespace kelmora::charts
