/*
 * Decides when to ask for a newer program version, which notice to show and when a notice ends the
 * program. begin_update_check looks at the saved state first and starts a detached worker only if
 * today's check is still due; poll_update_check then fetches the result on the user-interface
 * thread. Both threads meet only in the Shared block, whose queue and running flag are guarded by
 * its mutex. Saved and online notices go through show_update_notice, which drops repeats.
 */
#include "app/main/update_notices.hpp"

#include <chrono>
#include <condition_variable>
#include <nlohmann/json.hpp>

#include "app/dialogs/dialogs.hpp"
#include "app/ui/text.hpp"
#include "core/tasks.hpp"
#include "journal/record.hpp"
#include "kelmora/version.hpp"

namespace kelmora::app {

// Held by shared_ptr from the worker, the UpdateNotices object and its handles, so it lives until
// the last of them lets go. abort is atomic because it is set and read without the mutex.
struct UpdateNotices::Shared {
  std::mutex mutex;
  std::condition_variable finished_cv;
  std::deque<std::pair<update::UpdateNotice, bool>> queue;
  // True from creation, so a check counts as running even before its thread has taken its first
  // step.
  bool running = true;
  std::atomic<bool> abort{false};
};

std::string update_available_text(const update::UpdateNotice& notice) {
  return "Version " + notice.latest_version +
         " ist verfügbar. Bis zur notwendigen Aktualisierung verbleiben " +
         std::to_string(notice.days_remaining) + " Tage.\n\nMöchten Sie die Downloadseite öffnen?";
}

std::string update_mandatory_text(const update::UpdateNotice& notice) {
  return "Version " + notice.latest_version +
         " ist seit mindestens 90 Tagen verfügbar. Diese Version kann ihre Arbeit erst nach der "
         "Aktualisierung "
         "fortsetzen.\n\nMöchten Sie die Downloadseite jetzt öffnen?";
}

std::string safe_page_url(std::string_view page_url) {
  constexpr std::string_view scheme = "https://";
  // Must be longer than the scheme, which also guarantees that the character read below as the
  // start of the host exists.
  bool ok = page_url.size() > scheme.size();
  for (std::size_t i = 0; ok && i < scheme.size(); ++i) {
    char c = page_url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    ok = c == scheme[i];
  }
  if (ok) {
    const char host_start = page_url[scheme.size()];
    ok = host_start != '/' && host_start != '\\';
  }
  for (std::size_t i = 0; ok && i < page_url.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up pass the comparison; as negative char values they would
    // be rejected like control characters.
    const auto c = static_cast<unsigned char>(page_url[i]);
    ok = c > 0x20 && c != 0x7f;
  }
  return ok ? std::string(page_url) : update::UPDATE_PAGE_URL;
}

UpdateNotices::UpdateNotices(Dialogs& dialogs, QWidget* owner, CloseApplication close_application,
                             SavedNotice saved, OnlineCheck online)
    : dialogs_(dialogs),
      owner_(owner),
      close_application_(std::move(close_application)),
      saved_(std::move(saved)),
      online_(std::move(online)) {}

UpdateNotices::~UpdateNotices() {
  if (worker_) worker_->abort = true;
}

bool UpdateNotices::worker_running() const {
  if (!worker_) return false;
  std::lock_guard lock(worker_->mutex);
  return worker_->running;
}

void UpdateNotices::wait_for_worker() const {
  if (!worker_) return;
  // The worker clears running under this same mutex, so its notification cannot slip in between
  // the test and the wait.
  std::unique_lock lock(worker_->mutex);
  worker_->finished_cv.wait(lock, [&] { return !worker_->running; });
}

UpdateNotices::WorkerHandle UpdateNotices::worker() const {
  WorkerHandle handle;
  handle.shared_ = worker_;
  return handle;
}

bool UpdateNotices::WorkerHandle::wait_for(std::chrono::milliseconds limit) const {
  if (!shared_) return true;
  std::unique_lock lock(shared_->mutex);
  // Returns the state of the predicate at the end, so false means the worker was still running
  // when the limit passed.
  return shared_->finished_cv.wait_for(lock, limit, [&] { return !shared_->running; });
}

bool UpdateNotices::begin_update_check(bool manual) {
  if (closed_) return false;
  const update::UpdateNotice saved = saved_();
  if (saved.newer_available) {
    show_update_notice(saved);
    // A blocking notice ends the check here, before any request is started.
    if (saved.blocked) return false;
  }
  if (saved.checked_today) {
    // The automatic check stays silent here; a manual one gets an answer unless a newer version is
    // known, which the notice above covers.
    if (manual && !saved.newer_available) {
      const std::string text = std::string(update_text::ALREADY_CHECKED) +
                               std::string(saved.error.empty() ? update_text::ALREADY_CHECKED_CURRENT
                                                               : update_text::ALREADY_CHECKED_FAILED);
      dialogs_.information(owner_, ui::qs(update_text::CHECK_TITLE), ui::qs(text));
    }
    return false;
  }
  if (worker_running()) {
    if (manual) dialogs_.information(owner_, ui::qs(update_text::CHECK_TITLE), ui::qs(update_text::RUNNING));
    return false;
  }
  // Each run gets a fresh block, so its abort flag, running flag and queue start in their initial
  // state.
  auto shared = std::make_shared<Shared>();
  worker_ = shared;
  // The worker owns only the shared block and its own copy of the check; it never touches the window.
  // It is detached, so it never keeps the process alive; closing sets the abort flag.
  tasks::start_detached(std::string(UPDATE_THREAD_NAME), [shared, online = online_, manual] {
    std::optional<update::UpdateNotice> result;
    try {
      result = online([shared] { return shared->abort.load(); });
    } catch (...) {
      // The state file could not be written, or the program is closing: no result.
    }
    // The result and the end of the run are published under one lock, so a poll that sees running
    // as false also sees the result. This is reached after an exception too; otherwise polling
    // would never stop.
    std::lock_guard lock(shared->mutex);
    if (result) shared->queue.emplace_back(std::move(*result), manual);
    shared->running = false;
    shared->finished_cv.notify_all();
  });
  return true;
}

bool UpdateNotices::poll_update_check() {
  if (!worker_ || closed_) return false;
  // The result is moved out so that the lock is released before a dialog opens; the worker needs
  // the same mutex to finish.
  std::optional<std::pair<update::UpdateNotice, bool>> item;
  {
    std::lock_guard lock(worker_->mutex);
    if (!worker_->queue.empty()) {
      item = std::move(worker_->queue.front());
      worker_->queue.pop_front();
    } else if (worker_->running) {
      return true;
    }
    // The worker has ended; under the lock the queue is final, so this look is the second one.
  }
  if (!item) return false;
  const auto& [notice, manual] = *item;
  if (notice.newer_available) {
    show_update_notice(notice);
  } else if (manual) {
    dialogs_.information(owner_, ui::qs(update_text::CHECK_TITLE),
                         ui::qs(notice.error.empty() ? update_text::CURRENT : update_text::FAILED));
  }
  return false;
}

void UpdateNotices::show_update_notice(const update::UpdateNotice& notice) {
  if (closed_) return;
  // Because blocked is part of the key, a version first announced as optional is shown again once
  // it becomes mandatory.
  std::pair<std::string, bool> key{notice.latest_version, notice.blocked};
  if (shown_update_ == key) return;
  // Recorded before the box opens, so a second call made while it is still open returns at the
  // comparison above.
  shown_update_ = std::move(key);
  if (notice.blocked) {
    if (dialogs_.ask_yes_no(owner_, ui::qs(update_text::MANDATORY_TITLE),
                            ui::qs(update_mandatory_text(notice))))
      open_download_page(notice);
    // Set before the callback, so that checks and polls arriving while the window closes return at
    // once. The program closes whether the answer was yes or no.
    closed_ = true;
    if (close_application_) close_application_();
    return;
  }
  if (dialogs_.ask_yes_no(owner_, ui::qs(update_text::AVAILABLE_TITLE),
                          ui::qs(update_available_text(notice))))
    open_download_page(notice);
}

void UpdateNotices::open_download_page(const update::UpdateNotice& notice) {
  try {
    dialogs_.open_url(ui::qs(safe_page_url(notice.page_url)));
  } catch (const std::exception&) {
    // Left to the browser: a failure to start it is not reported.
  }
}

UpdateNotices::SavedNotice saved_update_notice() {
  // The state is loaded again on each call, so a result saved by the worker in the meantime is
  // taken into account.
  return [] { return update::evaluate_update_state(update::load_update_state(), VERSION); };
}

UpdateNotices::OnlineCheck online_update_check(std::string installation_id) {
  // The closure owns the identifier and can therefore run on the worker thread after the caller's
  // string is gone.
  return [id = std::move(installation_id)](const std::function<bool()>& should_abort) {
    // Hands the abort test down to the request itself, so closing the window can end a download
    // that is under way.
    update::Fetcher fetch = [should_abort](const std::string& url) {
      update::FetchOptions options;
      options.should_abort = should_abort;
      return update::fetch_version_payload(url, options);
    };
    return update::check_for_update(VERSION, id, std::nullopt, std::nullopt, fetch);
  };
}

}  // namespace kelmora::app
