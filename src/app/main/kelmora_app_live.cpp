// Live refresh: the main window watches the two raw logs, the wrapper's failure log and the source root
// folder and refreshes by itself after they change, paced by LiveRefreshPacer (debounce, maximum wait,
// rate limit). It keeps filters, sort order, selection and scroll position, and a failure or a ledger
// finding shows only in the status line: nobody asked for this refresh, so no box interrupts.
//
// The folder is watched because a log may be created, or replaced by a rename, after the window
// opened; a watched file that is replaced drops out of the watcher, so the paths are watched anew when
// a refresh is due. Folder events come for every file in it, among them the journal copy each refresh
// mirrors into the source root, and they carry no name: an event only tells the pacer, and when a
// refresh is due the logs' snapshot decides whether anything is to be read. A storm of events for other
// files so costs two file look-ups per maximum wait, and a change that a refresh asked for meanwhile
// has read already is not synchronised a second time.
//
// A folder that is removed (or renamed, or made unreadable) drops out of the watcher for good. The
// window then looks for it at a slow rate, says in the status line that watching has stopped, and does
// not refresh by itself until the folder is back: there is nothing to read meanwhile.
#include <QFileSystemWatcher>
#include <QItemSelectionModel>
#include <QScrollBar>
#include <QTableView>
#include <QTimer>
#include <algorithm>
#include <set>

#include "app/main/guard.hpp"
#include "app/main/journal_table_model.hpp"
#include "app/main/kelmora_app.hpp"
#include "app/ui/text.hpp"
#include "journal/failure_log.hpp"
#include "journal/sync.hpp"
#include "platform/platform.hpp"

namespace kelmora::app {

namespace {

using ui::qpath;

}  // namespace

std::string raw_log_snapshot(const fs::path& source_root) {
  std::string out;
  for (std::string_view name : {AUTOMATIC_LOG_NAME, MANUAL_LOG_NAME, FAILURE_LOG_NAME}) {
    std::error_code ec;
    const fs::path log = source_root / fs::path(std::string(name));
    const auto status = fs::status(log, ec);
    out += std::string(name) + ":";
    if (ec || !fs::is_regular_file(status)) {
      out += "-;";
      continue;
    }
    const auto size = fs::file_size(log, ec);
    const auto time = fs::last_write_time(log, ec);
    out += std::to_string(ec ? 0 : size) + ":" + std::to_string(time.time_since_epoch().count()) + ";";
  }
  return out;
}

QStringList KelmoraApp::watched_paths() const {
  if (!watcher_) return {};
  return watcher_->files() + watcher_->directories();
}

void KelmoraApp::watch_logs() {
  if (!services_.live_refresh.enabled() || closing_) return;
  if (!watcher_) {
    watcher_ = new QFileSystemWatcher(this);
    live_timer_ = new QTimer(this);
    live_timer_->setSingleShot(true);
    connect(live_timer_, &QTimer::timeout, this,
            guarded("Automatische Aktualisierung", [this] { live_timer_fired(); }));
    folder_poll_ = new QTimer(this);
    folder_poll_->setInterval(static_cast<int>(services_.live_refresh.missing_folder_poll_ms));
    connect(folder_poll_, &QTimer::timeout, this,
            guarded("Automatische Aktualisierung", [this] { watch_logs(); }));
    connect(watcher_, &QFileSystemWatcher::fileChanged, this,
            guarded("Automatische Aktualisierung", [this] { logs_changed(); }));
    connect(watcher_, &QFileSystemWatcher::directoryChanged, this,
            guarded("Automatische Aktualisierung", [this] { logs_changed(); }));
  }
  const QString folder = qpath(source_root_);
  std::error_code ec;
  bool folder_watched = watcher_->directories().contains(folder);
  if (!folder_watched && fs::is_directory(source_root_, ec)) folder_watched = watcher_->addPath(folder);
  if (folder_watched) {
    const QStringList files = watcher_->files();
    for (std::string_view name : {AUTOMATIC_LOG_NAME, MANUAL_LOG_NAME, FAILURE_LOG_NAME}) {
      const fs::path log = source_root_ / fs::path(std::string(name));
      const QString path = qpath(log);
      // A log the watcher refuses is still seen through the folder's events.
      if (!files.contains(path) && fs::is_regular_file(log, ec)) watcher_->addPath(path);
    }
  }
  set_watching_stopped(!folder_watched);
}

void KelmoraApp::set_watching_stopped(bool stopped) {
  if (stopped == watching_stopped_) return;
  watching_stopped_ = stopped;
  if (stopped) {
    folder_poll_->start();
  } else {
    folder_poll_->stop();
    // Whatever happened while the folder was away is looked at as one change.
    pacer_.changed(live_now());
    arm_live_timer();
  }
  set_status(status_base_);
}

void KelmoraApp::logs_changed() {
  // Called for every event of a storm: no file access here, the pacer decides when to look.
  if (closing_) return;
  pacer_.changed(live_now());
  arm_live_timer();
}

void KelmoraApp::arm_live_timer() {
  if (!live_timer_ || closing_ || live_timer_->isActive()) return;
  // A timer that fires early (the due time moved on since it was set) is set again by
  // live_timer_fired(); it never fires late, so it need not be restarted for every event.
  const auto due = pacer_.due();
  if (!due) return;
  live_timer_->start(static_cast<int>(std::clamp<LiveRefreshPacer::Millis>(*due - live_now(), 0, 1 << 30)));
}

void KelmoraApp::live_timer_fired() {
  if (closing_) return;
  if (!pacer_.take_due(live_now())) {
    arm_live_timer();
    return;
  }
  // A log created or replaced since is watched from now on; a folder that went away stops watching.
  watch_logs();
  if (watching_stopped_) return;
  // An event for another file in the folder, or a change that a refresh since (one the user asked for,
  // say) has read. After a failed refresh the snapshot differs, and the live refresh tries again.
  if (raw_log_snapshot(source_root_) == synced_snapshot_) return;
  live_refresh();
}

void KelmoraApp::live_refresh() { request_refresh(false); }

KelmoraApp::ViewPlace KelmoraApp::view_place() const {
  ViewPlace place;
  if (const auto* selection = table_view_->selectionModel(); selection && !model_->showing_placeholder()) {
    for (const QModelIndex& index : selection->selectedRows()) {
      const auto row = static_cast<std::size_t>(index.row());
      if (row < view_.shown_count()) place.selected_ids.emplace(view_.shown_record(row)[Field::RecordId]);
    }
  }
  place.vertical = table_view_->verticalScrollBar()->value();
  place.horizontal = table_view_->horizontalScrollBar()->value();
  return place;
}

void KelmoraApp::restore_view_place(const ViewPlace& place) {
  if (!place.selected_ids.empty() && !model_->showing_placeholder()) {
    QItemSelection selection;
    for (std::size_t row = 0; row < view_.shown_count(); ++row) {
      if (place.selected_ids.count(view_.shown_record(row)[Field::RecordId]) == 0) continue;
      const int r = static_cast<int>(row);
      selection.select(model_->index(r, 0), model_->index(r, model_->columnCount() - 1));
    }
    table_view_->selectionModel()->select(selection,
                                          QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }
  table_view_->verticalScrollBar()->setValue(place.vertical);
  table_view_->horizontalScrollBar()->setValue(place.horizontal);
}

}  // namespace kelmora::app
