#pragma once
// The statistics window: the records of the last refresh as four charts on the tabs of one notebook
// ("Je Monat", "Je Programm", "Monate gestapelt", "Azure-Kosten"), with buttons to save or copy the
// visible chart and to open the Azure Monitor pricing page (object names "button_save_chart",
// "button_copy_chart", "button_pricing_page"). A link that cannot be opened is logged, not boxed. Between
// the buttons and the charts a line (object name "quota_line") shows the signing quota's meter of the
// billing month (quota_line_text()); it is hidden while the window has no meter.
//
// The object is owned by the main window and outlives its top-level window: the user may close the
// window at any time (it is then destroyed), after which exists() is false and the owner creates a new
// StatisticsWindow on the next request. Destroying the object closes a window that is still open.
#include <QPointer>
#include <QWidget>
#include <map>
#include <optional>
#include <string>

#include "app/charts/chart_canvas.hpp"
#include "app/charts/chart_data.hpp"
#include "app/dialogs/dialogs.hpp"
#include "azure/quota.hpp"
#include "journal/record.hpp"
#include "wrapper/capture_status.hpp"

#include <QLabel>
#include <QTabWidget>

namespace kelmora::charts {

inline constexpr const char* STATISTICS_WINDOW_TITLE = "Statistikgrafiken · Kelmora";

struct StatisticsContext {
  // Message boxes, the save dialog and the URL opener; never null.
  app::Dialogs* dialogs = &app::desktop_dialogs();
};

class StatisticsWindow {
 public:
  // Builds the window as a child of `main_window` (not kept in front of it), shows it and schedules the
  // first drawing for the next idle moment. Returns at once.
  // `failures_per_month` are the failed signing attempts per month (failure_log.hpp) that the month
  // chart shows beside the signatures. `quota` is the main window's meter of the billing month.
  StatisticsWindow(QWidget* main_window, const RecordList& records, wrapper::CaptureStatus capture_status,
                   StatisticsContext context = {},
                   const std::map<std::string, std::size_t>& failures_per_month = {},
                   const std::optional<azure::QuotaMeter>& quota = std::nullopt);
  ~StatisticsWindow();
  StatisticsWindow(const StatisticsWindow&) = delete;
  StatisticsWindow& operator=(const StatisticsWindow&) = delete;

  // True while the window has not been destroyed.
  bool exists() const;
  // Restores a minimised window, raises it and moves the keyboard focus into it.
  void lift();
  // Counts new records, stores the capture status, shows the quota meter and redraws all four charts.
  // The window keeps the counts, not the records.
  void update(const RecordList& records, wrapper::CaptureStatus capture_status,
              const std::map<std::string, std::size_t>& failures_per_month = {},
              const std::optional<azure::QuotaMeter>& quota = std::nullopt);
  // The same with the counts done elsewhere (count_for_charts(), on another thread, say); the quota
  // line is left as it is (show_quota).
  void update(ChartCounts counts, wrapper::CaptureStatus capture_status);
  // The quota line: the month's meter, hidden without one.
  void show_quota(const std::optional<azure::QuotaMeter>& quota);
  // Draws month, program, stacked and cost chart, in this order.
  void redraw();

  // The canvas of the selected tab (for the scrolled tabs the canvas itself, not its frame).
  ChartCanvas* current_canvas() const;
  // Asks for a file name and saves the visible chart; failures end in an error box.
  void export_current();
  // Copies the visible chart to the clipboard; failures end in an error box.
  void copy_current();

  void draw_months();
  void draw_programs();
  void draw_stacked();
  void draw_costs();
  // Clears the canvas and shows the empty-data message.
  void show_empty(ChartCanvas* canvas);

  QWidget* window() const { return window_; }
  QTabWidget* notebook() const { return notebook_; }
  QLabel* quota_line() const { return quota_line_; }
  ChartCanvas* month_canvas() const { return month_canvas_; }
  ChartCanvas* program_canvas() const { return program_canvas_; }
  ChartCanvas* stacked_canvas() const { return stacked_canvas_; }
  ChartCanvas* cost_canvas() const { return cost_canvas_; }
  // The number of records counted.
  std::size_t record_count() const { return counts_.records; }
  // The failed attempts per month the month chart shows, months ascending.
  const std::vector<std::pair<std::string, std::size_t>>& failure_months() const {
    return counts_.failure_months;
  }
  const wrapper::CaptureStatus& capture_status() const { return capture_status_; }

 private:
  void build(QWidget* main_window);
  void open_pricing_page();

  ChartCounts counts_;
  wrapper::CaptureStatus capture_status_;
  StatisticsContext context_;
  QPointer<QWidget> window_;
  QPointer<QTabWidget> notebook_;
  QPointer<QLabel> quota_line_;
  QPointer<ChartCanvas> month_canvas_, program_canvas_, stacked_canvas_, cost_canvas_;
};

}  // namespace kelmora::charts
