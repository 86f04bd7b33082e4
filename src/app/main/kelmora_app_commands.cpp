// The commands of the main window: exports, local website and help, folders, the about dialog and the
// update check.
#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/charts/statistics_window.hpp"
#include "app/dialogs/azure_dialog.hpp"
#include "app/dialogs/dialog_context.hpp"
#include "app/dialogs/dialogs.hpp"
#include "app/dialogs/wrapper_dialog.hpp"
#include "app/main/failures_window.hpp"
#include "app/main/guard.hpp"
#include "app/main/kelmora_app.hpp"
#include "app/main/main_texts.hpp"
#include "app/ui/text.hpp"
#include "app/ui/theme.hpp"
#include "core/error.hpp"
#include "exports/exports.hpp"
#include "journal/txt_export.hpp"
#include "kelmora/build_settings.hpp"
#include "kelmora/version.hpp"
#include "platform/platform.hpp"
#include "update/update_check.hpp"

namespace kelmora::app {

namespace {

using ui::qs;

// A label that opens a page when clicked with the left mouse button.
class LinkLabel : public QLabel {
 public:
  // The callback is moved into the label and runs only from mouseReleaseEvent(), so it lives as
  // long as the label, and whatever it captures must live that long too.
  LinkLabel(const QString& text, std::function<void()> on_click, QWidget* parent)
      : QLabel(text, parent), on_click_(std::move(on_click)) {
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  // Reacts to the release, not the press: a user who presses on the label and drags off it before
  // letting go opens nothing. The base handler runs after the callback on this same object, so the
  // callback must not delete the label.
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
      run_guarded("Programmwebseite", on_click_);
    QLabel::mouseReleaseEvent(event);
  }

 private:
  std::function<void()> on_click_;
};

}  // namespace

// ---- exports -------------------------------------------------------------------------------

void KelmoraApp::save_export(const QString& title, const QString& suffix, const QString& label,
                             const std::function<void(const RecordList&, const fs::path&)>& writer,
                             const QString& kind) {
  // The suffix drives both the suggested name and the filter: "csv" gives "kelmora.csv" and
  // "*.csv". Pass it without a dot.
  const SaveDialogRequest request{
      title, suffix, QStringLiteral("kelmora.") + suffix, {{label, QStringLiteral("*.") + suffix}}};
  // The file is chosen before any work is requested, so cancelling, which yields an empty name,
  // leaves the window's state untouched.
  const QString chosen = dialogs_.save_file_name(this, request);
  if (chosen.isEmpty()) return;
  // The rows shown when the export starts: it may wait for a refresh, whose outcome replaces the list
  // the rows point into. Once it runs, nothing replaces the list until it has ended.
  run_work([this, writer, chosen, kind] {
    work_started(Work::Export);
    // The row indices are captured when this inner lambda runs, not when the user picked the file.
    // The records are captured by reference and read inside the work, so the list has to stay in
    // place until the work ends.
    work_->start(
        [rows = view_.shown(), &records = view_.records(), writer, path = ui::path_of(chosen)](
            std::stop_token, Progress&) {
          RecordList filtered;
          filtered.reserve(rows.size());
          // Copies follow the order of the indices: rows {4, 0, 2} write record 4 first, then 0,
          // then 2. The export therefore has the order and filtering of the shown rows, not those
          // of the full list.
          for (std::uint32_t i : rows) filtered.push_back(records[i]);
          writer(filtered, path);
          // The value carries no information; it only gives the success callback its argument,
          // which that callback ignores. Failure is signalled by an exception from the writer.
          return true;
        },
        [this, chosen, kind](bool) {
          set_status((kind + QStringLiteral(" exportiert: ") + chosen).toStdString());
        },
        // As for any command that catches nothing: standard error, no box, the status line as it was.
        [what = (kind + QStringLiteral(" exportieren")).toStdString()](const std::exception_ptr& error) {
          report_uncaught(what, failure_text(error));
        });
  });
}

void KelmoraApp::export_csv() {
  save_export(
      QStringLiteral("CSV-Journal exportieren"), QStringLiteral("csv"), QStringLiteral("CSV-Datei"),
      [](const RecordList& r, const fs::path& p) { exports::export_csv(r, p); }, QStringLiteral("CSV"));
}

void KelmoraApp::export_text() {
  save_export(
      QStringLiteral("Textübersicht exportieren"), QStringLiteral("txt"), QStringLiteral("Textdatei"),
      [](const RecordList& r, const fs::path& p) { kelmora::export_txt(r, p); }, QStringLiteral("TXT"));
}

// The kind is matched exactly, in lower case, and then reused as the file suffix and, in upper
// case, in the texts. "ods" gives the suffix "ods", the suggestion "kelmora.ods" and the title
// "ODS-Journal exportieren".
void KelmoraApp::export_structured(const std::string& kind) {
  std::function<void(const RecordList&, const fs::path&)> writer;
  QString label;
  if (kind == "json") {
    label = QStringLiteral("JSON-Datei");
    writer = [](const RecordList& r, const fs::path& p) { exports::export_json(r, p); };
  } else if (kind == "xml") {
    label = QStringLiteral("XML-Datei");
    writer = [](const RecordList& r, const fs::path& p) { exports::export_xml(r, p); };
  } else if (kind == "ods") {
    label = QStringLiteral("OpenDocument-Tabelle");
    writer = [](const RecordList& r, const fs::path& p) { exports::export_ods(r, p); };
  } else if (kind == "xls") {
    label = QStringLiteral("Excel-XML-Tabelle");
    writer = [](const RecordList& r, const fs::path& p) { exports::export_xls(r, p); };
  } else {
    // Thrown before save_export() is reached, so an unknown kind never opens a file dialog. A new
    // format needs a branch above that sets both label and writer.
    throw Error("Unbekanntes Exportformat: " + kind);
  }
  const QString lower = QString::fromStdString(kind);
  const QString upper = lower.toUpper();
  save_export(upper + QStringLiteral("-Journal exportieren"), lower, label, writer, upper);
}

// ---- website and folders -------------------------------------------------------------------

void KelmoraApp::start_site(bool help) {
  // Shared by both callbacks below, which run after this function has returned; it therefore
  // captures by value, and each callback keeps its own copy.
  const auto failed = [this, help](const std::string& error) {
    dialogs_.error(this, qs(APP_TITLE),
                   qs(error_text(help ? "Die Hilfe konnte nicht geöffnet werden:"
                                      : "Die lokale Webseite konnte nicht erzeugt werden:",
                                 error)));
  };
  work_started(Work::Site);
  // The builder and both paths are copied into the task, while the records are only referenced, so
  // the list must not be replaced while the site is being built.
  work_->start(
      [build = services_.build_site, workspace = workspace_, &records = view_.records(),
       source_root = source_root_](std::stop_token, Progress&) {
        if (!build) throw Error("Die lokale Webseite ist in diesem Build nicht verfügbar.");
        // The build may return a path relative to the working directory; the file address made
        // from it later needs the full path.
        return fs::absolute(build(workspace, records, source_root));
      },
      [this, help, failed](const fs::path& index) {
        // Building has already succeeded here. The try block sends an error from making the
        // address or opening the page to the same box as a failed build.
        try {
          if (help) {
            // The help page is looked for beside the index: "/w/site/index.html" leads to
            // "/w/site/hilfe.html". Asking for help thus builds the whole site first, yet leaves
            // the status line alone.
            dialogs_.open_url(QString::fromStdString(platform::file_uri(index.parent_path() / "hilfe.html")));
          } else {
            dialogs_.open_url(QString::fromStdString(platform::file_uri(index)));
            set_status("Lokale Webseite aktualisiert: " + platform::path_text(index));
          }
        } catch (const std::exception& e) {
          failed(e.what());
        }
      },
      [failed](const std::exception_ptr& error) { failed(failure_text(error)); });
}

void KelmoraApp::open_site() {
  run_work([this] { start_site(false); });
}

void KelmoraApp::open_help() {
  run_work([this] { start_site(true); });
}

void KelmoraApp::open_folder(const fs::path& folder, Dialogs& dialogs) {
  // Creates missing parents as well and accepts a folder that already exists. If creation fails it
  // throws, and nothing is opened.
  fs::create_directories(folder);
  dialogs.open_folder(fs::absolute(folder));
}

void KelmoraApp::open_workspace() { open_folder(workspace_, dialogs_); }

// ---- about ---------------------------------------------------------------------------------

QWidget* KelmoraApp::show_about() {
  auto* dialog = new QDialog(this);
  // Closing the dialog deletes it, so the pointer returned below is valid only until then. Each
  // call builds a new dialog.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setObjectName(QStringLiteral("about"));
  dialog->setWindowTitle(QStringLiteral("Info · ") + qs(APP_TITLE));
  dialog->setModal(false);
  auto* outer = new QVBoxLayout(dialog);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSizeConstraint(QLayout::SetFixedSize);  // not resizable
  auto* panel = new QWidget(dialog);
  ui::set_style(panel, ui::Style::Panel);
  outer->addWidget(panel);
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(18, 18, 18, 18);
  column->setSpacing(0);

  auto plain = [&](const QString& text) {
    auto* label = new QLabel(text, panel);
    ui::set_style(label, ui::Style::Plain);
    return label;
  };
  auto* title = plain(qs(APP_TITLE));
  title->setFont(ui::app_font(16, true));
  column->addWidget(title, 0, Qt::AlignLeft);
  column->addSpacing(2);
  column->addWidget(plain(QStringLiteral("Version ") + qs(VERSION)), 0, Qt::AlignLeft);
  column->addSpacing(10);
  column->addWidget(plain(QStringLiteral("Autor und Kontakt: ") + QString::fromUtf8(build::SUPPORT_EMAIL)), 0,
                    Qt::AlignLeft);
  column->addSpacing(8);
  // The callback uses the window's dialogs_. That holds because the label sits inside a dialog
  // owned by the window and cannot outlive it.
  auto* link = new LinkLabel(
      QStringLiteral("Programmwebseite öffnen"), [this] { dialogs_.open_url(qs(update::UPDATE_PAGE_URL)); },
      panel);
  link->setObjectName(QStringLiteral("about_link"));
  ui::set_style(link, ui::Style::Link);
  column->addWidget(link, 0, Qt::AlignLeft);
  column->addSpacing(12);
  auto* close = new QPushButton(QStringLiteral("Schließen"), panel);
  connect(close, &QPushButton::clicked, dialog, &QDialog::close);
  column->addWidget(close, 0, Qt::AlignRight);

  dialog->show();
  return dialog;
}

// ---- update check --------------------------------------------------------------------------

void KelmoraApp::begin_update_check(bool manual) {
  if (closing_) return;
  // Polling starts only if the check reports that it has begun. With the window as context object,
  // a pending timer is dropped when the window is destroyed.
  if (updates_->begin_update_check(manual))
    QTimer::singleShot(UPDATE_POLL_INTERVAL_MS, this, [this] { poll_update_check(); });
}

void KelmoraApp::poll_update_check() {
  if (closing_) return;
  // Starts as false so that a poll ending in an exception sets no further timer; only a poll that
  // returns true keeps the chain going.
  bool again = false;
  run_guarded("Updateprüfung", [&] { again = updates_->poll_update_check(); });
  if (again) QTimer::singleShot(UPDATE_POLL_INTERVAL_MS, this, [this] { poll_update_check(); });
}

// ---- statistics window and set-up dialogs --------------------------------------------------

void KelmoraApp::update_statistics_window(std::optional<charts::ChartCounts> counts) {
  // The pointer can still be set after the window itself has gone, so both conditions are needed.
  if (!statistics_window_ || !statistics_window_->exists()) return;
  // Counts handed in are moved into the window, sparing a new pass over the records. This form of
  // update() takes no quota, hence the separate call; the other branch passes everything at once.
  if (counts) {
    statistics_window_->update(std::move(*counts), capture_status_);
    statistics_window_->show_quota(quota_meter_);
  } else {
    statistics_window_->update(view_.records(), capture_status_, failures_per_month(failures_), quota_meter_);
  }
}

void KelmoraApp::open_failures() {
  // The failures are handed over here only on creation. Later calls reuse the window and just
  // bring it to the front.
  if (!failures_window_) {
    failures_window_ = new FailuresWindow(this, dialogs_);
    failures_window_->set_failures(failures_);
  }
  failures_window_->show();
  failures_window_->raise();
  failures_window_->activateWindow();
}

void KelmoraApp::open_statistics() {
  if (statistics_window_ && statistics_window_->exists()) {
    statistics_window_->update(view_.records(), capture_status_, failures_per_month(failures_), quota_meter_);
    statistics_window_->lift();
    return;
  }
  charts::StatisticsContext context;
  context.dialogs = &dialogs_;
  // Releases the old object before the new one is built; the assignment alone would destroy it
  // only after the new window had been constructed.
  statistics_window_.reset();
  statistics_window_ = std::make_unique<charts::StatisticsWindow>(
      this, view_.records(), capture_status_, context, failures_per_month(failures_), quota_meter_);
}

// The callbacks capture this window and the context points to its dialogs_, so a context must not
// be used after the window is destroyed.
DialogContext KelmoraApp::dialog_context() {
  DialogContext context;
  context.main_window = this;
  context.source_root = source_root_;
  // The explicit return type matters: without it the lambda would return a copy of the whole list
  // instead of a reference to the current one.
  context.records = [this]() -> const RecordList& { return view_.records(); };
  context.set_capture_status = [this](wrapper::CaptureStatus status) { capture_status_ = std::move(status); };
  context.open_folder = [this](const fs::path& folder) { open_folder(folder, dialogs_); };
  context.open_help = [this] { open_help(); };
  context.quota_settings_file = services_.quota_settings_file;
  // The card and the statistics window follow a new plan at once.
  context.plan_changed = [this] {
    ++plan_generation_;  // a refresh under way measured against the plan before
    // Comes before the statistics window is handed quota_meter_, so that the window is shown the
    // meter as it stands after the new plan.
    update_quota(services_.now());
    if (statistics_window_ && statistics_window_->exists()) statistics_window_->show_quota(quota_meter_);
  };
  context.dialogs = &dialogs_;
  return context;
}

void KelmoraApp::prompt_for_azure_profile_if_missing() {
  if (closing_) return;
  // The qualifier is required: inside the class the plain name finds this member function, which
  // takes no arguments, and hides the free function. The two functions below need it for the same
  // reason.
  app::prompt_for_azure_profile_if_missing(dialog_context(), azure_prompt_shown_);
}

void KelmoraApp::show_azure_configuration() { app::show_azure_configuration(dialog_context(), nullptr); }

void KelmoraApp::show_wrapper_support() { app::show_wrapper_support(dialog_context()); }

}  // namespace kelmora::app
