#pragma once
// The team journal: what a machine (an agent) sends to the team's database, what the database holds,
// and the check of its hash chains. Tables and roles: schema.hpp; the connection: database.hpp.
//
// Team identity (team_id). A RecordId is derived from the local time of the signing, so the same raw
// row read on machines in two time zones has two RecordIds. The team journal keys its entries by an
// identity that does not depend on the zone: SHA-256 over
//     "kelmora-team-id-1" and then, each as a 4-byte big-endian length followed by its UTF-8 bytes:
//     origin ("auto" or "manual"), TimestampUTC, ArtifactPath, ArtifactName, OriginalRunId,
//     OperationId, FileSha256, and for a manual entry its RecordId (empty text for an automatic one).
// An automatic entry's RecordId covers its local time, path, ZIP entry and run; the identity covers
// the same facts with the UTC time in place of the local one (the ZIP entry is the ArtifactName).
// A manual entry's RecordId is the wrapper's own or derived from its UTC time, so it is kept. A raw
// time without an offset is read in each machine's zone and so names another instant there: such rows
// stay apart, as their UTC times differ.
//
// Hash chain. Each agent's entries are numbered 1, 2, ... (seq) in the order it sent them, and
//     row_hash = SHA-256(prev_hash || canonical bytes)
// where prev_hash is the row_hash of the agent's previous entry (32 zero bytes before the first) and
// the canonical bytes are:
//     "kelmora-team-entry-1", a zero byte, then each as a 4-byte big-endian length followed by its bytes:
//     agent_id, seq in decimal, team_id (32 bytes), origin, and the 16 journal fields in JOURNAL_FIELDS
//     order.
// The arrival time and the push are the server's bookkeeping and not covered.
//
// Pushing (push_journal). One transaction: the agent is registered when new; the team identities of
// the local journal go to the server by COPY into a temporary table; what the database lacks is
// chained on behind the agent's last entry and sent by COPY; entries another agent sent first are
// counted in duplicates; the agent's ledger lines and failure rows the database lacks follow. Pushes
// take one advisory lock for the transaction, so that two agents sending the same entry at once
// cannot both take it and the chains stay without gaps; concurrent pushes run one after another. A
// push that fails or is stopped leaves nothing behind (the transaction is rolled back), and the next
// one sends everything again. A push that finds nothing new writes no row at all.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "journal/failure_log.hpp"
#include "journal/record.hpp"
#include "team/database.hpp"

namespace kelmora::team {

namespace fs = std::filesystem;

using Hash = crypto::Sha256Digest;

Hash team_id(const JournalRecord& record);
// The canonical bytes of an entry (see above).
std::string canonical_entry(std::string_view agent_id, std::uint64_t seq, const Hash& team_id,
                            const JournalRecord& record);
Hash chain_hash(const Hash& prev, std::string_view canonical);
// A failure row's identity: SHA-256 over "kelmora-team-failure-1" and its 16 columns as read, each
// length-prefixed as above.
Hash failure_id(const FailureRecord& failure);

// The push was stopped through its stop token before it committed; nothing was written.
class PushStopped : public Error {
 public:
  PushStopped() : Error("Senden an die Team-Datenbank abgebrochen; nichts wurde geschrieben") {}
};

// What one machine sends.
struct PushInput {
  std::string agent_id;  // the installation identifier
  std::string machine;   // the computer's name
  const RecordList& records;
  fs::path workspace;                   // for kelmora-ledger.jsonl
  std::optional<FailureList> failures;  // the failure log's rows; nullopt sends none
};

struct PushOutcome {
  std::uint64_t new_entries = 0;
  std::uint64_t known_entries = 0;   // held already (sent by this agent or another)
  std::uint64_t new_duplicates = 0;  // of those: first sent by another agent, now counted for this one
  std::uint64_t new_ledger_lines = 0;
  std::uint64_t new_failures = 0;
  // Entries, ledger lines and failure rows left out because a value holds a NUL byte, which no text
  // of PostgreSQL can carry (one such row would make COPY refuse the whole push). A synchronisation
  // keeps such rows out of the journal, so entries here come only from callers that build their own.
  std::uint64_t skipped_with_nul = 0;
};

// Connects, checks the schema and pushes. For a background job: `stop` is looked at between the steps
// and before the commit. Throws DatabaseError, PushStopped, or a FileError for a ledger that cannot be
// read; in every case the database is as before.
PushOutcome push_journal(const ConnectionSetting& setting, const PushInput& input, std::stop_token stop = {});
// The same on an open connection (tests, the benchmark).
PushOutcome push_journal(Connection& connection, const PushInput& input, std::stop_token stop = {});

// Team sync (sync_team_journal). The team journal is written into a workspace of its own as
// kelmora.csv in the team form (journal_file.hpp: the 16 fields and "Agent"), so that everything that
// reads a journal works on it. One row per entry, ordered as a machine's journal is (TimestampUTC,
// then RecordId, descending, texts by code point; the team identity, descending, decides between
// entries equal in both), streamed from the server (COPY ... TO STDOUT) into the file in bounded
// memory and put in place atomically; a file that already holds exactly these bytes stays untouched.
// Everything is read in one snapshot (a read-only, repeatable-read transaction), so reader roles will do.
//
// Agent: the machine name of the agent that sent the entry first, as people know their machines,
// with control characters as blanks and cut to AGENT_LABEL_BYTES. Where two agents of the team carry
// the same name (a machine set up anew, build containers all called "runner"), each of them is named
// "<name> (<first 8 digits of the installation identifier>)"; an agent without a name by its identifier.
//
// The workspace must be one for the team journal: a folder whose kelmora.csv is missing or of the
// team form, and that holds no raw log and no ledger (a machine's own workspace or signing folder
// would otherwise have its journal overwritten, and its next synchronisation would overwrite the
// team's). Anything else throws Error before the database is asked. The folder is created when missing.
inline constexpr std::size_t AGENT_LABEL_BYTES = 200;

struct TeamSyncOutcome {
  fs::path journal;  // the kelmora.csv written
  std::uint64_t entries = 0;
  std::uint64_t agents = 0;  // agents that sent at least one entry first
  bool changed = false;      // false: the file held these bytes already and was left untouched
};
TeamSyncOutcome sync_team_journal(const ConnectionSetting& setting, const fs::path& workspace);
TeamSyncOutcome sync_team_journal(Connection& connection, const fs::path& workspace);
// Throws Error when `workspace` may not take the team journal (see above).
void check_team_workspace(const fs::path& workspace);
// The agents' names in the team journal by agent_id, from (agent_id, machine) pairs (see above).
std::map<std::string, std::string> agent_labels(
    const std::vector<std::pair<std::string, std::string>>& agents);

struct AgentStatus {
  std::string agent_id;
  std::string machine;
  std::string first_push;  // the server's time in UTC, "YYYY-MM-DDTHH:MM:SSZ"; empty without pushes
  std::string last_push;
  std::uint64_t entries = 0;     // entries this agent sent first
  std::uint64_t duplicates = 0;  // entries this agent sent after another
};
struct TeamStatus {
  int schema_version = 0;
  std::uint64_t entries = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t failures = 0;
  std::vector<AgentStatus> agents;  // by agent_id
};
TeamStatus team_status(Connection& connection);
// German lines, and the JSON text (two blanks of indentation, `newline` between lines).
std::string status_text(const TeamStatus& status, std::string_view newline);
std::string status_json(const TeamStatus& status, std::string_view newline);

// Checks every agent's chain of entries (numbering, prev_hash, row_hash, team_id recomputed from the
// fields) and of ledger lines (each line's "prev" is the SHA-256 of the line before it, or 64 zeros
// where the agent's ledger began anew). One German line per agent; broken when any chain is, the
// line naming the agent and its first broken row.
struct TeamAudit {
  std::vector<std::string> lines;
  bool broken = false;
};
TeamAudit audit_team(Connection& connection);

}  // namespace kelmora::team
