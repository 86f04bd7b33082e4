#pragma once
// The main window: header, action row, six summary cards (the fifth counts this month's failed signing
// attempts and opens the window "Fehlschläge", the sixth measures the month's signatures against the plan's
// quota and announces each threshold once a month), filter bar, the journal table, coverage and status lines,
// the menu bar, and every command the menus and buttons reach. The pure logic lives in JournalView and
// main_texts; this class only shows it and runs the commands. Menu entries and buttons carry ASCII object
// names independent of their captions ("action_export_csv", "button_refresh", ...; the full list is in
// build_menu() and build_action_row()). Every box and file dialog goes through the injected Dialogs, which
// the statistics window, the set-up dialogs and the update notices share.
//
// Long work runs on a thread of its own (BackgroundWork): the synchronisation and everything a refresh
// derives from the records, hashing files for "Datei prüfen", the release check, the local website and
// the exports. The window keeps painting and taking input meanwhile; the work gets values, never
// widgets, and its outcome replaces what the window shows in one step on the window's thread. One piece
// of work at a time: the commands that would start another (exports, website, help, "Datei prüfen",
// "Release prüfen", "Aktualisieren") are disabled while one runs, and called anyway they do nothing; a
// refresh asked for meanwhile (by a call of refresh() or the live refresh) runs once after it, however
// often it was asked for. Filters, search, sorting, details and copy stay usable: they only read the
// records on screen, which no work changes. Work that takes longer than WORK_PROGRESS_DELAY_MS shows a
// progress bar in the status line, with a button that cancels it where the work can stop (hashing, the
// release check). Closing the window cancels the work and its destruction waits for it.
#include <QElapsedTimer>
#include <QMainWindow>
#include <QPointer>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/charts/chart_data.hpp"
#include "app/main/background_work.hpp"
#include "app/main/failures_window.hpp"
#include "app/main/journal_view.hpp"
#include "app/main/live_refresh_pacer.hpp"
#include "app/main/update_notices.hpp"
#include "azure/quota.hpp"
#include "core/timestamp.hpp"
#include "journal/digest_index.hpp"
#include "journal/failure_log.hpp"
#include "journal/record.hpp"
#include "journal/stats.hpp"
#include "journal/sync.hpp"
#include "tools/release_check.hpp"
#include "wrapper/capture_status.hpp"

class QComboBox;
class QDialog;
class QFileSystemWatcher;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTableView;
class QTimer;
class QWidget;

namespace kelmora::charts {
class StatisticsWindow;
}

namespace kelmora::app {

class Dialogs;
class JournalTableModel;
struct DialogContext;

namespace fs = std::filesystem;

// The operations of other subsystems the window calls; tests and the benchmark replace single ones.
struct AppServices {
  // The records and what the synchronisation found about the raw logs (changed history, an unusable ledger).
  // The list a refresh lets go of goes back to the outcome's recycle_to, when it names a pool.
  std::function<SyncOutcome(const fs::path& workspace, const fs::path& source_root)> sync_journal;
  std::function<wrapper::CaptureStatus(const fs::path& source_root, const RecordList& records)>
      detect_wrapper_status;
  // The clock: the moment the cards' figures (this month, last month, average) refer to.
  std::function<timeutil::Seconds()> now;
  std::function<JournalStats(const RecordList& records, timeutil::Seconds now)> calculate_stats;
  // The wrapper's failed attempts in the source root (failure_log.hpp), read with every refresh; empty:
  // none.
  std::function<FailureList(const fs::path& source_root, timeutil::Seconds now)> read_failures;
  // Regenerates the local website and returns the path of its index.html.
  std::function<fs::path(const fs::path& workspace, const RecordList& records, const fs::path& source_root)>
      build_site;
  // Hashes a file for "Datei prüfen" and looks it up (verify_file of digest_index.hpp); runs on the
  // work thread and stops with Cancelled when `stop` is requested. Not called for an executable or a
  // script, whose SHA-256 comes from the pass that reads its signature.
  std::function<FileVerification(const fs::path& file, const DigestIndex& index, std::stop_token stop)>
      verify_file;
  // Checks the signatures of a release for "Release prüfen" (tools::check_release); runs on the work
  // thread and ends with a cancelled report once options.examine.stop answers true.
  std::function<tools::ReleaseReport(const std::vector<fs::path>& folders, const DigestIndex& index,
                                     const tools::ReleaseOptions& options)>
      check_release;
  UpdateNotices::SavedNotice saved_update_notice;
  std::function<UpdateNotices::OnlineCheck(const std::string& installation_id)> online_update_check;
  // Whether the constructor schedules the Azure prompt and the update check.
  bool start_timers = true;
  // Live refresh: when the window refreshes by itself after the raw logs changed (live_refresh_pacer.hpp);
  // a negative quiet time switches the watching off.
  LiveRefreshTiming live_refresh;
  // The plan's settings file and the file that remembers the quota notices already shown this month
  // (azure/quota.hpp).
  fs::path quota_settings_file;
  fs::path quota_alert_file;
};

// The real operations.
AppServices default_services();

// The existence, size and modification time of both raw logs and the failure log in the source root,
// as one text: two snapshots differ when any log was created, removed, replaced, grown or rewritten.
std::string raw_log_snapshot(const fs::path& source_root);

// The capture status before the first refresh: state "missing" with the empty-journal message.
wrapper::CaptureStatus initial_capture_status();

// How long work runs before the status line shows its progress bar.
inline constexpr int WORK_PROGRESS_DELAY_MS = 300;

class KelmoraApp : public QMainWindow {
  Q_OBJECT
 public:
  KelmoraApp(fs::path workspace, fs::path source_root, std::string installation_id,
             AppServices services = default_services(), Dialogs* dialogs = nullptr);
  ~KelmoraApp() override;

  // ---- state -------------------------------------------------------------------------------
  const fs::path& workspace() const { return workspace_; }
  const fs::path& source_root() const { return source_root_; }
  const std::string& installation_id() const { return installation_id_; }
  const RecordList& records() const { return view_.records(); }
  // The records that pass the filters, in display order (what the exports write).
  RecordList filtered() const { return view_.filtered(); }
  std::size_t filtered_count() const { return view_.shown_count(); }
  const wrapper::CaptureStatus& capture_status() const { return capture_status_; }
  // The failed signing attempts of the last refresh, newest first.
  const FailureList& failures() const { return failures_; }
  const SortState& sort_state() const { return sort_; }
  const FilterState& filter_state() const { return filter_; }
  QString status_text() const;
  QString coverage_text() const;
  QString card_value(std::string_view key) const;
  QComboBox* month_box() const { return month_box_; }
  QComboBox* program_box() const { return program_box_; }
  QLineEdit* search_field() const { return search_field_; }
  QTableView* table_view() const { return table_view_; }
  JournalTableModel* table_model() const { return model_; }
  UpdateNotices& update_notices() { return *updates_; }

  // ---- window operations -------------------------------------------------------------------
  // Starts a refresh (or asks for one after the running work); its outcome arrives later.
  void refresh();
  void apply_filters();
  void sort_by(Field column);
  std::optional<JournalRecord> selected_record() const;
  void show_details();
  void copy_selected();

  // ---- commands ----------------------------------------------------------------------------
  void export_csv();
  void export_text();
  // kind: "json", "xml", "ods" or "xls"
  void export_structured(const std::string& kind);
  void open_site();
  void open_help();
  void open_workspace();
  static void open_folder(const fs::path& folder, Dialogs& dialogs);
  // Opens a new, non-modal about dialog and returns it.
  QWidget* show_about();

  // ---- failures, statistics window and set-up dialogs --------------------------------------
  // Opens the window "Fehlschläge" with the attempts of the last refresh, or raises the open one.
  void open_failures();
  FailuresWindow* failures_window() const { return failures_window_.data(); }
  void open_statistics();
  charts::StatisticsWindow* statistics_window() const { return statistics_window_.get(); }
  void prompt_for_azure_profile_if_missing();
  void show_azure_configuration();
  void show_wrapper_support();
  DialogContext dialog_context();

  // ---- update notices ----------------------------------------------------------------------
  void begin_update_check(bool manual = false);

  // ---- verify a file ("Datei prüfen") ------------------------------------------------------
  // Asks for files and verifies them; nothing happens when the dialog is cancelled.
  void choose_files_to_verify();
  // Hashes each file on the work thread, looks it up in the journal of the last refresh, reads the
  // signature inside it (signature::examine_file, chain checked by the system on Windows, else not) and
  // shows the answer in a window of its own (object name "verify") when done. Unreadable files are part of
  // the answer, not failures; a cancelled hash shows nothing.
  void verify_files(const std::vector<fs::path>& files);
  // Selects the table rows of the entries with these digests (in the journal as it is now) and scrolls
  // to the first. When some of them are hidden by the filters, the filters are cleared first.
  // Returns the number of rows selected.
  std::size_t select_entries(const std::vector<std::string>& digests);
  // The index by digest of the current records, built on first use after each refresh.
  const DigestIndex& digest_index();

  // ---- check a release ("Release prüfen …") ------------------------------------------------
  // Asks for a folder and checks it; nothing happens when the dialog is cancelled.
  void choose_release_folder();
  // Examines every signable file under the folders on the work thread (tools::check_release against
  // the journal of the last refresh, both processors) with the figure "n von m Dateien" beside the
  // progress bar and the cancel button, and shows the groups in a window of their own (object name
  // "release_check") when done. A cancelled check shows nothing; a folder that is none gives an
  // error box.
  void check_release_folders(const std::vector<fs::path>& folders);

  // ---- live refresh ------------------------------------------------------------------------
  // The watched paths: the raw logs that exist and the source root folder (logs may be created or
  // replaced). Empty when live refresh is off.
  QStringList watched_paths() const;
  // Whether watching has stopped because the source root is missing or cannot be watched; the window
  // then looks for it now and then, and the status line says so until it is back.
  bool watching_stopped() const { return watching_stopped_; }

  // ---- work on the work thread -------------------------------------------------------------
  // Whether work runs (or its outcome is on its way).
  bool working() const { return work_->busy(); }
  // Asks the running work to stop (the button beside the progress bar).
  void cancel_work();
  // Runs the event loop until no work runs and none is due (tests and benchmarks).
  void wait_for_background();
  QProgressBar* work_progress() const { return work_progress_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // What a refresh's work hands back (defined beside the refresh).
  struct RefreshOutcome;
  enum class Work { Refresh, Verify, Site, Export, Release };
  // The refresh behind refresh() and the live refresh: starts it, or, while work runs, asks for one
  // after it. A failure goes into an error box only when `interactive` (some request was), and into the
  // status line always. A refresh that is not interactive keeps the selection and scroll position.
  void request_refresh(bool interactive);
  void start_refresh(bool interactive);
  void finish_refresh(RefreshOutcome& outcome, bool interactive);
  void refresh_failed(const std::string& error, bool interactive);
  // The window's part of starting work of a kind: commands disabled, the progress bar's timer set.
  void work_started(Work kind);
  // After each piece of work: commands enabled again, progress hidden, a refresh asked for run.
  void work_settled();
  void show_work_progress();
  // Starts work now, or after the running work when there is some.
  void run_work(std::function<void()> start);
  void start_site(bool help);
  void watch_logs();
  void set_watching_stopped(bool stopped);
  void logs_changed();
  void arm_live_timer();
  void live_timer_fired();
  void live_refresh();
  // The selected entries (by identity, since rows move when entries arrive) and the scroll position,
  // to restore after a refresh nobody asked for.
  struct ViewPlace {
    std::set<std::string, std::less<>> selected_ids;
    int vertical = 0;
    int horizontal = 0;
  };
  ViewPlace view_place() const;
  void restore_view_place(const ViewPlace& place);
  LiveRefreshPacer::Millis live_now() const { return live_clock_.elapsed(); }
  void build_menu();
  QWidget* build_header();
  QWidget* build_action_row();
  QWidget* build_cards();
  QWidget* build_filter_bar();
  QWidget* build_table();
  void fit_columns();
  void set_status(const std::string& text);
  void set_choices(QComboBox* box, const std::vector<std::string>& choices, std::string& current);
  void save_export(const QString& title, const QString& suffix, const QString& label,
                   const std::function<void(const RecordList&, const fs::path&)>& writer,
                   const QString& kind);
  void poll_update_check();
  // Hands the statistics window the records of the last refresh, with the counts done by the
  // refresh's work when it did them.
  void update_statistics_window(std::optional<charts::ChartCounts> counts = std::nullopt);
  // Findings go into the status line; a box opens only for a refresh the user asked for.
  void report_findings(const std::vector<LedgerFinding>& findings, bool interactive);
  // The notice box for a quota threshold not yet announced this month; only for refreshes the user
  // asked for (and the first one), so a live refresh never opens a box by itself and the notice waits.
  void announce_quota();
  // Measures the records on screen against the saved plan (a plan changed in the Azure dialog) and fills
  // the quota card.
  void update_quota(timeutil::Seconds now);
  void show_quota_card();
  // Builds the file index of "Datei prüfen" for the records on screen on the work thread, so that the
  // window does not build it when it is first needed.
  void index_digests_later();

  fs::path workspace_;
  fs::path source_root_;
  std::string installation_id_;
  AppServices services_;
  Dialogs& dialogs_;

  JournalView view_;
  wrapper::CaptureStatus capture_status_;
  FailureList failures_;
  std::optional<azure::QuotaMeter> quota_meter_;  // of the last refresh that succeeded
  // Counts the plans saved in the Azure dialog: a refresh that measured against an older plan does not
  // put its meter on the card.
  std::uint64_t plan_generation_ = 0;
  SortState sort_;
  FilterState filter_;

  std::map<std::string, QLabel*, std::less<>> card_values_;
  QComboBox* month_box_ = nullptr;
  QComboBox* program_box_ = nullptr;
  QLineEdit* search_field_ = nullptr;
  QTableView* table_view_ = nullptr;
  JournalTableModel* model_ = nullptr;
  QLabel* coverage_label_ = nullptr;
  QLabel* status_label_ = nullptr;

  std::unique_ptr<UpdateNotices> updates_;
  std::unique_ptr<charts::StatisticsWindow> statistics_window_;
  QPointer<FailuresWindow> failures_window_;
  // Shared with the work that hashes files, which may build it.
  std::shared_ptr<const DigestIndex> digest_index_;
  // Counts the record lists taken from refreshes: an index built for an earlier list is not taken.
  std::uint64_t list_generation_ = 0;
  QFileSystemWatcher* watcher_ = nullptr;
  QTimer* live_timer_ = nullptr;
  QTimer* folder_poll_ = nullptr;
  QElapsedTimer live_clock_;
  LiveRefreshPacer pacer_;
  bool watching_stopped_ = false;
  std::string status_base_;      // the status line's text without the note on stopped watching
  std::string synced_snapshot_;  // the same, at the start of the last refresh that succeeded
  bool azure_prompt_shown_ = false;
  // The findings of the last refresh: a finding gets its warning box only the first time it is seen,
  // so a ledger that stays unusable does not raise a box on every refresh.
  std::vector<std::string> reported_findings_;
  // New findings of live refreshes, which report only in the status line: the next refresh the user
  // asks for shows them in its box.
  QStringList unboxed_findings_;
  bool closing_ = false;
  std::string failure_log_error_;  // why the failure log of the last refresh could not be read

  QProgressBar* work_progress_ = nullptr;
  QPushButton* cancel_button_ = nullptr;
  QTimer* progress_delay_ = nullptr;  // single shot: shows the progress bar when work takes long
  QTimer* progress_poll_ = nullptr;   // the bar's figure while it shows
  std::optional<Work> work_kind_;     // the running work
  bool refresh_due_ = false;          // a refresh was asked for while work ran
  bool refresh_due_interactive_ = false;
  std::deque<std::function<void()>> due_;  // other work asked for while work ran, in turn
  std::unique_ptr<BackgroundWork> work_;   // last: destroyed first, waiting for the running work
};

}  // namespace kelmora::app
