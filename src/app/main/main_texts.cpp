/*
 * Turns journal records, counts and status values into the German texts that the main window shows
 * or copies. Each function builds its result from its arguments and the constants of the header,
 * and nothing is kept between calls, so they can be called in any order. Table rows follow the
 * column table, while the details and copy texts follow the records' own field order.
 */
#include "app/main/main_texts.hpp"

#include "core/timestamp.hpp"
#include "core/unicode.hpp"

namespace kelmora::app {

std::string display_timestamp(std::string_view timestamp_local) {
  return timeutil::display_text(timestamp_local);
}

std::array<std::string, 7> row_values(const JournalRecord& record) {
  std::array<std::string, 7> out;
  out[0] = display_timestamp(record[Field::TimestampLocal]);
  // Starts at 1 because cell 0 holds the shortened time stamp set above; the time stamp must
  // therefore stay the first entry of TABLE_COLUMNS.
  for (std::size_t c = 1; c < TABLE_COLUMNS.size(); ++c) out[c] = record[TABLE_COLUMNS[c].field];
  return out;
}

std::string capture_message_or_default(std::string_view capture_message_de) {
  return std::string(capture_message_de.empty() ? EMPTY_DATA_DE : capture_message_de);
}

std::array<std::string, 7> placeholder_row(bool installed, std::string_view capture_message_de) {
  return {"",
          installed ? "Wrapper erkannt" : "Kein Wrapper verwendet",
          capture_message_or_default(capture_message_de),
          installed ? "Lokaler Wrapper" : "Wrapper fehlt",
          "Hinweis",
          "Lokale Erfassung",
          installed ? "Noch keine Daten" : "Wrapper einrichten"};
}

std::string shown_status(std::size_t shown, std::size_t total) {
  return std::to_string(shown) + " von " + std::to_string(total) + " Einträgen angezeigt";
}

std::string refreshed_status(std::size_t count, std::string_view journal_path) {
  return "Aktualisiert · " + std::to_string(count) + " Einträge · " + std::string(journal_path);
}

std::string status_with_findings(std::string status, const std::vector<std::string>& findings) {
  // Without findings the status comes back unchanged; "Bereit" with findings A and B becomes
  // "Bereit · A · B".
  for (const std::string& f : findings) status += " · " + f;
  return status;
}

std::string status_line(std::string_view status, bool watching_stopped) {
  std::string line(status);
  if (watching_stopped) line += " · " + std::string(WATCHING_STOPPED_STATUS);
  return line;
}

std::string copied_status(std::size_t count) { return std::to_string(count) + " Eintrag/Einträge kopiert"; }

std::string selected_status(std::size_t count) {
  return std::to_string(count) + " Eintrag/Einträge ausgewählt";
}

std::string coverage_line(std::string_view capture_message_de, std::string_view coverage_note_de) {
  return std::string(capture_message_de) + "  " + std::string(coverage_note_de);
}

std::string details_text(const JournalRecord& record) {
  std::string out;
  record.for_each([&](std::string_view name, std::string_view value) {
    if (value.empty()) return;
    // The separator depends on the text so far, not on the field's position, so skipped empty
    // fields leave no blank line.
    if (!out.empty()) out.push_back('\n');
    out.append(name).append(": ").append(value);
  });
  return out;
}

std::string copy_text(const RecordList& rows) {
  // Must come before front(), which is undefined on an empty list.
  if (rows.empty()) return {};
  const auto order = rows.front().key_order();
  std::string out;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i) out.push_back('\t');
    out.append(field_name(order[i]));
  }
  for (const auto& row : rows) {
    out.push_back('\n');
    for (std::size_t i = 0; i < order.size(); ++i) {
      // The tab is written even when a value is empty, which keeps later values under their
      // headings: a, empty, c gives two tabs between a and c.
      if (i) out.push_back('\t');
      out.append(row[order[i]]);
    }
  }
  return out;
}

std::string error_text(std::string_view what, std::string_view error) {
  return std::string(what) + "\n\n" + std::string(error);
}

}  // namespace kelmora::app
