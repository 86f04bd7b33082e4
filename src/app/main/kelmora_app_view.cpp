// The main window's journal view: refresh, filters, sorting, selection, details and copy.
#include <QComboBox>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QTableView>

#include "app/charts/chart_data.hpp"
#include "app/charts/statistics_window.hpp"
#include "app/dialogs/dialogs.hpp"
#include "app/main/failures_window.hpp"
#include "app/main/guard.hpp"
#include "app/main/journal_table_model.hpp"
#include "app/main/kelmora_app.hpp"
#include "app/main/main_texts.hpp"
#include "app/ui/text.hpp"
#include "azure/quota.hpp"
#include "core/tasks.hpp"
#include "journal/digest_index.hpp"
#include "journal/failure_log.hpp"
#include "journal/stats.hpp"
#include "journal/sync.hpp"
#include "platform/platform.hpp"

namespace kelmora::app {

namespace {
using ui::qs;
}  // namespace

QString KelmoraApp::status_text() const { return status_label_->text(); }
QString KelmoraApp::coverage_text() const { return coverage_label_->text(); }

QString KelmoraApp::card_value(std::string_view key) const {
  auto it = card_values_.find(key);
  return it == card_values_.end() ? QString() : it->second->text();
}

void KelmoraApp::set_status(const std::string& text) {
  status_base_ = text;
  status_label_->setText(qs(status_line(status_base_, watching_stopped_)));
}

void KelmoraApp::set_choices(QComboBox* box, const std::vector<std::string>& choices, std::string& current) {
  if (std::find(choices.begin(), choices.end(), current) == choices.end()) current = std::string(ALL_CHOICE);
  QStringList items;
  items.reserve(static_cast<qsizetype>(choices.size()));
  for (const auto& c : choices) items.push_back(qs(c));
  const QSignalBlocker block(box);
  box->clear();
  box->addItems(items);
  box->setCurrentIndex(box->findText(qs(current), Qt::MatchExactly | Qt::MatchCaseSensitive));
}

// What the refresh's work hands back to the window: everything a refresh derives, computed on the work
// thread from the new list. The window only shows it.
struct KelmoraApp::RefreshOutcome {
  std::string snapshot;  // the raw logs as they were before they were read
  bool logs_changed_meanwhile = false;
  std::optional<std::string> sync_error;        // the synchronisation failed: nothing below is set
  std::optional<JournalView::Pending> pending;  // the new list, as the view takes it
  std::shared_ptr<RecordPool> recycle_to;       // where the list the view lets go of goes (SyncOutcome)
  std::vector<LedgerFinding> findings;
  // A step after the synchronisation failed: the new list is taken all the same, nothing below is set.
  std::optional<std::string> later_error;
  wrapper::CaptureStatus capture_status;
  timeutil::Seconds now{};
  JournalStats stats;
  FailureList failures;
  std::string failure_log_error;  // why the failure log could not be read
  std::optional<azure::QuotaMeter> quota;
  std::uint64_t plan_generation = 0;                // of the plan the meter was measured against
  std::optional<charts::ChartCounts> chart_counts;  // only while the statistics window is open
};

void KelmoraApp::refresh() { request_refresh(true); }

void KelmoraApp::request_refresh(bool interactive) {
  if (closing_ || !work_) return;
  if (work_->busy()) {
    // However often it is asked for meanwhile: one refresh after the running work, reading the logs as
    // they are then.
    refresh_due_ = true;
    refresh_due_interactive_ = refresh_due_interactive_ || interactive;
    return;
  }
  start_refresh(interactive);
}

void KelmoraApp::start_refresh(bool interactive) {
  pacer_.refresh_started(live_now());
  work_started(Work::Refresh);
  // The work reads the records on screen to compare the new list with them; nothing changes them until
  // its outcome has arrived (work runs one at a time, and only an outcome replaces them).
  const JournalView& view = view_;
  const bool watching = watcher_ != nullptr;
  const bool count_charts = statistics_window_ && statistics_window_->exists();
  work_->start(
      [services = services_, workspace = workspace_, source_root = source_root_, &view,
       showing = JournalView::Showing{filter_, sort_}, watching, count_charts,
       plan_generation = plan_generation_](std::stop_token, Progress&) {
        RefreshOutcome outcome;
        outcome.plan_generation = plan_generation;
        // Taken before the logs are read, and what this refresh counts as read: a change while they are
        // read leaves the logs different from it, so the refresh due for that change is not skipped.
        outcome.snapshot = raw_log_snapshot(source_root);
        SyncOutcome synced;
        try {
          synced = services.sync_journal(workspace, source_root);
        } catch (const std::exception& e) {
          outcome.sync_error = e.what();
          return outcome;
        }
        // The watcher may tell of that change only after this refresh; the pacer hears of it with the
        // outcome, so a refresh follows this one whatever the watcher does.
        outcome.logs_changed_meanwhile = watching && raw_log_snapshot(source_root) != outcome.snapshot;
        outcome.findings = std::move(synced.findings);
        outcome.recycle_to = std::move(synced.recycle_to);
        outcome.pending = view.prepare(std::move(synced.records), showing);
        const RecordList& records = outcome.pending->list();
        // The steps below each read the new list: in two parts on the two processors. A step that fails
        // ends its part; the first failure in the usual order of the steps is the one reported.
        std::optional<std::string> first_error, second_error;
        const auto capture_and_count = [&] {
          try {
            outcome.capture_status = services.detect_wrapper_status(source_root, records);
            outcome.stats = services.calculate_stats(records, outcome.now);
          } catch (const std::exception& e) {
            first_error = e.what();
          }
        };
        const auto failures_and_quota = [&] {
          try {
            // A failure log that cannot be read must not cost the user the journal: the attempts stay
            // away and the status line says why.
            try {
              if (services.read_failures) outcome.failures = services.read_failures(source_root, outcome.now);
            } catch (const std::exception& e) {
              outcome.failures.clear();
              outcome.failure_log_error = "Fehlschlagprotokoll nicht lesbar: " + std::string(e.what());
            }
            outcome.quota =
                azure::compute_quota_meter(utc_instants(records, outcome.now),
                                           azure::load_quota_plan(services.quota_settings_file), outcome.now);
            if (count_charts)
              outcome.chart_counts = charts::count_for_charts(records, failures_per_month(outcome.failures));
          } catch (const std::exception& e) {
            second_error = e.what();
          }
        };
        try {
          outcome.now = services.now();
          tasks::run_side_by_side(capture_and_count, failures_and_quota);
          if (first_error)
            outcome.later_error = first_error;
          else if (second_error)
            outcome.later_error = second_error;
        } catch (const std::exception& e) {
          outcome.later_error = e.what();
        }
        return outcome;
      },
      [this, interactive](RefreshOutcome&& outcome) { finish_refresh(outcome, interactive); },
      [this, interactive](const std::exception_ptr& error) {
        refresh_failed(failure_text(error), interactive);
        pacer_.refresh_finished(live_now());
        arm_live_timer();
      });
}

void KelmoraApp::refresh_failed(const std::string& error, bool interactive) {
  if (interactive)
    dialogs_.error(this, qs(APP_TITLE),
                   qs(error_text("Das Kelmora konnte nicht aktualisiert werden:", error)));
  set_status("Fehler: " + error);
  watch_logs();
}

void KelmoraApp::finish_refresh(RefreshOutcome& outcome, bool interactive) {
  if (outcome.logs_changed_meanwhile) pacer_.changed(live_now());
  // Ends the refresh for the pacer however it ends, and then sets the timer for a change it missed.
  struct Finish {
    KelmoraApp& app;
    ~Finish() {
      app.pacer_.refresh_finished(app.live_now());
      app.arm_live_timer();
    }
  } finish{*this};
  if (outcome.sync_error) {
    refresh_failed(*outcome.sync_error, interactive);
    return;
  }
  // A refresh nobody asked for leaves the user where they were.
  std::optional<ViewPlace> place;
  if (!interactive) place = view_place();

  // The file index of "Datei prüfen" stays valid for the same list.
  if (view_.take(*outcome.pending) != JournalView::Change::Kept) {
    digest_index_.reset();
    ++list_generation_;
    index_digests_later();
  }
  // What the view let go of is destroyed on the work thread, or kept there for the next
  // synchronisation to reuse its memory.
  work_->chore([spent = std::make_shared<JournalView::Pending>(std::move(*outcome.pending)),
                pool = std::move(outcome.recycle_to)]() mutable {
    if (pool) pool->give_back(std::move(spent->let_go()));
    spent.reset();
  });

  if (outcome.later_error) {
    // The new list stays; the table must show that list, never rows of the one it replaced. The rest
    // of the window keeps its content.
    view_.apply(filter_, sort_);
    if (view_.records().empty())
      model_->show_placeholder(placeholder_row(capture_status_.installed, capture_status_.message_de));
    else
      model_->show_rows();
    refresh_failed(*outcome.later_error, interactive);
    // The ledger has recorded the changes already; they are reported now or never.
    report_findings(outcome.findings, interactive);
    return;
  }

  capture_status_ = std::move(outcome.capture_status);
  failures_ = std::move(outcome.failures);
  failure_log_error_ = std::move(outcome.failure_log_error);
  if (failures_window_) failures_window_->set_failures(failures_);
  const JournalStats& stats = outcome.stats;
  card_values_.at("current")->setText(QString::number(stats.current_month_count));
  card_values_.at("previous")->setText(QString::number(stats.previous_month_count));
  card_values_.at("average")->setText(qs(stats.average_completed_months.text()));
  card_values_.at("total")->setText(QString::number(stats.total));
  card_values_.at("failures")->setText(QString::number(failures_in_month(failures_, stats.current_month)));
  if (outcome.plan_generation == plan_generation_) {
    quota_meter_ = std::move(outcome.quota);
    show_quota_card();
  } else {
    update_quota(outcome.now);  // a plan was saved while the refresh measured against the one before
  }
  set_choices(month_box_, view_.months(), filter_.month);
  set_choices(program_box_, view_.programs(), filter_.program);
  coverage_label_->setText(qs(coverage_line(capture_status_.message_de, stats.coverage_note_de)));
  apply_filters();
  update_statistics_window(std::move(outcome.chart_counts));
  set_status(refreshed_status(view_.records().size(),
                              platform::path_text(workspace_ / fs::path(std::string(JOURNAL_FILE_NAME)))));
  if (!failure_log_error_.empty()) set_status(status_with_findings(status_base_, {failure_log_error_}));
  if (const std::string reached = azure::threshold_status_de(*quota_meter_); !reached.empty())
    set_status(status_base_ + " · " + reached);
  if (place) restore_view_place(*place);
  report_findings(outcome.findings, interactive);
  if (interactive) announce_quota();
  watch_logs();
  synced_snapshot_ = outcome.snapshot;
}

void KelmoraApp::index_digests_later() {
  // On the work thread after the jobs started so far: the records on screen change only with the
  // outcome of a refresh started later, whose job runs after this. The index arrives through the
  // event loop (dropped with the window) and serves only the list it was built from.
  work_->chore([this, &records = view_.records(), generation = list_generation_] {
    std::shared_ptr<const DigestIndex> index;
    try {
      index = std::make_shared<const DigestIndex>(records);
    } catch (const std::exception&) {
      return;  // built when first needed
    }
    QMetaObject::invokeMethod(
        this,
        [this, index = std::move(index), generation] {
          if (generation == list_generation_ && !digest_index_) digest_index_ = index;
        },
        Qt::QueuedConnection);
  });
}

void KelmoraApp::update_quota(timeutil::Seconds now) {
  quota_meter_ = azure::compute_quota_meter(utc_instants(view_.records(), now),
                                            azure::load_quota_plan(services_.quota_settings_file), now);
  show_quota_card();
}

void KelmoraApp::show_quota_card() {
  card_values_.at("quota")->setText(qs(quota_meter_->percent ? azure::percent_text_de(*quota_meter_->percent)
                                                             : azure::count_text_de(quota_meter_->used)));
}

void KelmoraApp::announce_quota() {
  const azure::QuotaAlertState state = azure::load_quota_alerts(services_.quota_alert_file);
  if (!quota_meter_ || azure::alert_due(state, *quota_meter_) == 0) return;
  dialogs_.information(this, qs(APP_TITLE), qs(azure::quota_alert_text_de(*quota_meter_)));
  try {
    azure::save_quota_alerts(azure::alert_shown(state, *quota_meter_), services_.quota_alert_file);
  } catch (const std::exception& e) {
    // The notice comes again at the next refresh; the journal is fine.
    set_status(status_base_ + " · Kontingent-Hinweis nicht gespeichert: " + e.what());
  }
}

void KelmoraApp::report_findings(const std::vector<LedgerFinding>& findings, bool interactive) {
  std::vector<std::string> messages;
  for (const LedgerFinding& f : findings) {
    messages.push_back(f.message_de);
    const QString message = qs(f.message_de);
    if (std::find(reported_findings_.begin(), reported_findings_.end(), f.message_de) ==
            reported_findings_.end() &&
        !unboxed_findings_.contains(message))
      unboxed_findings_.push_back(message);
  }
  reported_findings_ = messages;
  if (!messages.empty()) set_status(status_with_findings(status_base_, messages));
  // A box from the live refresh's timer would interrupt whatever the user is doing.
  if (!interactive || unboxed_findings_.isEmpty()) return;
  const QString text = unboxed_findings_.join(QStringLiteral("\n\n"));
  unboxed_findings_.clear();
  dialogs_.warning(this, qs(APP_TITLE), text);
}

void KelmoraApp::apply_filters() {
  filter_.month =
      month_box_->currentIndex() >= 0 ? month_box_->currentText().toStdString() : std::string(ALL_CHOICE);
  filter_.program =
      program_box_->currentIndex() >= 0 ? program_box_->currentText().toStdString() : std::string(ALL_CHOICE);
  filter_.search = search_field_->text().toStdString();
  view_.apply(filter_, sort_);
  const int section = static_cast<int>(std::find_if(TABLE_COLUMNS.begin(), TABLE_COLUMNS.end(),
                                                    [&](const auto& c) { return c.field == sort_.column; }) -
                                       TABLE_COLUMNS.begin());
  table_view_->horizontalHeader()->setSortIndicator(section,
                                                    sort_.reverse ? Qt::DescendingOrder : Qt::AscendingOrder);
  if (view_.records().empty()) {
    model_->show_placeholder(placeholder_row(capture_status_.installed, capture_status_.message_de));
    set_status(capture_message_or_default(capture_status_.message_de));
    return;
  }
  model_->show_rows();
  set_status(shown_status(view_.shown_count(), view_.records().size()));
}

void KelmoraApp::sort_by(Field column) {
  sort_.click(column);
  apply_filters();
}

std::optional<JournalRecord> KelmoraApp::selected_record() const {
  const auto* selection = table_view_->selectionModel();
  if (!selection) return std::nullopt;
  const auto rows = selection->selectedRows();
  if (rows.isEmpty() || model_->showing_placeholder()) return std::nullopt;
  // Several rows are selected only after "Datei prüfen"; the first in display order counts.
  int row = rows.front().row();
  for (const auto& r : rows) row = std::min(row, r.row());
  const auto index = view_.record_for_row(static_cast<std::size_t>(row));
  if (!index) return std::nullopt;
  return view_.records()[*index];
}

void KelmoraApp::show_details() {
  const auto record = selected_record();
  if (!record) return;
  dialogs_.information(this, QStringLiteral("Signaturdetails"), qs(details_text(*record)));
}

void KelmoraApp::copy_selected() {
  RecordList rows;
  if (auto record = selected_record())
    rows.push_back(std::move(*record));
  else
    rows = view_.filtered();
  if (rows.empty()) return;
  dialogs_.set_clipboard_text(qs(copy_text(rows)));
  set_status(copied_status(rows.size()));
}

}  // namespace kelmora::app
