#pragma once
// The answer of "verify" as people and scripts read it; the journal tool prints it and the desktop
// program shows the same text.
//
// Text, one block per file, blocks separated by an empty line, lines by `newline`, no final line end:
//   Datei: <path as given>
//   SHA-256: <64 lower-case hex digits>
//   Gefunden: <n> Eintrag|Einträge              (or "Nicht gefunden: kein Eintrag im Journal")
//     <TimestampLocal> | <Program> | <CaptureMode> | <Status> | <Source>     (one line per entry)
// and, for an entry of the team journal (one with an agent), " | Gerät <agent>" at the end of its line.
// An unreadable file has "Nicht lesbar: <error>" in place of the digest and result lines.
//
// JSON, one document: an array with one object per file, in the order given:
//   {"file": path, "digest": hex or null, ["error": text,] "entries": [record, ...]}
// where each record is an object of all 16 fields in the entry's own key order (as the JSON export
// writes it), then "Agent" for an entry of the team journal; two blanks of indentation, lines ended by
// `newline`, no final line end.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.hpp"
#include "journal/digest_index.hpp"
#include "journal/record.hpp"

namespace kelmora {

// "<TimestampLocal> | <Program> | <CaptureMode> | <Status> | <Source>[ | Gerät <agent>]"
std::string verified_entry_line(const JournalRecord& record);
// "Gefunden: 1 Eintrag", "Gefunden: 3 Einträge", "Nicht gefunden: kein Eintrag im Journal", or
// "Nicht lesbar: <error>".
std::string verification_outcome(const FileVerification& result);

// `records` is the list the results' positions refer to. A caller that knows more about each file
// (the journal tool: its signature) hands one entry per result: lines appended to the file's block, and
// an object whose members are appended to the file's JSON object; empty spans add nothing.
std::string verification_text(const std::vector<FileVerification>& results, const RecordList& records,
                              std::string_view newline = "\n",
                              std::span<const std::vector<std::string>> extra_lines = {});
std::string verification_json(const std::vector<FileVerification>& results, const RecordList& records,
                              std::string_view newline = "\n",
                              std::span<const json::Value> extra_members = {});

// 0 when every file has at least one entry, 1 otherwise (an unreadable file counts as not found).
int verification_exit_status(const std::vector<FileVerification>& results);

}  // namespace kelmora
