#pragma once
// The team journal's tables in PostgreSQL, with numbered migrations.
//
// Everything lives in the schema "kelmora". kelmora.schema_version holds one row per applied migration
// (version, applied_at); the database's version is the highest. Each migration runs in one transaction
// together with its row in schema_version, so a database is always at a whole version. Migrations
// run under a transaction-level advisory lock, so two `team init` at once apply each one once.
//
// Version 1:
//   agents        agent_id (the installation identifier, 36 characters), machine, registered_at.
//                 Inserted once per agent; first and last push are derived from pushes.
//   pushes        push_id, agent_id, pushed_at, program version and the push's counts; one row per
//                 push that sent anything or registered the agent.
//   entries       one row per team identity (team_id, 32 bytes; see team_journal.hpp): the agent that
//                 sent it first, its sequence number in that agent's chain (1, 2, ... without gaps),
//                 push_id, arrived_at (the server's clock), origin ('auto' or 'manual'), the 16 journal
//                 fields as texts (columns record_id ... record_quality), prev_hash and row_hash.
//   duplicates    (team_id, agent_id): a further agent that pushed an entry the table already held
//                 (machines reading one shared signing folder); counted, never stored twice.
//   ledger_lines  the lines of each agent's kelmora-ledger.jsonl: agent_id, seq, line_sha256, line.
//   failures      the wrapper's failed attempts (manual-signature-failures.csv) by failure_id: the agent
//                 that sent the row first and the 16 columns as read.
//
// Version 2 (the speed of large pushes): entries are keyed by (timestamp_utc, team_id), the column
// timestamp_utc compares by code point (collation "C"), and the separate time index is gone. The team
// identity covers the UTC time, so the key is unique exactly where team_id is; new entries land at the
// key's end instead of at random places. An entry's identity is looked up by both columns.
//
// entries and duplicates carry no foreign keys: a check per row would cost more than half of a push's
// time. The push writes the agent and the push row in the same transaction as the rows that name them,
// and `team audit` reports an entry whose push or agent is unknown.
// Two roles without login, created when missing: kelmora_agent may SELECT and INSERT on these tables
// and SELECT schema_version (nothing else: no UPDATE, DELETE or TRUNCATE anywhere); kelmora_reader may
// only SELECT. A trigger on every table refuses UPDATE, DELETE and TRUNCATE for everyone whose session
// fires triggers, the owner included; an owner who switches triggers off is what the hash chains and
// `team audit` are for.
#include <string_view>

#include "team/database.hpp"

namespace kelmora::team {

// The newest schema version this program knows.
inline constexpr int SCHEMA_VERSION = 2;
inline constexpr std::string_view AGENT_ROLE = "kelmora_agent";
inline constexpr std::string_view READER_ROLE = "kelmora_reader";

// The database's schema version; 0 when the team journal was never set up there.
int schema_version(Connection& connection);

// Creates the roles when missing and applies every migration the database lacks, each in its own
// transaction. Returns the version before and after. Throws DatabaseError; a database newer than
// SCHEMA_VERSION is refused before anything changes (Reason::Other, German message). `up_to` stops at
// an older version (tests of the upgrade).
struct InitOutcome {
  int before = 0;
  int after = 0;
};
InitOutcome init_schema(Connection& connection, int up_to = SCHEMA_VERSION);

// Throws DatabaseError unless the database holds exactly SCHEMA_VERSION: "not set up" (run team init),
// "older" (run team init) or "newer" (update Kelmora).
void require_current_schema(Connection& connection);

}  // namespace kelmora::team
