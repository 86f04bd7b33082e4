/*
 * Brings a team database's tables, roles and triggers up to the version this program knows, and
 * tells how far a database has got. The SQL of each step is a string constant; migrations() puts
 * them in order, and a step's place in that list is its version number less one. init_schema first
 * prepares the roles, the schema and the version table in one transaction, then applies the
 * missing steps, each in a transaction of its own, under the same advisory lock. Progress is kept
 * in kelmora.schema_version, which read_version turns into a number.
 */
#include "team/schema.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace kelmora::team {

namespace {

// Key of the advisory lock that serialises migrations (any fixed number; "kelmora" in ASCII, shortened).
constexpr std::string_view MIGRATION_LOCK = "SELECT pg_advisory_xact_lock(7020842236790)";

// The roles are cluster-wide and may exist already (another database of the same server).
constexpr std::string_view CREATE_ROLES = R"sql(
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'kelmora_agent') THEN
    CREATE ROLE kelmora_agent NOLOGIN;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'kelmora_reader') THEN
    CREATE ROLE kelmora_reader NOLOGIN;
  END IF;
END
$$;
)sql";

// Needs what init_schema's first transaction has made: the trigger loop and the grants name
// schema_version and both roles. "ON ALL TABLES" reaches the tables present at that moment, and
// the loop works from a fixed list of names, so a migration that adds a table has to bring its own
// grants and triggers. There are two triggers per table because a row trigger does not fire for
// TRUNCATE. A database already at version 1 does not run this text again.
constexpr std::string_view MIGRATION_1 = R"sql(
CREATE TABLE kelmora.agents (
  agent_id text PRIMARY KEY CHECK (agent_id ~ '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$'),
  machine text NOT NULL,
  registered_at timestamptz NOT NULL DEFAULT now()
);
CREATE TABLE kelmora.pushes (
  push_id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  agent_id text NOT NULL REFERENCES kelmora.agents,
  pushed_at timestamptz NOT NULL DEFAULT now(),
  program_version text NOT NULL,
  new_entries bigint NOT NULL,
  known_entries bigint NOT NULL,
  new_duplicates bigint NOT NULL,
  new_ledger_lines bigint NOT NULL,
  new_failures bigint NOT NULL
);
CREATE INDEX pushes_by_agent ON kelmora.pushes (agent_id, pushed_at);
CREATE TABLE kelmora.entries (
  team_id bytea PRIMARY KEY CHECK (octet_length(team_id) = 32),
  agent_id text NOT NULL,
  seq bigint NOT NULL CHECK (seq >= 1),
  push_id bigint NOT NULL,
  arrived_at timestamptz NOT NULL DEFAULT now(),
  origin text NOT NULL CHECK (origin IN ('auto', 'manual')),
  record_id text NOT NULL,
  timestamp_local text NOT NULL,
  timestamp_utc text NOT NULL,
  month text NOT NULL,
  program text NOT NULL,
  artifact_name text NOT NULL,
  artifact_path text NOT NULL,
  capture_mode text NOT NULL,
  source text NOT NULL,
  status text NOT NULL,
  operation_id text NOT NULL,
  signer text NOT NULL,
  file_sha256 text NOT NULL,
  notes text NOT NULL,
  original_run_id text NOT NULL,
  record_quality text NOT NULL,
  prev_hash bytea NOT NULL CHECK (octet_length(prev_hash) = 32),
  row_hash bytea NOT NULL CHECK (octet_length(row_hash) = 32),
  UNIQUE (agent_id, seq)
);
-- The journal's order (newest first, texts by code point), whatever the database's collation.
CREATE INDEX entries_by_time ON kelmora.entries (timestamp_utc COLLATE "C" DESC, record_id COLLATE "C" DESC);
CREATE TABLE kelmora.duplicates (
  team_id bytea NOT NULL,
  agent_id text NOT NULL,
  push_id bigint NOT NULL,
  arrived_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (team_id, agent_id)
);
CREATE INDEX duplicates_by_agent ON kelmora.duplicates (agent_id);
CREATE TABLE kelmora.ledger_lines (
  agent_id text NOT NULL REFERENCES kelmora.agents,
  seq bigint NOT NULL CHECK (seq >= 1),
  push_id bigint NOT NULL REFERENCES kelmora.pushes,
  line_sha256 text NOT NULL,
  line text NOT NULL,
  PRIMARY KEY (agent_id, seq),
  UNIQUE (agent_id, line_sha256)
);
CREATE TABLE kelmora.failures (
  failure_id bytea PRIMARY KEY CHECK (octet_length(failure_id) = 32),
  agent_id text NOT NULL REFERENCES kelmora.agents,
  push_id bigint NOT NULL REFERENCES kelmora.pushes,
  arrived_at timestamptz NOT NULL DEFAULT now(),
  timestamp_local text NOT NULL,
  timestamp_utc text NOT NULL,
  program text NOT NULL,
  artifact_name text NOT NULL,
  artifact_path text NOT NULL,
  phase text NOT NULL,
  exit_code text NOT NULL,
  error_code text NOT NULL,
  message text NOT NULL,
  endpoint text NOT NULL,
  account text NOT NULL,
  profile text NOT NULL,
  correlation_id text NOT NULL,
  machine text NOT NULL,
  operation_id text NOT NULL,
  file_sha256 text NOT NULL
);

-- The journal only grows: no session that fires triggers may change or remove a row.
CREATE FUNCTION kelmora.refuse_change() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  RAISE EXCEPTION 'Das Team-Journal wächst nur: % auf kelmora.% ist nicht erlaubt', TG_OP, TG_TABLE_NAME
    USING ERRCODE = 'insufficient_privilege';
END
$$;
DO $$
DECLARE
  t text;
BEGIN
  FOREACH t IN ARRAY ARRAY['schema_version', 'agents', 'pushes', 'entries', 'duplicates', 'ledger_lines', 'failures']
  LOOP
    EXECUTE format('CREATE TRIGGER refuse_row_change BEFORE UPDATE OR DELETE ON kelmora.%I '
                   'FOR EACH ROW EXECUTE FUNCTION kelmora.refuse_change()', t);
    EXECUTE format('CREATE TRIGGER refuse_truncate BEFORE TRUNCATE ON kelmora.%I '
                   'FOR EACH STATEMENT EXECUTE FUNCTION kelmora.refuse_change()', t);
  END LOOP;
END
$$;

REVOKE ALL ON ALL TABLES IN SCHEMA kelmora FROM PUBLIC;
GRANT USAGE ON SCHEMA kelmora TO kelmora_agent, kelmora_reader;
GRANT SELECT ON ALL TABLES IN SCHEMA kelmora TO kelmora_reader;
GRANT SELECT ON kelmora.schema_version TO kelmora_agent;
GRANT SELECT, INSERT ON kelmora.agents, kelmora.pushes, kelmora.entries, kelmora.duplicates,
  kelmora.ledger_lines, kelmora.failures TO kelmora_agent;
)sql";

// A push of a million entries spent most of its time in the entries' three indexes, the primary key on
// the random team identity costing as much as the other two together. The identity covers the UTC
// time, so (timestamp_utc, team_id) is unique exactly when team_id is, and in that order new entries
// land at the index's end like the time index's did, which it replaces: team sync reads the journal's
// order from it (ties broken by a sort of the few equal times). The column compares by code point
// ("C") so that this order is the journal's whatever the database's collation; changing only the
// collation of a text column rewrites no row.
constexpr std::string_view MIGRATION_2 = R"sql(
DROP INDEX kelmora.entries_by_time;
ALTER TABLE kelmora.entries DROP CONSTRAINT entries_pkey;
ALTER TABLE kelmora.entries ALTER COLUMN timestamp_utc TYPE text COLLATE "C";
ALTER TABLE kelmora.entries ADD CONSTRAINT entries_pkey PRIMARY KEY (timestamp_utc, team_id);
)sql";

// The order is the meaning: index 0 holds version 1, index 1 holds version 2. A new migration goes
// at the end, and SCHEMA_VERSION must rise with it, since init_schema takes its upper bound from
// that constant and not from the list's size.
const std::vector<std::string_view>& migrations() {
  static const std::vector<std::string_view> list = {MIGRATION_1, MIGRATION_2};
  return list;
}

bool version_table_exists(Connection& connection) {
  // to_regclass gives NULL for an unknown name where a plain SELECT from the table would fail;
  // inside init_schema's open transaction such a failure would make PostgreSQL refuse the
  // statements after it. A boolean arrives as the text "t" or "f".
  return connection.exec("SELECT to_regclass('kelmora.schema_version') IS NOT NULL").text(0, 0) == "t";
}

int read_version(Connection& connection) {
  if (!version_table_exists(connection)) return 0;
  // coalesce turns an empty table into 0. That state is left when init_schema's first transaction
  // was committed and migration 1 then failed; the next run starts again at version 1.
  return std::stoi(
      connection.exec("SELECT coalesce(max(version), 0) FROM kelmora.schema_version").text(0, 0));
}

DatabaseError newer_schema(int version) {
  return DatabaseError(DatabaseError::Reason::Other,
                       "Die Team-Datenbank hat die Schema-Version " + std::to_string(version) +
                           ", dieses Kelmora kennt nur bis Version " + std::to_string(SCHEMA_VERSION) +
                           ": bitte Kelmora aktualisieren; die Datenbank bleibt unverändert");
}

}  // namespace

int schema_version(Connection& connection) { return read_version(connection); }

InitOutcome init_schema(Connection& connection, int up_to) {
  InitOutcome outcome;
  {
    Transaction start(connection);
    // The lock comes before the version is read: two runs that read first could both see the same
    // version and both go on to create the roles. It belongs to the transaction, so commit or
    // rollback releases it.
    connection.exec(MIGRATION_LOCK);
    outcome.before = read_version(connection);
    if (outcome.before > SCHEMA_VERSION) throw newer_schema(outcome.before);
    connection.exec_script(CREATE_ROLES);
    connection.exec_script(
        "CREATE SCHEMA IF NOT EXISTS kelmora;"
        "CREATE TABLE IF NOT EXISTS kelmora.schema_version ("
        "  version integer PRIMARY KEY,"
        "  applied_at timestamptz NOT NULL DEFAULT now())");
    start.commit();
  }
  // Starting at version 0 with the default up_to this runs for 1 and 2, starting at 1 for 2 alone,
  // and at 2 not at all. The smaller limit keeps version - 1 inside the migration list when up_to
  // is larger.
  for (int version = outcome.before + 1; version <= std::min(up_to, SCHEMA_VERSION); ++version) {
    Transaction migration(connection);
    connection.exec(MIGRATION_LOCK);
    // Another init may have applied it while this one waited for the lock.
    const int now = read_version(connection);
    if (now > SCHEMA_VERSION) throw newer_schema(now);
    // Leaving the iteration destroys `migration`, which rolls back the empty transaction and so
    // frees the lock.
    if (now >= version) continue;
    connection.exec_script(migrations()[static_cast<std::size_t>(version - 1)]);
    connection.exec("INSERT INTO kelmora.schema_version (version) VALUES ($1)", {std::to_string(version)});
    migration.commit();
  }
  outcome.after = read_version(connection);
  return outcome;
}

// Only an exact match returns. The push's lookup by timestamp_utc and team_id, for example, is
// built for the newest layout, so an older database is refused just like a newer one.
void require_current_schema(Connection& connection) {
  const int version = read_version(connection);
  if (version == SCHEMA_VERSION) return;
  if (version > SCHEMA_VERSION) throw newer_schema(version);
  throw DatabaseError(DatabaseError::Reason::Other,
                      version == 0
                          ? std::string("Die Team-Datenbank ist noch nicht eingerichtet: zuerst "
                                        "\"kelmora-journal team init\" ausführen")
                          : "Die Team-Datenbank hat die ältere Schema-Version " + std::to_string(version) +
                                ": zuerst \"kelmora-journal team init\" ausführen");
}

}  // namespace kelmora::team
