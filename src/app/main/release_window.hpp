#pragma once
// The window "Release prüfen": the answer of tools::check_release over the folders of a release, as a
// table of the files by group (group, file, reason) with the links found and not followed, above the
// same summary the journal tool's "check-release" prints. The window only shows; the check runs on the
// main window's work thread, which hands the report in.
//
// Rows: the files group by group in the groups' order (tools::ReleaseGroup), within a group in the
// order found; then one row per link, group "Verknüpfung (nicht verfolgt)". The file is shown relative
// to the folder given it was found under (the whole path when it lies under none).
#include <QDialog>
#include <cstddef>
#include <string>
#include <vector>

#include "tools/release_check.hpp"

namespace kelmora::app {

inline constexpr const char* RELEASE_WINDOW_TITLE = "Release prüfen · Kelmora";
inline constexpr const char* RELEASE_LINK_GROUP = "Verknüpfung (nicht verfolgt)";

// The status line's figure while the check runs: "{done} von {total} Dateien".
std::string release_progress_text(std::size_t done, std::size_t total);

struct ReleaseRow {
  std::string group;
  std::string file;
  std::string reason;
};
std::vector<ReleaseRow> release_rows(const tools::ReleaseReport& report);

// The heading: the verdict, the last line of tools::release_text ("Ergebnis: ...").
std::string release_heading(const tools::ReleaseReport& report);

// Builds and shows the non-modal window over `owner` (object name "release_check", deleted when
// closed).
QDialog* show_release_window(QWidget* owner, const tools::ReleaseReport& report);

}  // namespace kelmora::app
