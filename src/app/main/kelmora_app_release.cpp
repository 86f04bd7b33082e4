// "Release prüfen …": a folder chosen in the menu is walked and every signable file in it examined on the
// work thread, against the journal of the last refresh; the groups open in a window of their own.
#include "app/dialogs/dialogs.hpp"
#include "app/main/kelmora_app.hpp"
#include "app/main/release_window.hpp"
#include "app/ui/text.hpp"
#include "core/error.hpp"
#include "tools/release_check.hpp"

namespace kelmora::app {

void KelmoraApp::choose_release_folder() {
  const QString chosen = dialogs_.existing_folder(this, QStringLiteral("Release prüfen"));
  if (chosen.isEmpty()) return;
  check_release_folders({fs::path(chosen.toStdU16String())});
}

namespace {

struct ReleaseOutcome {
  std::shared_ptr<const DigestIndex> index;
  tools::ReleaseReport report;
};

}  // namespace

void KelmoraApp::check_release_folders(const std::vector<fs::path>& folders) {
  run_work([this, folders] {
    work_started(Work::Release);
    tools::ReleaseOptions options;
    options.examine.now = services_.now ? services_.now() : timeutil::current_time();
    // The records on screen stay as they are until the outcome arrived (as for "Datei prüfen").
    work_->start(
        [folders, options, index = digest_index_, &records = view_.records(),
         check = services_.check_release](std::stop_token stop, Progress& progress) {
          ReleaseOutcome outcome;
          outcome.index = index ? index : std::make_shared<const DigestIndex>(records);
          tools::ReleaseOptions run = options;
          run.examine.stop = [&stop] { return stop.stop_requested(); };
          run.progress = [&progress](std::size_t done, std::size_t total) { progress.set(done, total); };
          outcome.report = check ? check(folders, *outcome.index, run)
                                 : tools::check_release(folders, *outcome.index, run);
          if (outcome.report.cancelled) throw Cancelled();
          return outcome;
        },
        [this](ReleaseOutcome&& outcome) {
          if (!digest_index_) digest_index_ = std::move(outcome.index);
          show_release_window(this, outcome.report);
        },
        [this](const std::exception_ptr& error) {
          dialogs_.error(this, QStringLiteral("Release prüfen"), ui::qs(failure_text(error)));
        });
  });
}

}  // namespace kelmora::app
