// The update notices' decisions: saved state, manual flag, a running worker and the worker's result,
// with the saved state and the online check injected and every dialog recorded.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/main/update_notices.hpp"
#include "app/scripted_dialogs.hpp"

namespace kelmora::app {
namespace {

using update::UpdateNotice;

// The scripted dialogs and the close callback as one log: "info|title|text", "question|title|text",
// "url|<url>", and "close" at the point where the application was closed.
struct Recorder {
  kelmora::testing::ScriptedDialogs dialogs;
  std::optional<std::size_t> closed_after;  // how many dialogs had been shown when it closed

  // The callback captures this recorder, so the recorder has to outlive the notices that hold the
  // callback. The tests declare it first for that reason.
  UpdateNotices::CloseApplication close_application() {
    return [this] { closed_after = dialogs.shown.size(); };
  }
  std::vector<std::string> log() const {
    std::vector<std::string> out = dialogs.lines();
    // The number of dialogs shown before closing is also the index where "close" belongs. With a
    // question and a url logged before it, closed_after is 2 and "close" becomes the third entry.
    if (closed_after) out.insert(out.begin() + static_cast<std::ptrdiff_t>(*closed_after), "close");
    return out;
  }
};

UpdateNotice newer(std::string version, int days, bool blocked = false, bool checked_today = false,
                   std::string url = "https://example.com/download") {
  return UpdateNotice{.newer_available = true,
                      .latest_version = std::move(version),
                      .page_url = std::move(url),
                      .days_remaining = days,
                      .blocked = blocked,
                      .checked_today = checked_today};
}
UpdateNotice current(bool checked_today = false, std::string error = {}) {
  return UpdateNotice{.checked_today = checked_today, .error = std::move(error)};
}

// An online check that waits until the test releases it, and counts its calls.
struct Gate {
  // Guards the fields below, which the worker thread and the test both touch. The tests read calls
  // without it only where no worker was started or the worker has already been waited for.
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int calls = 0;
  // Left empty when the gate opens, this makes the check throw, which is how a test scripts a
  // failed check.
  std::optional<UpdateNotice> result;
  bool aborted_seen = false;
  // The returned function runs on the worker thread and uses this gate through a plain pointer, so
  // the gate must stay alive until that thread has ended.
  UpdateNotices::OnlineCheck check() {
    return [this](const std::function<bool()>& should_abort) {
      std::unique_lock lock(m);
      ++calls;
      // The condition is looked at on entry and after a wake-up, not continuously. A request to
      // abort is therefore noticed only once somebody notifies cv.
      cv.wait(lock, [&] { return open || should_abort(); });
      // An open gate wins over an abort: if both are true, the scripted result is still delivered.
      if (!open) {
        aborted_seen = true;
        throw update::UpdateCheckAborted();
      }
      if (!result) throw Error("state file not writable");
      return *result;
    };
  }
  // The result and the open flag change under one lock, so the worker cannot see the gate open
  // with the result still unset.
  void release(std::optional<UpdateNotice> r) {
    std::lock_guard lock(m);
    result = std::move(r);
    open = true;
    cv.notify_all();
  }
};

// Polls like the window's timer until polling stops.
void poll_until_done(UpdateNotices& notices) {
  // Waiting for the worker first means the loop below finds a finished result and does not spin
  // while the check is still running. The gate must have been released before, or this would wait
  // on a worker that is itself waiting.
  notices.wait_for_worker();
  while (notices.poll_update_check()) {
  }
}

TEST(UpdateNotices, BlockedSavedStateAsksClosesAndSendsNoRequest) {
  // The answer decides only whether the download page opens. The application closes in both runs.
  for (bool yes : {true, false}) {
    Recorder ui;
    ui.dialogs.answers = {yes};
    Gate gate;
    UpdateNotices notices(
        ui.dialogs, nullptr, ui.close_application(),
        [] { return newer("0.2.0", 0, true, false, "file:///etc/passwd"); }, gate.check());
    // False means that no worker was started. The saved state alone settles the matter, so the
    // gate is not called either.
    EXPECT_FALSE(notices.begin_update_check());
    std::vector<std::string> expected = {
        "question|Notwendiges Update|Version 0.2.0 ist seit mindestens 90 Tagen verfügbar. Diese Version "
        "kann "
        "ihre "
        "Arbeit erst nach der Aktualisierung fortsetzen.\n\nMöchten Sie die Downloadseite jetzt öffnen?"};
    // A page address that is not https never reaches the system's opener.
    if (yes) expected.push_back("url|" + update::UPDATE_PAGE_URL);
    expected.push_back("close");
    EXPECT_EQ(ui.log(), expected);
    EXPECT_EQ(gate.calls, 0);
    EXPECT_TRUE(notices.closed());
  }
}

TEST(UpdateNotices, ReminderFromSavedStateThenSameVersionFromWorkerIsNotRepeated) {
  // The saved state already knows version 0.2.0, so the reminder appears at once, and the worker
  // is started as well because today's check is still open.
  Recorder ui;
  ui.dialogs.answers = {true};
  Gate gate;
  UpdateNotices notices(
      ui.dialogs, nullptr, ui.close_application(), [] { return newer("0.2.0", 80); }, gate.check());
  EXPECT_TRUE(notices.begin_update_check());
  // The question and, because the scripted answer is yes, the opened page.
  ASSERT_EQ(ui.log().size(), 2u);
  EXPECT_EQ(ui.log()[0],
            "question|Update verfügbar|Version 0.2.0 ist verfügbar. Bis zur notwendigen Aktualisierung "
            "verbleiben 80 "
            "Tage.\n\nMöchten Sie die Downloadseite öffnen?");
  EXPECT_EQ(ui.log()[1], "url|https://example.com/download");
  EXPECT_TRUE(notices.poll_update_check());  // the worker still runs
  gate.release(newer("0.2.0", 80));
  poll_until_done(notices);
  // The worker reports the same version, again not blocked, so the log does not grow.
  EXPECT_EQ(ui.log().size(), 2u);
  EXPECT_EQ(gate.calls, 1);
}

TEST(UpdateNotices, ManualCheckAfterTodaysCheck) {
  struct Case {
    UpdateNotice saved;
    std::vector<std::string> expected;
  };
  const std::string prefix = "info|Updateprüfung|Die heutige Updateprüfung wurde bereits ausgeführt.";
  const std::vector<Case> cases = {
      {current(true, "connection"),
       {prefix + " Die Online-Abfrage war nicht erreichbar; dadurch wurde keine Frist gestartet."}},
      {current(true), {prefix + " Es ist keine neuere Version bekannt."}},
  };
  for (const auto& c : cases) {
    Recorder ui;
    Gate gate;
    UpdateNotices notices(
        ui.dialogs, nullptr, ui.close_application(), [&] { return c.saved; }, gate.check());
    EXPECT_FALSE(notices.begin_update_check(true));
    EXPECT_EQ(ui.log(), c.expected);
    EXPECT_EQ(gate.calls, 0);
    // The automatic check on such a day shows nothing.
    Recorder quiet;
    // This instance uses the same saved state but was not asked for by hand, so it ends silently
    // where the manual one explains itself.
    UpdateNotices automatic(
        quiet.dialogs, nullptr, quiet.close_application(), [&] { return c.saved; }, gate.check());
    EXPECT_FALSE(automatic.begin_update_check(false));
    EXPECT_TRUE(quiet.log().empty());
  }
}

// The saved state is marked as checked today, so no call here starts a worker. The first call
// shows the reminder for 0.3. The manual call then finds that version already shown and adds
// neither a second reminder nor the text that no newer version is known.
TEST(UpdateNotices, ManualCheckWithKnownVersionAlreadyShownDoesNothing) {
  Recorder ui;
  Gate gate;
  UpdateNotices notices(
      ui.dialogs, nullptr, ui.close_application(), [] { return newer("0.3", 40, false, true); },
      gate.check());
  EXPECT_FALSE(notices.begin_update_check());
  EXPECT_EQ(ui.log().size(), 1u);  // the reminder
  EXPECT_FALSE(notices.begin_update_check(true));
  EXPECT_EQ(ui.log().size(), 1u);
  EXPECT_EQ(gate.calls, 0);
}

TEST(UpdateNotices, ManualCheckResultsFromTheWorker) {
  struct Case {
    std::optional<UpdateNotice> result;
    bool manual;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {current(), true, {"info|Updateprüfung|Kelmora ist aktuell."}},
      {current(false, "timeout"),
       true,
       {"info|Updateprüfung|Die Online-Version konnte heute nicht abgerufen werden. Dadurch beginnt keine "
        "Updatefrist."}},
      {current(false, "timeout"), false, {}},
      {current(), false, {}},
      {std::nullopt, true, {}},  // the check failed to write its state: nothing is shown
      {newer("1.0", 1),
       false,
       {"question|Update verfügbar|Version 1.0 ist verfügbar. Bis zur notwendigen Aktualisierung verbleiben "
        "1 "
        "Tage."
        "\n\nMöchten Sie die Downloadseite öffnen?"}},
  };
  for (const auto& c : cases) {
    Recorder ui;
    Gate gate;
    // The saved state has no newer version and is not marked as checked today, so each case gets
    // as far as the worker and its outcome depends on the gate's result.
    UpdateNotices notices(
        ui.dialogs, nullptr, ui.close_application(), [] { return current(); }, gate.check());
    ASSERT_TRUE(notices.begin_update_check(c.manual));
    // This cannot race with the worker, because the gate stays closed until the release below.
    EXPECT_TRUE(notices.worker_running());
    gate.release(c.result);
    poll_until_done(notices);
    EXPECT_EQ(ui.log(), c.expected);
    // The result has been handed over once; a further poll reports that there is nothing left to
    // wait for.
    EXPECT_FALSE(notices.poll_update_check());
  }
}

TEST(UpdateNotices, ManualCheckWhileRunningAndAbortOnClose) {
  Recorder ui;
  auto gate = std::make_shared<Gate>();
  // Kept outside the block so that the thread can still be waited for after the notices object is
  // gone.
  UpdateNotices::WorkerHandle worker;
  {
    UpdateNotices notices(
        ui.dialogs, nullptr, ui.close_application(), [] { return current(); }, gate->check());
    ASSERT_TRUE(notices.begin_update_check(false));
    // The running check was automatic. A manual request does not start a second one and gets only
    // the information dialog.
    EXPECT_FALSE(notices.begin_update_check(true));
    EXPECT_EQ(ui.log(), (std::vector<std::string>{"info|Updateprüfung|Die Updateprüfung läuft bereits."}));
    // Starting a thread takes time, so the test allows 200 * 5 ms, one second, for the worker to
    // enter the check. The lock is taken inside its own braces so that it is free during the sleep
    // and the worker can count its call.
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(gate->m);
        if (gate->calls == 1) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Declared after notices, this lock is released before the notices object is destroyed at the
    // end of the block. The worker needs the mutex to wake up and see the abort.
    std::lock_guard lock(gate->m);
    EXPECT_EQ(gate->calls, 1);
    worker = notices.worker();
    // The gate is closed, so the worker must still be running and the short wait has to time out.
    EXPECT_FALSE(worker.wait_for(std::chrono::milliseconds(1)));
  }  // closing asks the worker to stop without waiting for it
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(gate->m);
      if (gate->aborted_seen) break;
    }
    // Sent again on each round, because the abort may be requested just after the worker tested
    // for it and just before it went to sleep; a single notification could then be lost.
    gate->cv.notify_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The worker uses the gate, so the test waits for its end before the gate goes out of scope.
  EXPECT_TRUE(worker.wait_for(std::chrono::seconds(5)));
  std::lock_guard lock(gate->m);
  EXPECT_TRUE(gate->aborted_seen);
}

// The notices are passed in directly, without a worker. What counts as already shown is the pair
// of version and blocked flag: after ("0.2", false) a change from 5 to 4 days is no news, but
// ("0.2", true) is a different pair and is shown.
TEST(UpdateNotices, BlockedNoticeAfterReminderIsShownAndOnlyOnce) {
  Recorder ui;
  Gate gate;
  UpdateNotices notices(
      ui.dialogs, nullptr, ui.close_application(), [] { return current(); }, gate.check());
  notices.show_update_notice(newer("0.2", 5));
  notices.show_update_notice(newer("0.2", 4));  // same version, not blocked: already shown
  EXPECT_EQ(ui.log().size(), 1u);
  notices.show_update_notice(newer("0.2", 0, true));
  EXPECT_EQ(ui.log().back(), "close");
  EXPECT_EQ((std::pair<std::string, bool>{"0.2", true}), *notices.shown_update());
}

TEST(UpdateNotices, ADownloadPageThatCannotBeOpenedIsNotReported) {
  for (bool blocked : {false, true}) {
    Recorder ui;
    ui.dialogs.answers = {true};
    // The attempt to open the page fails but is still logged, so the url line is expected below.
    ui.dialogs.openers_fail = true;
    Gate gate;
    UpdateNotices notices(
        ui.dialogs, nullptr, ui.close_application(), [] { return current(); }, gate.check());
    EXPECT_NO_THROW(notices.show_update_notice(newer("0.2", blocked ? 0 : 5, blocked)));
    std::vector<std::string> expected = {"url|https://example.com/download"};
    if (blocked) expected.push_back("close");  // and the program still ends
    const auto log = ui.log();
    // The extra entry is the question at the front. Its wording is tested elsewhere, so the
    // comparison below starts one entry later.
    ASSERT_EQ(log.size(), expected.size() + 1) << blocked;
    EXPECT_EQ(std::vector<std::string>(log.begin() + 1, log.end()), expected);
    EXPECT_EQ(notices.closed(), blocked);
  }
}

// An accepted address comes back exactly as given, even with its scheme in capitals; anything else
// is replaced by the fixed page. Having https in front is not enough: an empty host, a space or a
// line break is refused too.
TEST(UpdateNotices, OnlyHttpsPagesAreOpened) {
  const std::string fallback = update::UPDATE_PAGE_URL;
  EXPECT_EQ(safe_page_url("https://example.com/dl"), "https://example.com/dl");
  EXPECT_EQ(safe_page_url("HTTPS://example.com/dl"), "HTTPS://example.com/dl");
  for (const char* bad :
       {"http://example.com/", "file:///C:/Windows/system32/calc.exe", "C:\\evil.exe", "javascript:alert(1)",
        "https://", "https:///etc/passwd", "https://a b", "", "https://host/\npath"})
    EXPECT_EQ(safe_page_url(bad), fallback) << bad;
}

}  // namespace
}  // namespace kelmora::app
