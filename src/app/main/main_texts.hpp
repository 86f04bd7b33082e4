#pragma once
// Texts and fixed tables of the main window: columns, cards, placeholder row, status and coverage
// lines, the details text and the tab-separated copy text.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "azure/quota.hpp"
#include "journal/record.hpp"

namespace kelmora::app {

inline constexpr std::string_view APP_TITLE = "Kelmora";
inline constexpr std::string_view MUTEX_NAME = "Local\\TervaneSoftware.Kelmora.Gui";
inline constexpr std::string_view EMPTY_DATA_DE =
    "Kein Wrapper verwendet; deshalb sind noch keine Signaturdaten vorhanden.";
inline constexpr std::string_view SUBTITLE = "Lokale Übersicht aller protokollierten Code-Signaturen";
inline constexpr std::string_view READY_STATUS = "Bereit";
// The status line after a hash was cancelled.
inline constexpr std::string_view WORK_CANCELLED_STATUS = "Prüfung abgebrochen";
// Added to the status line while the signing folder is missing or cannot be watched.
inline constexpr std::string_view WATCHING_STOPPED_STATUS =
    "Signierordner nicht erreichbar – automatische Aktualisierung ruht";

struct TableColumn {
  Field field;
  std::string_view heading;
  int width;
  bool stretch;
};
inline constexpr int COLUMN_MIN_WIDTH = 70;
inline constexpr std::array<TableColumn, 7> TABLE_COLUMNS = {{
    {Field::TimestampLocal, "Datum und Uhrzeit", 165, false},
    {Field::Program, "Programm", 210, true},
    {Field::ArtifactName, "Datei", 245, true},
    {Field::CaptureMode, "Erfassung", 220, false},
    {Field::Status, "Status", 85, false},
    {Field::Source, "Quelle", 170, false},
    {Field::RecordQuality, "Qualität", 165, false},
}};

struct CardInfo {
  std::string_view key;
  std::string_view caption;
  std::string_view stats_key;
};
// The last card counts the wrapper's failed attempts of the current month (not a statistics key: the
// failure log is no part of the journal); clicking it opens the window "Fehlschläge".
inline constexpr std::array<CardInfo, 6> CARDS = {{
    {"current", "Aktueller Monat", "current_month_count"},
    {"previous", "Vorheriger Monat", "previous_month_count"},
    {"average", "Ø volle Monate", "average_completed_months"},
    {"total", "Einträge gesamt", "total"},
    {"failures", "Fehlschläge im Monat", ""},
    {"quota", azure::QUOTA_CARD_CAPTION_DE, ""},
}};
inline constexpr std::string_view FAILURES_CARD_TIP =
    "Fehlgeschlagene Signierversuche dieses Monats; ein Klick zeigt Ursachen und Abhilfe.";

inline constexpr std::string_view QUOTA_CARD_TIP =
    "Signaturen des Abrechnungsmonats (UTC) gegen das Kontingent des Tarifs aus dem Azure-Dialog; ohne Tarif "
    "nur die Anzahl. Gezählt sind nur die Signaturen, die dieses Journal kennt.";

// The first 19 characters of a local time stamp with "T" shown as a space
// (2026-08-02T14:05:09+02:00 -> 2026-08-02 14:05:09): timeutil::display_text().
std::string display_timestamp(std::string_view timestamp_local);

// The seven cell texts of a record's table row, in column order.
std::array<std::string, 7> row_values(const JournalRecord& record);

// The one row the table shows when the journal holds no records at all. Its texts depend on whether a
// wrapper is installed and on the capture message (EMPTY_DATA_DE when that is empty).
std::array<std::string, 7> placeholder_row(bool installed, std::string_view capture_message_de);
// The capture message, or EMPTY_DATA_DE when it is empty.
std::string capture_message_or_default(std::string_view capture_message_de);

// "{shown} von {total} Einträgen angezeigt"
std::string shown_status(std::size_t shown, std::size_t total);
// "Aktualisiert · {count} Einträge · {journal path}"
std::string refreshed_status(std::size_t count, std::string_view journal_path);
// The status line after a refresh that found changed raw logs or an unusable ledger: the status, then
// each finding, separated by " · ".
std::string status_with_findings(std::string status, const std::vector<std::string>& findings);
// The status text as the status line shows it: while watching has stopped, WATCHING_STOPPED_STATUS
// follows after " · ", so that no other status hides it.
std::string status_line(std::string_view status, bool watching_stopped);
// "{n} Eintrag/Einträge kopiert"
std::string copied_status(std::size_t count);
// "{n} Eintrag/Einträge ausgewählt"
std::string selected_status(std::size_t count);
// The capture message, two spaces, the coverage note.
std::string coverage_line(std::string_view capture_message_de, std::string_view coverage_note_de);

// One "Name: value" line per non-empty field in the record's own order, joined by line feeds.
std::string details_text(const JournalRecord& record);

// Tab-separated text: the field names of the first record in its own order, then one line per record
// with its values in that order; lines joined by line feeds, none after the last, nothing quoted.
// Empty for an empty list.
std::string copy_text(const RecordList& rows);

// German error box texts: "{what}:", a blank line, the error.
std::string error_text(std::string_view what, std::string_view error);

}  // namespace kelmora::app
