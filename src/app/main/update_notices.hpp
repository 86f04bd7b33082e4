#pragma once
// The desktop side of the daily update check: the saved state is looked at on the user-interface
// thread, the online request runs on one background worker at a time, and the result comes back
// through a queue that the user-interface thread polls. Every dialog goes through the injected
// Dialogs (modal to the main window), and ending the program through a callback of its own, so the
// decisions can be tested without a screen; the Qt window only schedules the polls.
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "update/update_check.hpp"

class QWidget;

namespace kelmora::app {

class Dialogs;

inline constexpr int UPDATE_CHECK_DELAY_MS = 1200;
inline constexpr int UPDATE_POLL_INTERVAL_MS = 150;
inline constexpr std::string_view UPDATE_THREAD_NAME = "KelmoraUpdateCheck";

// Titles and texts of the update dialogs.
namespace update_text {
inline constexpr std::string_view CHECK_TITLE = "Updateprüfung";
inline constexpr std::string_view AVAILABLE_TITLE = "Update verfügbar";
inline constexpr std::string_view MANDATORY_TITLE = "Notwendiges Update";
inline constexpr std::string_view ALREADY_CHECKED = "Die heutige Updateprüfung wurde bereits ausgeführt.";
inline constexpr std::string_view ALREADY_CHECKED_FAILED =
    " Die Online-Abfrage war nicht erreichbar; dadurch wurde keine Frist gestartet.";
inline constexpr std::string_view ALREADY_CHECKED_CURRENT = " Es ist keine neuere Version bekannt.";
inline constexpr std::string_view RUNNING = "Die Updateprüfung läuft bereits.";
inline constexpr std::string_view FAILED =
    "Die Online-Version konnte heute nicht abgerufen werden. Dadurch beginnt keine Updatefrist.";
inline constexpr std::string_view CURRENT = "Kelmora ist aktuell.";
}  // namespace update_text

std::string update_available_text(const update::UpdateNotice& notice);
std::string update_mandatory_text(const update::UpdateNotice& notice);

// The page to open for a notice. The address comes from the network, so only an https address is
// handed to the system; anything else (file:, another scheme, white space) falls back to the
// program's own page.
std::string safe_page_url(std::string_view page_url);

class UpdateNotices {
  struct Shared;

 public:
  // The saved state evaluated for the running version and today, without a request.
  using SavedNotice = std::function<update::UpdateNotice()>;
  // The daily online check; runs on the worker thread. `should_abort` turns true when the program
  // closes. May throw (the state file could not be written, or the check was aborted): the worker
  // then ends without a result.
  using OnlineCheck = std::function<update::UpdateNotice(const std::function<bool()>& should_abort)>;

  // Closes the main window after a blocking notice; the event loop ends and the program exits.
  using CloseApplication = std::function<void()>;

  // The boxes are modal to `owner` (the main window; null in tests). Opening the download page is left
  // to the browser: when it cannot be started, nothing is reported.
  UpdateNotices(Dialogs& dialogs, QWidget* owner, CloseApplication close_application, SavedNotice saved,
                OnlineCheck online);
  // Asks a running worker to stop and does not wait for it.
  ~UpdateNotices();
  UpdateNotices(const UpdateNotices&) = delete;
  UpdateNotices& operator=(const UpdateNotices&) = delete;

  // The check that the timer after start-up runs (manual false) and the menu entry runs (manual true).
  // Returns true when a poll must be scheduled after UPDATE_POLL_INTERVAL_MS.
  bool begin_update_check(bool manual = false);
  // Takes at most one result from the queue. Returns true when the next poll must be scheduled.
  bool poll_update_check();
  // Shows a notice once per (version, blocked) pair while the program runs.
  void show_update_notice(const update::UpdateNotice& notice);

  bool worker_running() const;

  // A handle on the running or last worker that outlives this object: after the window has closed
  // (which asks the worker to stop), the program waits a short moment for it before it exits.
  class WorkerHandle {
   public:
    WorkerHandle() = default;
    // True when no worker runs or it has ended within `limit`.
    bool wait_for(std::chrono::milliseconds limit) const;

   private:
    friend class UpdateNotices;
    std::shared_ptr<Shared> shared_;
  };
  WorkerHandle worker() const;

  // Waits until the worker has finished (tests and benchmarks only).
  void wait_for_worker() const;
  const std::optional<std::pair<std::string, bool>>& shown_update() const { return shown_update_; }
  // True once a blocking notice has closed the application.
  bool closed() const { return closed_; }

 private:
  void open_download_page(const update::UpdateNotice& notice);

  Dialogs& dialogs_;
  QWidget* owner_;
  CloseApplication close_application_;
  SavedNotice saved_;
  OnlineCheck online_;
  std::shared_ptr<Shared> worker_;  // state shared with the running or last worker
  std::optional<std::pair<std::string, bool>> shown_update_;
  bool closed_ = false;
};

// The production pieces: the saved state from the user's update-state.json, and check_for_update
// with the HTTPS fetcher, stopping when asked.
UpdateNotices::SavedNotice saved_update_notice();
UpdateNotices::OnlineCheck online_update_check(std::string installation_id);

}  // namespace kelmora::app
