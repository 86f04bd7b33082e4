/*
 * Builds the HTML body of the results page as one growing string: summary cards, the journal table
 * and, if there are any, the failed signing attempts. results_body drives the rest, handing
 * quota_card's markup to summary_cards and appending failures_section after the table. Both tables
 * write their cells through append_cell, which escapes the text and keeps a raw value beside the
 * displayed one. Failure messages go through site_message first, so identifiers are replaced
 * before the cell is written. Calls share no mutable state, and a lang other than "de" selects the
 * English texts here.
 */
#include "site/results_page.hpp"

#include <array>
#include <vector>

#include "core/markup.hpp"
#include "core/timestamp.hpp"
#include "journal/stats.hpp"
#include "journal/text_match.hpp"
#include "site/frame.hpp"
#include "wrapper/capture_status.hpp"

namespace kelmora::site {

namespace {

// Ties a record field to its heading and tooltip, so heading and cell come from the same entry.
// The views do not own their text; it must outlive the table, as string literals do.
struct Column {
  Field field;
  std::string_view label_de;
  std::string_view tooltip_de;
  std::string_view label_en;
  std::string_view tooltip_en;
};

// results_body walks this array for the headings and again for each record, so reordering entries
// moves both together. The row for an empty journal spans a literal 8 columns and has to change
// with the array's size.
constexpr std::array<Column, 8> COLUMNS = {{
    {Field::TimestampLocal, "Datum und Uhrzeit", "Lokaler Zeitpunkt der Signatur", "Date and time",
     "Local signing time"},
    {Field::Program, "Programm", "Aus Titel oder Pfad ermitteltes Programm", "Program",
     "Program inferred from title or path"},
    {Field::ArtifactName, "Datei", "Signierte Datei oder ZIP-Eintrag", "File", "Signed file or ZIP entry"},
    {Field::CaptureMode, "Erfassung", "Lokaler Wrapper oder kompatible Anzeigeumrechnung", "Capture",
     "Local wrapper or compatible display conversion"},
    {Field::Status, "Status", "Status nach Signaturprüfung", "Status", "Status after signature verification"},
    {Field::Source, "Quelle", "Art der Protokollierung", "Source", "Recording source"},
    {Field::RecordQuality, "Qualität", "Direkt protokolliert oder rekonstruiert", "Quality",
     "Directly recorded or reconstructed"},
    {Field::ArtifactPath, "Pfad", "Lokaler Pfad des Artefakts", "Path", "Local artifact path"},
}};

// Lower-casing can only produce "valid" from ASCII letters: no other code point lower-cases to one of
// v, a, l, i, d alone, so an ASCII comparison without case is exact here.
bool is_valid_status(std::string_view value) {
  // The size test rejects other lengths before a lowered copy is made. "VALID" passes; "valid "
  // with a trailing blank has six bytes and does not.
  return value.size() == 5 && journal_text::ascii_lower(value) == "valid";
}

// value fills data-value and title, while shown is just the visible text, so a cell can display a
// short form and still carry the full value. Both are escaped but css_class is not: pass fixed
// class names, or an empty string for none.
void append_cell(std::string& out, std::string_view css_class, std::string_view value,
                 std::string_view shown) {
  out += "<td class=\"";
  out += css_class;
  out += "\" data-value=\"";
  markup::append_escaped(out, value);
  out += "\" title=\"";
  markup::append_escaped(out, value);
  out += "\">";
  markup::append_escaped(out, shown);
  out += "</td>";
}

struct FailureColumn {
  std::string_view label_de;
  std::string_view tooltip_de;
  std::string_view label_en;
  std::string_view tooltip_en;
};

// The order must match the append_cell calls in failures_section one for one. Nothing else links
// them, so moving an entry here alone would put headings over the wrong cells.
constexpr std::array<FailureColumn, 8> FAILURE_COLUMNS = {{
    {"Datum und Uhrzeit", "Lokaler Zeitpunkt des Versuchs", "Date and time", "Local time of the attempt"},
    {"Programm", "Programm der Datei", "Program", "Program of the file"},
    {"Datei", "Datei des Versuchs", "File", "File of the attempt"},
    {"Phase", "Signieren, Zeitstempel oder Prüfung", "Phase", "Signing, timestamp or verification"},
    {"Fehlercode", "Erster Fehlercode von SignTool", "Error code", "First error code SignTool printed"},
    {"Ursache", "Erkannte Ursache", "Cause", "Recognised cause"},
    {"Erklärung", "Was geschah und was zu tun ist", "Explanation", "What happened and what to do"},
    {"Meldung", "Fehlermeldung von SignTool", "Message", "SignTool's error message"},
}};

// Replaces every occurrence of `value` (ASCII letters without regard to case) by `mark`.
void replace_all(std::string& text, std::string_view value, std::string_view mark) {
  // An empty needle would match without moving from forward, and the loop would never end. Callers
  // can therefore pass fields that are not set.
  if (value.empty()) return;
  // Matches are located in the lowered copy but cut from the original, which preserves the case of
  // the remaining text. The offsets agree because ASCII lowering keeps the byte length.
  const std::string lowered = journal_text::ascii_lower(text);
  const std::string needle = journal_text::ascii_lower(value);
  std::string out;
  std::size_t from = 0;
  // The search resumes behind each match, and inserted marks are not searched again. With "x ABC
  // y" and "abc", the match at 2 copies "x ", adds the mark and sets from to 5; the tail " y"
  // follows after the loop.
  for (std::size_t at = lowered.find(needle); at != std::string::npos; at = lowered.find(needle, from)) {
    out.append(text, from, at - from);
    out += mark;
    from = at + needle.size();
  }
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

// The message as the site may show it. The site promises to carry no concrete Azure identifiers, and
// the signing library's messages can name the endpoint, the account and the profile of the attempt:
// those of the row, and any regional code-signing host, are replaced by neutral marks.
std::string site_message(const FailureRecord& f, bool de) {
  std::string text = f.message;
  std::string_view host = f.endpoint;
  if (const std::size_t scheme = host.find("://"); scheme != std::string_view::npos)
    host.remove_prefix(scheme + 3);
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  // The full endpoint goes first; replacing the host before it would leave the scheme standing in
  // front of the mark. The second call catches messages that name the host alone.
  replace_all(text, f.endpoint, "[Endpoint]");
  replace_all(text, host, "[Endpoint]");
  replace_all(text, f.account, de ? "[Konto]" : "[account]");
  replace_all(text, f.profile, de ? "[Profil]" : "[profile]");
  // Hosts of other regions: "<label>.codesigning.azure.net".
  static constexpr std::string_view DOMAIN = ".codesigning.azure.net";
  // Taken after the replacements above, because the loop edits text and lowered at the same
  // offsets. Both marks are ten bytes long, which keeps the two strings aligned.
  std::string lowered = journal_text::ascii_lower(text);
  for (std::size_t at = lowered.find(DOMAIN); at != std::string::npos; at = lowered.find(DOMAIN, at)) {
    // Walks back over the host's labels. In "at weu.codesigning.azure.net:443" the domain is found
    // at 6, begin moves to 3, the text becomes "at [Endpoint]:443" and the search continues at 13,
    // behind the mark.
    std::size_t begin = at;
    while (begin > 0 && (journal_text::is_ascii_alnum(lowered[begin - 1]) || lowered[begin - 1] == '-' ||
                         lowered[begin - 1] == '.'))
      --begin;
    text.replace(begin, at + DOMAIN.size() - begin, "[Endpoint]");
    lowered.replace(begin, at + DOMAIN.size() - begin, "[endpoint]");
    at = begin + std::string_view("[endpoint]").size();
  }
  return text;
}

}  // namespace

std::string failures_section(const FailureList& failures, std::string_view lang) {
  if (failures.empty()) return {};
  const bool de = lang == "de";
  std::string out;
  out += de ? "<section class=\"panel\" id=\"fehlschlaege\">\n<h2>Fehlgeschlagene Signierversuche</h2>\n"
            : "<section class=\"panel\" id=\"failures\">\n<h2>Failed signing attempts</h2>\n";
  out += "<p class=\"notice\">";
  out += de ? "Diese Versuche stehen nicht im Journal; der SignTool-Wrapper hat sie in "
              "manual-signature-failures.csv festgehalten."
            : "These attempts are not in the journal; the SignTool wrapper recorded them in "
              "manual-signature-failures.csv.";
  out += "</p>\n<table class=\"sortable\">\n<thead><tr>";
  for (const FailureColumn& column : FAILURE_COLUMNS) {
    out += "<th title=\"";
    markup::append_escaped(out, de ? column.tooltip_de : column.tooltip_en);
    out += "\">";
    markup::append_escaped(out, de ? column.label_de : column.label_en);
    out += "</th>";
  }
  out += "</tr></thead>\n<tbody>\n";
  for (const FailureRecord& f : failures) {
    // UTC stands in when no local time was recorded.
    const std::string_view time = f.timestamp_local.empty() ? f.timestamp_utc : f.timestamp_local;
    out += "<tr>";
    append_cell(out, "", time, shown_timestamp(time));
    append_cell(out, "", f.program, f.program);
    // The cell shows the short name and carries the path in its attributes, or the name again if
    // the path is empty.
    append_cell(out, "", f.artifact_path.empty() ? f.artifact_name : f.artifact_path, f.artifact_name);
    const std::string phase = de ? phase_text_de(f.phase) : phase_text_en(f.phase);
    append_cell(out, "", phase, phase);
    append_cell(out, "", f.error_code, f.error_code);
    // The key gives the cell the same data-value in both languages. cause is dereferenced
    // unchecked here, so each record must have one.
    append_cell(out, "", f.cause->key, de ? f.cause->title_de : f.cause->title_en);
    const std::string explanation = cause_explanation(*f.cause, lang);
    append_cell(out, "", explanation, explanation);
    // The cleaned message is used for the attributes too; passing f.message as value would put the
    // identifiers back into the page source.
    const std::string message = site_message(f, de);
    append_cell(out, "", message, message);
    out += "</tr>\n";
  }
  out += "</tbody>\n</table>\n</section>";
  return out;
}

std::string shown_timestamp(std::string_view value) { return timeutil::display_text(value); }

std::string quota_card(const azure::QuotaMeter& meter, std::string_view lang) {
  using azure::Figures;
  const bool de = lang == "de";
  const std::vector<std::string> lines =
      de ? azure::quota_lines_de(meter, Figures::Plain) : azure::quota_lines_en(meter);
  // Joins the quota lines with line breaks into one tooltip, with no break before the first.
  std::string title;
  for (const std::string& line : lines) title += (title.empty() ? "" : "\n") + line;
  const std::string used = azure::count_text(meter.used, Figures::Plain);
  std::string detail;
  // plan and percent are tested separately: plan decides the wording of the detail line, percent
  // decides whether the large figure is a percentage or the plain count.
  if (meter.plan) {
    const std::string quota = azure::count_text(meter.plan->signatures, Figures::Plain);
    detail = de ? used + " von " + quota + " Signaturen" : used + " of " + quota + " signatures";
  } else {
    detail = de ? used + " Signaturen · " + std::string(azure::NO_PLAN_LABEL_DE) + " gewählt"
                : used + " signatures · no plan chosen";
  }
  std::string out = "<div class=\"card quota\" title=\"";
  markup::append_escaped(out, title);
  out += "\"><span class=\"n\">";
  markup::append_escaped(out, meter.percent ? azure::percent_text(*meter.percent, Figures::Plain) : used);
  out += "</span><span class=\"label\">";
  markup::append_escaped(out, de ? azure::QUOTA_CARD_CAPTION_DE : azure::QUOTA_CARD_CAPTION_EN);
  out += "</span><span class=\"detail\">";
  markup::append_escaped(out, detail);
  out += "</span><span class=\"detail\">";
  markup::append_escaped(out, de ? azure::QUOTA_SCOPE_NOTE_DE : azure::QUOTA_SCOPE_NOTE_EN);
  out += "</span></div>\n";
  return out;
}

std::string results_body(const RecordList& records, const JournalStats& stats, std::string_view lang,
                         const wrapper::CaptureStatus& wrapper_status, const FailureList& failures,
                         const std::optional<azure::QuotaMeter>& quota) {
  const bool de = lang == "de";
  std::string out;
  // A size estimate that saves reallocations, not a limit: 100 records reserve 124,096 bytes.
  out.reserve(4096 + records.size() * 1200);
  // Without a quota, summary_cards receives an empty string in place of the card.
  out += summary_cards(stats, lang, quota ? quota_card(*quota, lang) : std::string());
  out += "\n<section class=\"panel\">\n<p class=\"notice\">";
  markup::append_escaped(out, de ? stats.coverage_note_de : stats.coverage_note_en);
  out +=
      "</p>\n<p class=\"buttons\"><a href=\"kelmora.csv\">CSV-Daten</a>\n<a "
      "href=\"records.json\">JSON-Daten</a></p>\n";
  out += "<div class=\"filter\"><label>";
  out += de ? "Tabelle filtern" : "Filter table";
  out += "<input id=\"filter\" type=\"search\" placeholder=\"Programm, Datei, Quelle …\"></label></div>\n";
  out += "<table id=\"records\" class=\"sortable\">\n<thead><tr>";
  for (const Column& column : COLUMNS) {
    out += "<th title=\"";
    markup::append_escaped(out, de ? column.tooltip_de : column.tooltip_en);
    out += "\">";
    markup::append_escaped(out, de ? column.label_de : column.label_en);
    out += "</th>";
  }
  out += "</tr></thead>\n<tbody>\n";
  for (const JournalRecord& record : records) {
    out += "<tr>";
    for (const Column& column : COLUMNS) {
      const std::string_view value = record[column.field];
      if (column.field == Field::TimestampLocal) {
        append_cell(out, "", value, shown_timestamp(value));
      } else if (column.field == Field::ArtifactPath) {
        append_cell(out, "path", value, value);
      } else if (column.field == Field::Status) {
        // Other statuses are still shown as recorded, just without the "ok" class.
        append_cell(out, is_valid_status(value) ? "ok" : "", value, value);
      } else {
        append_cell(out, "", value, value);
      }
    }
    out += "</tr>\n";
  }
  // An empty journal keeps its headings and gets one row with the capture status message as
  // explanation.
  if (records.empty()) {
    out += "<tr class=\"empty-row\"><td colspan=\"8\">";
    markup::append_escaped(out, de ? wrapper_status.message_de : wrapper_status.message_en);
    out += "</td></tr>\n";
  }
  out += "</tbody>\n</table>\n</section>";
  // Tested here as well so that no stray line break is added when there are no failures.
  if (!failures.empty()) {
    out += "\n";
    out += failures_section(failures, lang);
  }
  return out;
}

}  // namespace kelmora::site
