#include "app/main/program_entry.hpp"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <cstdlib>
#include <iostream>
#include <ostream>

#include "app/dialogs/desktop.hpp"
#include "app/main/kelmora_app.hpp"
#include "app/main/main_texts.hpp"
#include "app/ui/theme.hpp"
#include "identity/installation_identity.hpp"
#include "journal/locations.hpp"
#include "journal/sync.hpp"
#include "kelmora/version.hpp"
#include "site/site_build.hpp"
#include "tools/cli_args.hpp"
#include "tools/option_tables.hpp"
#include "wrapper/capture_status.hpp"

namespace kelmora::app {

namespace fs = std::filesystem;

std::pair<std::unique_ptr<platform::NamedMutex>, bool> acquire_single_instance() {
  platform::NamedMutexClaim claim = platform::create_named_mutex(MUTEX_NAME);
  // A failed creation counts as the first instance, running without a handle.
  return {std::move(claim.mutex), !claim.already_exists};
}

void bring_existing_window_to_front() { platform::bring_window_to_front(APP_TITLE); }

namespace {

int run_window(const fs::path& workspace, const fs::path& source_root, const std::string& installation_id,
               int& argc, char** argv) {
  auto [mutex, first] = acquire_single_instance();
  if (!first) {
    bring_existing_window_to_front();
    return 0;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName(
      QString::fromUtf8(APP_TITLE.data(), static_cast<qsizetype>(APP_TITLE.size())));
  QApplication::setQuitOnLastWindowClosed(false);  // the main window alone decides when the program ends
  ui::apply_theme(app);
  // Qt's own dialogs (file dialog, message box buttons) speak German like the rest of the program.
  QTranslator qt_german;
  if (qt_german.load(QLocale(QLocale::German, QLocale::Germany), QStringLiteral("qtbase"),
                     QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    QApplication::installTranslator(&qt_german);
  UpdateNotices::WorkerHandle update_worker;
  {
    KelmoraApp window(workspace, source_root, installation_id);
    window.show();
    QApplication::exec();
    update_worker = window.update_notices().worker();
  }  // destroying the window asks a running update check to stop
  mutex.reset();
  if (!update_worker.wait_for(std::chrono::milliseconds(500))) {
    // The update request does not keep the program alive: end now, without running the static
    // destructors of the network libraries under the worker's feet.
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(0);
  }
  return 0;
}

}  // namespace

namespace {
int run_program_unguarded(const std::vector<std::string>& args, int& argc, char** argv, std::ostream& out,
                          std::ostream& err, const std::function<void()>& headless);
}  // namespace

int run_program(const std::vector<std::string>& args, int& argc, char** argv, std::ostream& out,
                std::ostream& err, const std::function<void()>& headless) {
  try {
    return run_program_unguarded(args, argc, argv, out, err, headless);
  } catch (const std::exception& e) {
    out << std::flush;
    err << e.what() << std::endl;
    return 1;
  }
}

namespace {

// Rewritten raw logs and an unusable ledger: one warning line each; the mode still succeeds.
void report_findings(const SyncOutcome& synced, std::ostream& err) {
  for (const LedgerFinding& finding : synced.findings) err << finding.message_de << '\n';
  err << std::flush;
}

// The command line opens the main window: it parsed and names none of the headless options.
bool opens_window(const cli::ParseResult& parsed) {
  if (parsed.outcome != cli::ParseResult::Outcome::Ok) return false;
  for (const char* flag : {"version", "install-wrapper", "sync", "build-site", "open-site"})
    if (parsed.has_flag(flag)) return false;
  return true;
}

int run_program_unguarded(const std::vector<std::string>& args, int& argc, char** argv, std::ostream& out,
                          std::ostream& err, const std::function<void()>& headless) {
  cli::ArgumentParser parser = cli::desktop_program_parser();
  // The default journal root is computed on every start, also when the option is given.
  const fs::path default_root = default_workspace();
  const cli::ParseResult parsed = parser.parse(args);
  if (headless && !opens_window(parsed)) headless();
  if (parsed.outcome == cli::ParseResult::Outcome::Help) {
    out << parsed.output << std::flush;
    return 0;
  }
  if (parsed.outcome == cli::ParseResult::Outcome::Error) {
    err << parsed.output << std::flush;
    return 2;
  }

  {
    const fs::path workspace =
        parsed.value("journal-root") ? platform::path_from_text(*parsed.value("journal-root")) : default_root;
    const fs::path source_root = parsed.value("source-root")
                                     ? platform::path_from_text(*parsed.value("source-root"))
                                     : default_source_root(workspace);
    const std::string installation_id = identity::ensure_installation_id();

    if (parsed.has_flag("version")) {
      out << VERSION << std::endl;
      return 0;
    }
    if (parsed.has_flag("install-wrapper")) {
      out << platform::path_text(wrapper::install_wrapper_files()) << std::endl;
      return 0;
    }
    if (parsed.has_flag("sync")) {
      out << platform::path_text(workspace / fs::path(std::string(JOURNAL_FILE_NAME))) << std::endl;
      report_findings(sync_journal_checked(workspace, source_root), err);
      return 0;
    }
    if (parsed.has_flag("build-site") || parsed.has_flag("open-site")) {
      const SyncOutcome synced = sync_journal_checked(workspace, source_root);
      report_findings(synced, err);
      const RecordList& records = synced.records;
      const fs::path index = site::build_site(workspace, &records, source_root);
      out << platform::path_text(index) << std::endl;
      if (parsed.has_flag("open-site")) {
        try {
          desktop::open_url(platform::file_uri(index));
        } catch (const Error& e) {
          throw Error(std::string("Die Seite konnte nicht im Browser geöffnet werden: ") + e.what());
        }
      }
      return 0;
    }
    return run_window(workspace, source_root, installation_id, argc, argv);
  }
}

}  // namespace

}  // namespace kelmora::app
