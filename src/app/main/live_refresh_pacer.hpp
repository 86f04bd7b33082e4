#pragma once
// When the main window's live refresh runs. The window tells the pacer what its file watcher saw and
// when its refreshes start and end; the pacer answers when the next live refresh is due. Times are
// milliseconds of a monotonic clock that the caller reads and passes in (the pacer reads no clock), so
// the rules hold without a screen and without waiting.
//
// The rules, with the times of LiveRefreshTiming:
// - Debounce: a refresh follows `quiet_ms` after the last change, so a burst of appends is read once.
// - Maximum wait: a log touched without pause still gets a refresh `max_wait_ms` after the first change
//   that no refresh has covered, so a storm cannot starve the window.
// - Rate limit: a live refresh starts no sooner than `min_gap_ms` after the previous refresh (live or
//   asked for) ended, so a storm costs at most one refresh per gap. When refreshes take long the gap
//   wins over the maximum wait.
// - A refresh covers every change reported before it started (it reads the logs as they are then).
//   A change reported while it runs is pending again when it ends and gets a refresh of its own:
//   the refresh may have read the logs before that change.
// A change is anything the watcher reported, also for other files in the signing folder; whether the
// logs really differ is the window's question when a refresh is due, so an event costs no file access.
#include <cstdint>
#include <optional>

namespace kelmora::app {

struct LiveRefreshTiming {
  // Milliseconds from the last change to the refresh; negative switches live refresh off.
  std::int64_t quiet_ms = 1000;
  std::int64_t max_wait_ms = 5000;
  std::int64_t min_gap_ms = 2000;
  // While the signing folder is missing or cannot be watched, how often the window looks for it.
  std::int64_t missing_folder_poll_ms = 2000;
  bool enabled() const { return quiet_ms >= 0; }
};

class LiveRefreshPacer {
 public:
  using Millis = std::int64_t;

  explicit LiveRefreshPacer(LiveRefreshTiming timing = {}) : timing_(timing) {}

  // The watcher reported something at `now`.
  void changed(Millis now);
  // When the next live refresh is due: nullopt while nothing is pending or a refresh runs.
  std::optional<Millis> due() const;
  // Whether a live refresh is due at `now`. When it is, the pending change is taken: the caller either
  // refreshes now or has found that the logs are as the last refresh read them.
  bool take_due(Millis now);
  // A refresh, live or asked for, starts or ends (failed or not).
  void refresh_started(Millis now);
  void refresh_finished(Millis now);

  bool pending() const { return first_change_.has_value() || changed_while_refreshing_; }
  bool refreshing() const { return refreshing_; }

 private:
  LiveRefreshTiming timing_;
  std::optional<Millis> first_change_;  // first change no refresh has covered yet
  Millis last_change_ = 0;
  std::optional<Millis> last_end_;  // end of the previous refresh
  bool refreshing_ = false;
  bool changed_while_refreshing_ = false;
};

}  // namespace kelmora::app
