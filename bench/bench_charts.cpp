// Redraw time of the four statistics charts for a large journal: 100,000 records (or as many as given)
// over 36 months and 40 programs. Prints the counting the window does once per record list, then per
// tab the layout alone and the full draw onto the window's canvas (layout plus scene), and the redraw
// of all four, as the median and the worst of several runs. Targets: under 100 ms per tab, and under
// 100 ms for the redraw of all four.
//
//   QT_QPA_PLATFORM=offscreen build/bin/bench_charts [records] [runs]
#include <QApplication>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "app/charts/chart_layouts.hpp"
#include "app/charts/statistics_window.hpp"

using namespace kelmora;

namespace {

RecordList make_records(std::size_t count) {
  std::vector<std::string> programs;
  for (int p = 0; p < 40; ++p)
    programs.push_back("Programm-" + std::to_string(p) +
                       (p % 3 == 0   ? " Setup"
                        : p % 3 == 1 ? ".exe"
                                     : " Treiberpaket"));
  RecordList records;
  records.reserve(count);
  std::uint64_t state = 12345;
  for (std::size_t i = 0; i < count; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    JournalRecord r;
    const int month = static_cast<int>((i * 36) / count);  // newest first is not needed for the figures
    r.set(Field::Month, std::to_string(2024 + month / 12) + "-" + (month % 12 < 9 ? "0" : "") +
                            std::to_string(month % 12 + 1));
    // Skewed program mix: a few programs hold most records.
    const std::size_t p =
        static_cast<std::size_t>(((state >> 33) % 1600) * ((state >> 17) % 1600) / (1600 * 40)) % 40;
    r.set(Field::Program, programs[p]);
    r.set(Field::ArtifactName, "artefakt-" + std::to_string(i) + ".exe");
    r.set(Field::TimestampLocal, "2026-08-02T14:05:09+02:00");
    records.push_back(std::move(r));
  }
  return records;
}

// Wall-clock and CPU time of this thread: on a busy machine the wall clock also counts the time spent
// waiting for a core, the CPU time only the work itself.
double cpu_ms() {
#if defined(CLOCK_THREAD_CPUTIME_ID)
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
#else
  return std::clock() * 1000.0 / CLOCKS_PER_SEC;  // process time (wall time with the Microsoft runtime)
#endif
}

struct Figures {
  double median = 0, worst = 0, cpu_median = 0;
};

Figures time_runs(int runs, const std::function<void()>& work) {
  std::vector<double> ms, cpu;
  for (int i = 0; i < runs; ++i) {
    const double cpu_start = cpu_ms();
    const auto start = std::chrono::steady_clock::now();
    work();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    cpu.push_back(cpu_ms() - cpu_start);
  }
  std::sort(ms.begin(), ms.end());
  std::sort(cpu.begin(), cpu.end());
  return {ms[ms.size() / 2], ms.back(), cpu[cpu.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 15;
  QApplication app(argc, argv);

  const RecordList records = make_records(count);
  wrapper::CaptureStatus status;
  status.message_de = "Lokaler Wrapper erkannt.";
  charts::StatisticsWindow window(nullptr, records, status);
  if (!QTest::qWaitForWindowExposed(window.window()))
    std::fprintf(stderr, "bench_charts: the window was not exposed\n");
  QCoreApplication::processEvents();

  std::printf("bench_charts: %zu records, 36 months, 40 programs, %d runs, canvas %dx%d\n", count, runs,
              window.month_canvas()->width(), window.month_canvas()->height());
  std::printf("%-18s %14s %14s %14s %14s %14s\n", "tab", "layout median", "layout cpu", "draw median",
              "draw worst", "draw cpu");

  const charts::CanvasSize size = window.month_canvas()->canvas_size();
  const std::string message = status.message_de;
  // Counting happens once per record list (a refresh with the window open); the draws only lay out.
  const charts::ChartCounts counts = charts::count_for_charts(records);
  const Figures counting = time_runs(runs, [&] { (void)charts::count_for_charts(records); });
  std::printf("%-18s %11.2f ms %11.2f ms\n", "counting (once)", counting.median, counting.cpu_median);
  struct Tab {
    const char* name;
    std::function<void()> layout;
    std::function<void()> draw;
  };
  const Tab tabs[] = {
      {"Je Monat", [&] { (void)charts::month_chart(counts, message, size); }, [&] { window.draw_months(); }},
      {"Je Programm", [&] { (void)charts::program_chart(counts, message, size); },
       [&] { window.draw_programs(); }},
      {"Monate gestapelt", [&] { (void)charts::stacked_chart(counts, message, size); },
       [&] { window.draw_stacked(); }},
      {"Azure-Kosten", [&] { (void)charts::cost_sheet(charts::cost_sheet_text(records.size()), size); },
       [&] { window.draw_costs(); }},
  };
  for (const Tab& tab : tabs) {
    const Figures layout = time_runs(runs, tab.layout);
    const Figures draw = time_runs(runs, tab.draw);
    std::printf("%-18s %11.2f ms %11.2f ms %11.2f ms %11.2f ms %11.2f ms\n", tab.name, layout.median,
                layout.cpu_median, draw.median, draw.worst, draw.cpu_median);
  }
  const Figures all = time_runs(runs, [&] { window.redraw(); });
  std::printf("%-18s %14s %14s %11.2f ms %11.2f ms %11.2f ms\n", "redraw (all four)", "", "", all.median,
              all.worst, all.cpu_median);
  return 0;
}
