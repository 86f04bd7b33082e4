#pragma once
// The failures as the journal tool's "failures" prints them, newest first (the order of
// read_failure_log()).
//
// Text, German, one block per failure, blocks separated by an empty line, lines by `newline`, no final
// line end:
//   <time> · <program> · <file name> · <phase> · Exitcode <n> · <error code>
//     Ursache: <title> (<key>)
//     Erklärung: <explanation> <what to do>
//     Meldung: <SignTool's message as it stands>
//     Rechner: <machine> · Correlation-ID: <id>
// where <time> is the local time stamp's first 19 characters with "T" as a blank, empty parts of the
// first line are left out, and the message and machine lines only appear when they have content. No
// failures give the single line "Keine Fehlschläge protokolliert."
//
// JSON, one document: an array with one object per failure and these keys in this order:
//   time (TimestampLocal as written, TimestampUTC when that is empty), program, file (ArtifactPath as
//   written, the file name when the row gives no path), phase, exit_code (an integer, or null when the
//   log gives no decimal number), error_code, cause (the cause's key), message, explanation_de,
//   explanation_en (explanation and what to do), machine, correlation_id.
// Texts are strings as they stand (empty when the log gives none); two blanks of indentation, lines
// ended by `newline`, no final line end; "[]" when there are none.
#include <string>
#include <string_view>

#include "journal/failure_log.hpp"

namespace kelmora {

inline constexpr std::string_view NO_FAILURES_DE = "Keine Fehlschläge protokolliert.";

// The first line of a block (see above).
std::string failure_headline(const FailureRecord& failure);

std::string failures_text(const FailureList& failures, std::string_view newline = "\n");
std::string failures_json(const FailureList& failures, std::string_view newline = "\n");

}  // namespace kelmora
