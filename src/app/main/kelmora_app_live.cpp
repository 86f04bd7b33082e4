// Live refresh: the main window watches the two raw logs, the wrapper's failure log and the source root
// folder and refreshes by itself, debounced, after they change. It keeps filters, sort order, selection and
// scroll position, and a failure shows only in the status line: nobody asked for this refresh, so no box
// interrupts.
//
// The folder is watched because a log may be created, or replaced by a rename, after the window
// opened; a watched file that is replaced drops out of the watcher, so every refresh watches anew.
// Folder events come for every file in it, among them the journal copy each refresh mirrors into the
// source root; they count only when the logs' snapshot changed, or the window would refresh forever.
// A change that a refresh asked for meanwhile has read already is not synchronised a second time.
#include <QFileSystemWatcher>
#include <QItemSelectionModel>
#include <QScrollBar>
#include <QTableView>
#include <QTimer>
#include <set>

#include "app/main/guard.hpp"
#include "app/main/journal_table_model.hpp"
#include "app/main/kelmora_app.hpp"
#include "journal/failure_log.hpp"
#include "journal/sync.hpp"
#include "platform/platform.hpp"

namespace kelmora::app {

namespace {

QString qpath(const fs::path& path) { return QString::fromStdString(platform::path_text(path)); }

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
  if (services_.live_refresh_delay_ms < 0 || closing_) return;
  if (!watcher_) {
    watcher_ = new QFileSystemWatcher(this);
    live_timer_ = new QTimer(this);
    live_timer_->setSingleShot(true);
    live_timer_->setInterval(services_.live_refresh_delay_ms);
    connect(live_timer_, &QTimer::timeout, this,
            guarded("Automatische Aktualisierung", [this] { live_refresh(); }));
    connect(watcher_, &QFileSystemWatcher::fileChanged, this,
            guarded("Automatische Aktualisierung", [this] { logs_changed(false); }));
    connect(watcher_, &QFileSystemWatcher::directoryChanged, this,
            guarded("Automatische Aktualisierung", [this] { logs_changed(true); }));
  }
  const QStringList current = watched_paths();
  QStringList wanted;
  std::error_code ec;
  if (fs::is_directory(source_root_, ec)) wanted.push_back(qpath(source_root_));
  for (std::string_view name : {AUTOMATIC_LOG_NAME, MANUAL_LOG_NAME, FAILURE_LOG_NAME}) {
    const fs::path log = source_root_ / fs::path(std::string(name));
    if (fs::is_regular_file(log, ec)) wanted.push_back(qpath(log));
  }
  QStringList missing;
  for (const QString& path : wanted)
    if (!current.contains(path)) missing.push_back(path);
  if (!missing.isEmpty()) watcher_->addPaths(missing);
}

void KelmoraApp::logs_changed(bool folder_event) {
  if (closing_ || !live_timer_) return;
  // A log that appeared (or was replaced) is watched from now on, so that its next change counts too.
  watch_logs();
  if (folder_event && raw_log_snapshot(source_root_) == log_snapshot_) return;
  live_timer_->start();  // restarts: the refresh follows the last change of a burst
}

void KelmoraApp::live_refresh() {
  if (closing_) return;
  // A refresh since the change (one the user asked for, say) has read the logs as they are now; after
  // a failed one, the live refresh tries again.
  if (raw_log_snapshot(source_root_) == synced_snapshot_) return;
  // What the user looks at, by entry identity rather than by row, since rows move when entries arrive.
  std::set<std::string, std::less<>> selected_ids;
  if (const auto* selection = table_view_->selectionModel(); selection && !model_->showing_placeholder()) {
    for (const QModelIndex& index : selection->selectedRows()) {
      const auto row = static_cast<std::size_t>(index.row());
      if (row < view_.shown_count()) selected_ids.emplace(view_.shown_record(row)[Field::RecordId]);
    }
  }
  const int vertical = table_view_->verticalScrollBar()->value();
  const int horizontal = table_view_->horizontalScrollBar()->value();

  if (!refresh_journal(false)) return;

  if (!selected_ids.empty() && !model_->showing_placeholder()) {
    QItemSelection selection;
    for (std::size_t row = 0; row < view_.shown_count(); ++row) {
      if (selected_ids.count(view_.shown_record(row)[Field::RecordId]) == 0) continue;
      const int r = static_cast<int>(row);
      selection.select(model_->index(r, 0), model_->index(r, model_->columnCount() - 1));
    }
    table_view_->selectionModel()->select(selection,
                                          QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }
  table_view_->verticalScrollBar()->setValue(vertical);
  table_view_->horizontalScrollBar()->setValue(horizontal);
}

}  // namespace kelmora::app
