// Builds the main window offscreen on a generated journal and times what users wait for: refreshes
// (synchronisation, read on as the window does, capture status, statistics, choices, table) with
// nothing changed, after new entries on top and after one in between, one filter run per typed
// character of a search, heading clicks, and the peak memory from the window's construction on.
// Refreshes run on the window's work thread; while one runs, a timer that asks to fire every
// millisecond measures the longest stall of the window's event loop (the longest time the window could
// not have repainted or taken a key), from the click until the new rows are painted.
// Usage: bench_app [rows] (default: 100000). Goals at 1,000,000 rows, as users wait for them (wall
// clock): a painted window within 3 s, a refresh within 2 s, no stall of the window longer than 50 ms
// during a refresh, a keystroke within 50 ms, a heading click within 300 ms, at most 1.5 GB. Wall-clock
// figures depend on what else runs on the machine; the CPU figures do not.
#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QTableView>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "app/main/journal_table_model.hpp"
#include "app/main/kelmora_app.hpp"
#include "app/ui/theme.hpp"
#include "bench_support.hpp"
#include "journal/stats.hpp"
#include "journal/sync.hpp"
#include "platform/platform.hpp"
#include "signing_folder_generator.hpp"

namespace {

// CPU time of this thread: what the work costs, whatever else runs on the machine.
double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Stopwatch {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  double cpu = cpu_ms();
  double process_cpu = kelmora::bench::cpu_seconds() * 1e3;
};

double cpu_since(const Stopwatch& s) { return cpu_ms() - s.cpu; }
// CPU time of every thread: the window's work also runs on the synchronisation's and the writers'.
double process_cpu_since(const Stopwatch& s) { return kelmora::bench::cpu_seconds() * 1e3 - s.process_cpu; }

double ms_since(const Stopwatch& s) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s.wall).count();
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// Runs the event loop until the work that a change left behind (delayed layouts, posted events,
// painting) is done, as the running program does right after it.
void settle() {
  for (int i = 0; i < 5; ++i) {
    QApplication::processEvents(QEventLoop::AllEvents, 50);
    QApplication::sendPostedEvents();
  }
}

// Measures the longest gap between the firings of a timer that asks to fire every millisecond, from
// now until stop() (the start and the end count as firings): how long the event loop was held at most.
class StallMeter {
 public:
  StallMeter() {
    tick_.setTimerType(Qt::PreciseTimer);
    tick_.setInterval(1);
    QObject::connect(&tick_, &QTimer::timeout, [this] { mark(); });
    tick_.start();
  }
  double stop() {
    mark();
    tick_.stop();
    return worst_;
  }

 private:
  void mark() {
    const auto now = std::chrono::steady_clock::now();
    worst_ = std::max(worst_, std::chrono::duration<double, std::milli>(now - last_).count());
    last_ = now;
  }
  QTimer tick_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  double worst_ = 0;
};

// A refresh as the button starts it, until its rows are painted; returns the longest stall meanwhile.
double refresh_and_measure(kelmora::app::KelmoraApp& window) {
  StallMeter meter;
  window.refresh();
  while (window.working()) QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  settle();
  return meter.stop();
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  kelmora::platform::return_large_blocks_to_the_system();  // as the program's main() does
  const std::uint64_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // The generated folder's repeated manual rows fold into their automatic rows only in the zone they
  // were made in (signing_folder_generator.hpp); generation and synchronisation share this one.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  char folder_template[] = "/tmp/kelmora-bench-app-XXXXXX";
  if (!mkdtemp(folder_template)) return 1;
  const fs::path base = folder_template;
  setenv("LOCALAPPDATA", (base / "appdata").c_str(), 1);
  kelmora::bench::generate_signing_folder(base / "signing", rows);

  int qt_argc = 1;
  char name[] = "bench_app";
  char* qt_argv[] = {name, nullptr};
  QApplication app(qt_argc, qt_argv);
  kelmora::ui::apply_theme(app);

  // The parts of a refresh, each alone.
  {
    Stopwatch start;
    kelmora::RecordList records = kelmora::sync_journal(base / "journal", base / "signing");
    std::printf("  part: sync_journal wall %8.1f ms, CPU %8.1f ms\n", ms_since(start), cpu_since(start));
    start = Stopwatch();
    const auto status = kelmora::wrapper::detect_wrapper_status(base / "signing", records);
    std::printf("  part: detect_wrapper_status wall %8.1f ms, CPU %8.1f ms\n", ms_since(start),
                cpu_since(start));
    start = Stopwatch();
    const auto stats = kelmora::calculate_stats(records);
    std::printf("  part: calculate_stats wall %8.1f ms, CPU %8.1f ms\n", ms_since(start), cpu_since(start));
    start = Stopwatch();
    kelmora::app::JournalView view;
    view.set_records(std::move(records));
    std::printf("  part: JournalView::set_records wall %8.1f ms, CPU %8.1f ms\n", ms_since(start),
                cpu_since(start));
    start = Stopwatch();
    view.apply({}, {});
    std::printf("  part: JournalView::apply (first, sorts) wall %8.1f ms, CPU %8.1f ms\n", ms_since(start),
                cpu_since(start));
    start = Stopwatch();
    view.apply({}, {});
    std::printf("  part: JournalView::apply (again) wall %8.1f ms, CPU %8.1f ms\n", ms_since(start),
                cpu_since(start));
    start = Stopwatch();
    view.apply({"Alle", "Alle", "velquor ma"}, {});
    std::printf("  part: JournalView::apply (search) wall %8.1f ms, CPU %8.1f ms\n", ms_since(start),
                cpu_since(start));
  }

  kelmora::app::AppServices services = kelmora::app::default_services();
  // The window's own synchronisation, watched: each refresh line tells whether it read the logs on or
  // whole.
  auto synchroniser = std::make_shared<kelmora::Synchroniser>();
  services.sync_journal = [synchroniser](const fs::path& workspace, const fs::path& source_root) {
    return synchroniser->run(workspace, source_root);
  };
  const auto path_taken = [synchroniser] {
    return synchroniser->last_run_was_incremental() ? "read on" : "READ WHOLE";
  };
  services.start_timers = false;
  kelmora::bench::reset_peak_rss();  // the generator's and the parts' memory is no part of the window's
  Stopwatch start;
  kelmora::app::KelmoraApp window(base / "journal", base / "signing", "bench", services);
  window.show();
  settle();
  const double first_paint = ms_since(start);
  double worst_stall = 0;
  {
    StallMeter meter;
    window.wait_for_background();
    settle();
    worst_stall = meter.stop();
  }
  std::printf("rows %llu  entries %zu\n", static_cast<unsigned long long>(rows), window.records().size());
  const double construction = ms_since(start);
  std::printf(
      "construction: window painted (empty) after %8.1f ms; first refresh shown and painted: wall %8.1f ms, "
      "CPU of the window's thread %8.1f ms (all threads %8.1f ms), longest stall of the window %6.1f ms\n",
      first_paint, construction, cpu_since(start), process_cpu_since(start), worst_stall);

  double worst_refresh = 0;
  for (int i = 0; i < 3; ++i) {
    start = Stopwatch();
    const double stall = refresh_and_measure(window);
    worst_stall = std::max(worst_stall, stall);
    const double t = ms_since(start);
    worst_refresh = std::max(worst_refresh, t);
    std::printf(
        "refresh %d, nothing changed (sync, status, statistics, choices, table, paint): wall %8.1f ms, CPU "
        "of the window's thread %8.1f ms (all threads %8.1f ms), longest stall %6.1f ms, %s\n",
        i + 1, t, cpu_since(start), process_cpu_since(start), stall, path_taken());
  }

  // After a new signing: one row more in the manual log, newer than every generated row (they end in
  // December 2026), so the journal and its mirror are written again and the new entry comes on top of
  // the table's list. Last, a row logged late, for a signing long past: its entry lands in between, and
  // the table derives its search texts and sort orders anew.
  const auto add_manual_row = [&](const char* local_time, int i) {
    if (std::FILE* log = std::fopen((base / "signing" / "manual-signature-log.csv").c_str(), "ab")) {
      std::fprintf(log,
                   ",%s,,,,,E:\\bench\\Neu-%d.exe,,,Valid,op-bench-%d,"
                   "\"CN=Tervane Software GmbH, C=DE\",%064d,,,\r\n",
                   local_time, i, i, i);
      std::fclose(log);
    }
  };
  for (int i = 0; i < 4; ++i) {
    const std::string time =
        i < 3 ? "2027-01-15T10:00:0" + std::to_string(i) + "+01:00" : "2025-06-01T10:00:00+02:00";
    add_manual_row(time.c_str(), i);
    start = Stopwatch();
    const double stall = refresh_and_measure(window);
    worst_stall = std::max(worst_stall, stall);
    const double t = ms_since(start);
    worst_refresh = std::max(worst_refresh, t);
    std::printf(
        "refresh after a new entry %s %d: wall %8.1f ms, CPU of the window's thread %8.1f ms "
        "(all threads %8.1f ms, %zu entries), longest stall %6.1f ms, %s\n",
        i < 3 ? "on top" : "in between", i + 1, t, cpu_since(start), process_cpu_since(start),
        window.records().size(), stall, path_taken());
  }

  const std::string query = "velquor machine-setup";
  double worst_key = 0, total_keys = 0;
  for (std::size_t n = 1; n <= query.size(); ++n) {
    start = Stopwatch();
    window.search_field()->setText(QString::fromStdString(query.substr(0, n)));  // one apply_filters
    settle();
    const double t = ms_since(start);
    worst_key = std::max(worst_key, t);
    total_keys += t;
    std::printf("  key %2zu \"%s\": wall %6.1f ms, CPU %6.1f ms, %zu rows shown\n", n,
                query.substr(0, n).c_str(), t, cpu_since(start), window.filtered_count());
  }
  std::printf("keystrokes: %zu, wall mean %.1f ms, worst %.1f ms\n", query.size(), total_keys / query.size(),
              worst_key);

  window.search_field()->clear();
  settle();
  for (const char* q : {"v", "ve", "x"}) {
    window.search_field()->blockSignals(true);
    window.search_field()->setText(q);
    window.search_field()->blockSignals(false);
    start = Stopwatch();
    window.apply_filters();
    const double filter_ms = cpu_since(start);
    start = Stopwatch();
    settle();
    std::printf("  apply_filters(\"%s\") alone CPU %6.1f ms, then painting CPU %6.1f ms\n", q, filter_ms,
                cpu_since(start));
  }
  window.search_field()->clear();
  settle();
  for (int i = 0; i < 3; ++i) {
    start = Stopwatch();
    window.table_model()->show_rows();
    const double reset = cpu_since(start);
    start = Stopwatch();
    settle();
    std::printf("  table model reset alone: CPU %6.1f ms, then layout and paint CPU %6.1f ms (%zu rows)\n",
                reset, cpu_since(start), window.filtered_count());
  }
  double worst_click = 0;
  for (int section : {1, 1, 2, 0}) {
    start = Stopwatch();
    emit window.table_view()->horizontalHeader()->sectionClicked(section);
    settle();
    const double t = ms_since(start);
    worst_click = std::max(worst_click, t);
    std::printf("heading click on column %d: %6.1f ms\n", section, t);
  }
  const double peak = static_cast<double>(kelmora::bench::peak_rss_kib()) / 1024.0;
  std::printf("peak memory from construction on: %.1f MiB\n", peak);
  std::printf(
      "goals (wall): painted window <= 3000 ms (journal shown after %.1f ms: %s), refresh <= 2000 ms (worst "
      "%.1f ms: %s), stall of the window during a refresh <= 50 ms (worst %.1f ms: %s), keystroke <= 50 ms "
      "(worst %.1f ms: %s), heading click <= 300 ms (worst %.1f ms: %s), memory <= 1536 MiB (%.1f MiB: %s)\n",
      construction, verdict(construction <= 3000), worst_refresh, verdict(worst_refresh <= 2000), worst_stall,
      verdict(worst_stall <= 50), worst_key, verdict(worst_key <= 50), worst_click,
      verdict(worst_click <= 300), peak, verdict(peak > 0 && peak <= 1536));
  window.close();
  fs::remove_all(base);
  return 0;
}
