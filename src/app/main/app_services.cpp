#include "app/main/kelmora_app.hpp"

#include <memory>

#include "azure/quota.hpp"
#include "core/timestamp.hpp"
#include "journal/journal_file.hpp"
#include "journal/sync.hpp"
#include "site/site_build.hpp"

namespace kelmora::app {

AppServices default_services() {
  AppServices s;
  // The window refreshes again and again: each refresh reads on from the one before, in the memory of
  // the list the refresh before let go of (handed back through the outcome's recycle_to).
  const auto synchroniser = std::make_shared<Synchroniser>();
  s.sync_journal = [synchroniser](const fs::path& workspace, const fs::path& source_root) {
    // A team's journal ("kelmora-journal team sync") has no raw logs here: it is shown as it is.
    const fs::path journal = workspace / JOURNAL_FILE_NAME;
    if (journal_form(journal) == JournalForm::Team) return SyncOutcome(read_journal_file(journal));
    return synchroniser->run(workspace, source_root);
  };
  s.detect_wrapper_status = [](const fs::path& source_root, const RecordList& records) {
    return wrapper::detect_wrapper_status(source_root, records);
  };
  s.now = [] { return timeutil::current_time(); };
  s.calculate_stats = [](const RecordList& records, timeutil::Seconds now) {
    return kelmora::calculate_stats(records, now);
  };
  s.read_failures = [](const fs::path& source_root, timeutil::Seconds now) {
    return read_failure_log(source_root, now);
  };
  s.verify_file = [](const fs::path& file, const DigestIndex& index, std::stop_token stop) {
    return kelmora::verify_file(file, index, std::move(stop));
  };
  s.check_release = [](const std::vector<fs::path>& folders, const DigestIndex& index,
                       const tools::ReleaseOptions& options) {
    return tools::check_release(folders, index, options);
  };
  s.quota_settings_file = azure::default_settings_file();
  // The site measures the quota against the same plan as the window's card.
  s.build_site = [settings = s.quota_settings_file](const fs::path& workspace, const RecordList& records,
                                                    const fs::path& source_root) {
    return site::build_site(workspace, &records, source_root, timeutil::current_time(), settings);
  };
  s.quota_alert_file = azure::default_alert_file();
  s.saved_update_notice = saved_update_notice();
  s.online_update_check = [](const std::string& id) { return online_update_check(id); };
  return s;
}

}  // namespace kelmora::app
