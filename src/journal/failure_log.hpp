#pragma once
// The wrapper's failure log and what Kelmora makes of it: reading it into failure records, telling the
// known causes apart, and counting failures per month.
//
// File: manual-signature-failures.csv in the source root, beside manual-signature-log.csv, written by
// the SignTool wrapper: one row per file and failed attempt (a signing, a timestamp that stayed
// missing, a verification). Read by the rules of the raw logs (sync.hpp, detail::read_csv): UTF-8 with
// or without byte-order mark, columns found by exact name wherever they stand, missing columns and
// missing cells empty, blank lines skipped, unknown columns ignored. A missing file is a log without
// rows. A file that cannot be read or is not UTF-8 throws FileError or EncodingError naming it.
//
// Columns: TimestampLocal, TimestampUTC, Program, ArtifactName, ArtifactPath, Phase (sign, timestamp,
// verify), ExitCode, ErrorCode (first 0x... code SignTool printed, else empty), Message (SignTool's
// error lines, " | " between them), Endpoint, CodeSigningAccountName, CertificateProfileName,
// CorrelationId, Machine, OperationId, FileSha256.
//
// Failures never enter the journal: they are no signatures, and kelmora.csv keeps its format.
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/timestamp.hpp"

namespace kelmora {

namespace fs = std::filesystem;

inline constexpr std::string_view FAILURE_LOG_NAME = "manual-signature-failures.csv";

// A known cause of a failed attempt. `key` is stable (scripts and the JSON output rely on it); the
// texts say what happened and what to do about it.
struct FailureCause {
  std::string_view key;
  std::string_view title_de;
  std::string_view title_en;
  std::string_view explanation_de;  // what the failure means
  std::string_view explanation_en;
  std::string_view remedy_de;  // what to do
  std::string_view remedy_en;
};

// Every known cause, "unknown" last.
const std::vector<FailureCause>& failure_causes();
// The cause with this key; "unknown" for a key that is not in the table.
const FailureCause& failure_cause(std::string_view key);

// The cause of a failed attempt, from the phase, SignTool's exit code, the first error code and its
// message (rules in the .cpp, most specific first). An error code is read without regard to letter
// case; when the ErrorCode column is empty, a 0x... code in the message or an exit code that is an
// HRESULT (a negative or 0x8... number) stands in. Anything the rules do not know is "unknown".
const FailureCause& classify_failure(std::string_view phase, std::string_view exit_code,
                                     std::string_view error_code, std::string_view message);

// The cause's explanation and what to do, as one text: "<explanation> <remedy>".
std::string cause_explanation(const FailureCause& cause, std::string_view lang);

struct FailureRecord {
  std::string timestamp_local;
  std::string timestamp_utc;
  std::string program;
  std::string artifact_name;
  std::string artifact_path;
  std::string phase;
  std::string exit_code;
  std::string error_code;
  std::string message;
  std::string endpoint;
  std::string account;  // CodeSigningAccountName
  std::string profile;  // CertificateProfileName
  std::string correlation_id;
  std::string machine;
  std::string operation_id;
  std::string file_sha256;
  // Derived when read:
  std::string month;  // YYYY-MM of the attempt in local time (the moment of reading when unreadable)
  timeutil::Seconds epoch = 0;          // the attempt's instant, for the order
  const FailureCause* cause = nullptr;  // never null once read
};

using FailureList = std::vector<FailureRecord>;

// The failure log of `source_root`, newest first: by instant (TimestampLocal, else TimestampUTC; an
// unreadable time stands for `now`, as in the journal), a later row before an earlier one at the same
// instant. Cells are taken as they stand, except that the file name falls back to the last component
// of the path when the row gives none.
FailureList read_failure_log(const fs::path& source_root, timeutil::Seconds now = timeutil::current_time());

// Failures per month, months ascending.
std::map<std::string, std::size_t> failures_per_month(const FailureList& failures);
// Failures in one month (YYYY-MM).
std::size_t failures_in_month(const FailureList& failures, std::string_view month);

// German name of a phase: "Signieren", "Zeitstempel", "Prüfung"; any other value as it stands.
std::string phase_text_de(std::string_view phase);
// English name of a phase (the website's): "Signing", "Timestamp", "Verification"; any other value as
// it stands.
std::string phase_text_en(std::string_view phase);

}  // namespace kelmora
