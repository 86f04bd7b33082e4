/*
 * Shows a finished release report in a non-modal window. The report is turned into two views:
 * release_rows flattens it into table rows, and tools::release_text supplies both the heading and
 * the full text below the table. Everything is copied into the widgets while the window is built,
 * so the report need not outlive the call. The dialog owns its widgets and deletes itself when
 * closed.
 */
#include "app/main/release_window.hpp"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <array>

#include "app/ui/text.hpp"
#include "app/ui/theme.hpp"
#include "platform/platform.hpp"

namespace kelmora::app {

namespace {

using ui::qs;
namespace fs = std::filesystem;

// A file gets a row only if its group is listed here, so a new group must be added to this list.
// With too few entries the rest of the array is silently filled with the enum's zero value; too
// many do not compile.
constexpr std::array<tools::ReleaseGroup, tools::RELEASE_GROUP_COUNT> GROUP_ORDER = {
    tools::ReleaseGroup::Signed,  tools::ReleaseGroup::NotInJournal, tools::ReleaseGroup::NoTimestamp,
    tools::ReleaseGroup::Damaged, tools::ReleaseGroup::NotSigned,    tools::ReleaseGroup::NotExamined};

// A path found under one of the folders, relative to it; the path itself under none.
std::string shown_path(const fs::path& path, const std::vector<fs::path>& folders) {
  // The first folder that contains the path wins, so the order of the folders matters when they
  // are nested.
  for (const fs::path& folder : folders) {
    // Compares the path texts alone, without touching the disk. For folder /out, /out/bin/a.exe
    // gives bin/a.exe, while /other/a.exe gives ../other/a.exe and is passed over because it
    // starts with "..". The result is empty when no relative path exists, for example between two
    // drives.
    const fs::path relative = path.lexically_relative(folder);
    if (!relative.empty() && *relative.begin() != "..") return platform::path_text(relative);
  }
  return platform::path_text(path);
}

}  // namespace

std::string release_progress_text(std::size_t done, std::size_t total) {
  return std::to_string(done) + " von " + std::to_string(total) + " Dateien";
}

std::vector<ReleaseRow> release_rows(const tools::ReleaseReport& report) {
  std::vector<ReleaseRow> rows;
  rows.reserve(report.files.size() + report.links.size());
  // One pass over all files per group keeps the order in which they were found within each group,
  // without sorting the report.
  for (tools::ReleaseGroup group : GROUP_ORDER)
    for (const tools::ReleaseFile& f : report.files)
      if (f.group == group)
        rows.push_back(
            {std::string(tools::release_group_de(group)), shown_path(f.path, report.folders), f.reason});
  for (const fs::path& link : report.links)
    rows.push_back({RELEASE_LINK_GROUP, shown_path(link, report.folders), {}});
  return rows;
}

std::string release_heading(const tools::ReleaseReport& report) {
  const std::string text = tools::release_text(report, "\n");
  const std::size_t last = text.rfind('\n');
  // Relies on the text not ending in a line feed, or the heading would be empty. For "a\nb" the
  // last break is at 1 and the heading is "b"; a text without a break is used whole.
  return last == std::string::npos ? text : text.substr(last + 1);
}

QDialog* show_release_window(QWidget* owner, const tools::ReleaseReport& report) {
  auto* dialog = new QDialog(owner);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setObjectName(QStringLiteral("release_check"));
  dialog->setWindowTitle(QString::fromUtf8(RELEASE_WINDOW_TITLE));
  dialog->setModal(false);
  dialog->resize(1040, 640);
  dialog->setMinimumSize(720, 460);
  dialog->setSizeGripEnabled(true);

  auto* layout = new QVBoxLayout(dialog);
  layout->setContentsMargins(18, 18, 18, 18);
  layout->setSpacing(8);

  auto* heading = new QLabel(qs(release_heading(report)), dialog);
  heading->setObjectName(QStringLiteral("release_heading"));
  heading->setWordWrap(true);
  ui::set_style(heading, ui::Style::Plain);
  heading->setFont(ui::app_font(16, true));
  layout->addWidget(heading);

  const std::vector<ReleaseRow> rows = release_rows(report);
  auto* table = new QTableWidget(static_cast<int>(rows.size()), 3, dialog);
  table->setObjectName(QStringLiteral("release_table"));
  table->setHorizontalHeaderLabels(
      {QStringLiteral("Gruppe"), QStringLiteral("Datei"), QStringLiteral("Grund")});
  table->setSelectionMode(QAbstractItemView::SingleSelection);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->setShowGrid(false);
  table->setWordWrap(false);
  table->verticalHeader()->setVisible(false);
  table->verticalHeader()->setDefaultSectionSize(25);
  table->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  table->horizontalHeader()->setStretchLastSection(true);
  table->horizontalHeader()->resizeSection(0, 300);
  table->horizontalHeader()->resizeSection(1, 320);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // Pointers into rows avoid copying the strings; they stay valid because rows is not changed
    // after it was built.
    const std::array<const std::string*, 3> cells = {&rows[r].group, &rows[r].file, &rows[r].reason};
    for (std::size_t c = 0; c < cells.size(); ++c) {
      auto* item = new QTableWidgetItem(qs(*cells[c]));
      // Cells neither wrap nor grow with their content, so the tooltip is where a cut-off path or
      // reason can be read in full.
      item->setToolTip(item->text());
      table->setItem(static_cast<int>(r), static_cast<int>(c), item);
    }
  }
  // The stretch factors share the spare height 3 to 2 between the table and the text.
  layout->addWidget(table, 3);

  auto* text = new QPlainTextEdit(dialog);
  text->setObjectName(QStringLiteral("release_text"));
  text->setReadOnly(true);
  text->setLineWrapMode(QPlainTextEdit::NoWrap);
  text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  text->setPlainText(qs(tools::release_text(report, "\n")));
  layout->addWidget(text, 2);

  auto* buttons = new QHBoxLayout;
  auto* close = new QPushButton(QStringLiteral("Schließen"), dialog);
  // Push buttons in a QDialog are auto-default, so without this the Enter key could press the
  // button and close the window.
  close->setAutoDefault(false);
  QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::close);
  buttons->addStretch(1);
  buttons->addWidget(close);
  layout->addLayout(buttons);

  dialog->show();
  // show() does not block, so the caller gets the pointer while the window is open. It dangles
  // once the window has been closed and deleted.
  return dialog;
}

}  // namespace kelmora::app
