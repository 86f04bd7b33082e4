// "Datei prüfen": files chosen in the menu or dropped onto the window are hashed and looked up in the
// journal of the last refresh, and the signature inside each is read; the answer opens in a window of
// its own, whose button selects the matching entries in the table.
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMimeData>
#include <QTableView>
#include <QUrl>

#include "app/dialogs/dialogs.hpp"
#include "app/main/guard.hpp"
#include "app/main/journal_table_model.hpp"
#include "app/main/kelmora_app.hpp"
#include "app/main/main_texts.hpp"
#include "app/main/verify_window.hpp"
#include "core/error.hpp"
#include "signature/authenticode.hpp"

namespace kelmora::app {

namespace {

// The local files among dropped URLs.
std::vector<fs::path> local_files(const QMimeData* data) {
  std::vector<fs::path> files;
  if (!data || !data->hasUrls()) return files;
  for (const QUrl& url : data->urls())
    if (url.isLocalFile()) files.emplace_back(url.toLocalFile().toStdU16String());
  return files;
}

}  // namespace

const DigestIndex& KelmoraApp::digest_index() {
  if (!digest_index_) digest_index_ = std::make_shared<const DigestIndex>(view_.records());
  return *digest_index_;
}

void KelmoraApp::choose_files_to_verify() {
  const QStringList chosen = dialogs_.open_file_names(
      this, QStringLiteral("Datei prüfen"), {{QStringLiteral("Alle Dateien"), QStringLiteral("*")}});
  if (chosen.isEmpty()) return;
  std::vector<fs::path> files;
  for (const QString& name : chosen) files.emplace_back(name.toStdU16String());
  verify_files(files);
}

namespace {

struct VerifyOutcome {
  std::shared_ptr<const DigestIndex> index;
  std::vector<FileVerification> results;
  std::vector<std::vector<std::string>> signatures;  // signature::signature_lines_de, per result
};

}  // namespace

void KelmoraApp::verify_files(const std::vector<fs::path>& files) {
  run_work([this, files] {
    work_started(Work::Verify);
    // Hashing large installers and indexing a large journal take a while. The records on screen stay
    // as they are until this work's outcome arrived, so the index built from them here is theirs.
    signature::ExamineOptions examine;
    examine.now = services_.now ? services_.now() : timeutil::current_time();
    examine.file_sha256 = true;
    work_->start(
        [files, index = digest_index_, &records = view_.records(), verify = services_.verify_file, examine](
            std::stop_token stop, Progress& progress) {
          VerifyOutcome outcome;
          outcome.index = index ? index : std::make_shared<const DigestIndex>(records);
          outcome.results.reserve(files.size());
          signature::ExamineOptions options = examine;
          options.stop = [&stop] { return stop.stop_requested(); };
          for (std::size_t i = 0; i < files.size(); ++i) {
            if (stop.stop_requested()) throw Cancelled();
            if (files.size() > 1) progress.set(i, files.size());
            const signature::SignatureReport report = signature::examine_file(files[i], options);
            if (report.cancelled) throw Cancelled();
            // An executable or a script is read through for its signature anyway, and that pass yields
            // its SHA-256 too: a large installer is read once, not twice.
            if (!report.file_sha256.empty()) {
              FileVerification found;
              found.file = files[i];
              found.digest = report.file_sha256;
              found.matches = outcome.index->find(found.digest);
              outcome.results.push_back(std::move(found));
            } else {
              outcome.results.push_back(verify ? verify(files[i], *outcome.index, stop)
                                               : kelmora::verify_file(files[i], *outcome.index, stop));
            }
            outcome.signatures.push_back(signature::signature_lines_de(report));
          }
          return outcome;
        },
        [this](VerifyOutcome&& outcome) {
          if (!digest_index_) digest_index_ = std::move(outcome.index);
          // The button looks the digests up again when pressed: a refresh in between changes the
          // positions.
          show_verify_window(
              this, outcome.results, view_.records(),
              [this, digests = found_digests(outcome.results)] { select_entries(digests); },
              outcome.signatures);
        },
        [](const std::exception_ptr& error) { report_uncaught("Datei prüfen", failure_text(error)); });
  });
}

std::size_t KelmoraApp::select_entries(const std::vector<std::string>& digests) {
  std::vector<bool> wanted(view_.records().size(), false);
  std::size_t count = 0;
  for (const auto& digest : digests)
    for (std::uint32_t position : digest_index().find(digest))
      if (!wanted[position]) {
        wanted[position] = true;
        ++count;
      }
  if (count == 0) return 0;

  std::size_t visible = 0;
  for (std::uint32_t position : view_.shown()) visible += wanted[position] ? 1 : 0;
  if (visible < count) {
    // Some are filtered out: show everything, as if the user had reset month, program and search.
    filter_ = FilterState{};
    for (QComboBox* box : {month_box_, program_box_}) {
      const QSignalBlocker block(box);
      box->setCurrentIndex(
          box->findText(QString::fromUtf8(ALL_CHOICE.data(), static_cast<qsizetype>(ALL_CHOICE.size())),
                        Qt::MatchExactly | Qt::MatchCaseSensitive));
    }
    {
      const QSignalBlocker block(search_field_);
      search_field_->clear();
    }
    apply_filters();
  }

  QItemSelection selection;
  int first_row = -1;
  for (std::size_t row = 0; row < view_.shown_count(); ++row) {
    if (!wanted[view_.shown()[row]]) continue;
    const int r = static_cast<int>(row);
    if (first_row < 0) first_row = r;
    selection.select(model_->index(r, 0), model_->index(r, model_->columnCount() - 1));
  }
  table_view_->selectionModel()->select(selection,
                                        QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  if (first_row >= 0) table_view_->scrollTo(model_->index(first_row, 0), QAbstractItemView::PositionAtTop);
  set_status(selected_status(count));
  activateWindow();
  return count;
}

void KelmoraApp::dragEnterEvent(QDragEnterEvent* event) {
  // While work runs, "Datei prüfen" is not to be had, by dropping neither.
  if (!working() && !local_files(event->mimeData()).empty()) event->acceptProposedAction();
}

void KelmoraApp::dropEvent(QDropEvent* event) {
  const auto files = local_files(event->mimeData());
  if (files.empty()) return;
  event->acceptProposedAction();
  run_guarded("Datei prüfen", [&] { verify_files(files); });
}

}  // namespace kelmora::app
