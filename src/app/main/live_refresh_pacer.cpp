/*
 * Holds the changes no refresh has covered as one span, first to last, and works out the due time
 * from it on demand.
 */
#include "app/main/live_refresh_pacer.hpp"

#include <algorithm>

namespace kelmora::app {

void LiveRefreshPacer::changed(Millis now) {
  if (refreshing_) {
    changed_while_refreshing_ = true;
    return;
  }
  if (!first_change_) first_change_ = now;
  last_change_ = std::max(last_change_, now);
}

std::optional<LiveRefreshPacer::Millis> LiveRefreshPacer::due() const {
  if (refreshing_ || !first_change_) return std::nullopt;
  // With the default timing, changes at 0 and 4500 give min(5500, 5000) = 5000.
  Millis at = std::min(last_change_ + timing_.quiet_ms, *first_change_ + timing_.max_wait_ms);
  if (last_end_) at = std::max(at, *last_end_ + timing_.min_gap_ms);
  return at;
}

bool LiveRefreshPacer::take_due(Millis now) {
  const auto at = due();
  if (!at || now < *at) return false;
  first_change_.reset();
  return true;
}

void LiveRefreshPacer::refresh_started(Millis) {
  refreshing_ = true;
  first_change_.reset();
  changed_while_refreshing_ = false;
}

void LiveRefreshPacer::refresh_finished(Millis now) {
  refreshing_ = false;
  last_end_ = now;
  // The change's own time was not kept, so it counts as made now: a refresh ending at 8000 makes
  // it due at 10000 by default, the gap outlasting the quiet time.
  if (changed_while_refreshing_) {
    changed_while_refreshing_ = false;
    first_change_ = now;
    last_change_ = now;
  }
}

}  // namespace kelmora::app
