#pragma once
// The window "Datei prüfen": the answer of looking files up in the journal by their SHA-256 and of
// reading the signature inside each, the same text the journal tool's "verify" prints, and a button that
// selects the matching entries in the main window's table. The window only shows; looking up and selecting
// belong to the main window, which hands in the results and what the button does.
#include <QDialog>
#include <functional>
#include <string>
#include <vector>

#include "journal/digest_index.hpp"
#include "journal/record.hpp"

namespace kelmora::app {

inline constexpr const char* VERIFY_WINDOW_TITLE = "Datei prüfen · Kelmora";
inline constexpr const char* VERIFY_SELECT_BUTTON = "Einträge in der Tabelle auswählen";

// The heading: for one file "Die Datei ist im Journal verzeichnet." or "Die Datei ist nicht im Journal
// verzeichnet."; for several "{found} von {count} Dateien sind im Journal verzeichnet."
std::string verify_heading(const std::vector<FileVerification>& results);
// The digests of the files that have entries, in the order of the files, each once.
std::vector<std::string> found_digests(const std::vector<FileVerification>& results);

// Builds and shows the non-modal window over `owner` (deleted when closed). `records` are the ones the
// results' positions refer to. `signature_lines` holds, per result, the lines of its signature
// (signature::signature_lines_de), appended to the file's block; fewer entries than results add
// nothing to the rest. `select_entries` runs when the button is pressed; the button is disabled when no
// file was found.
QDialog* show_verify_window(QWidget* owner, const std::vector<FileVerification>& results,
                            const RecordList& records, std::function<void()> select_entries,
                            const std::vector<std::vector<std::string>>& signature_lines = {});

}  // namespace kelmora::app
