/*
 * Moves a device's signing records into the team database, reads them back as one journal, and
 * checks or summarises what is stored. A push gives records a content hash, asks the database
 * through temporary tables which hashes it lacks, and appends those to the agent's hash chain in
 * one locked transaction. The sync streams the entries in journal order from one snapshot into a
 * file. The audit recomputes the hashes with the same functions the push used, so team_id,
 * canonical_entry and chain_hash must keep giving the same bytes for rows already stored. The
 * caller's records must outlive a push, which keeps pointers to them.
 */
#include "team/team_journal.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>

#include "core/files.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/tasks.hpp"
#include "journal/journal_file.hpp"
#include "journal/ledger.hpp"
#include "journal/sync.hpp"
#include "kelmora/version.hpp"
#include "platform/platform.hpp"
#include "team/schema.hpp"

namespace kelmora::team {

namespace {

// Key of the advisory lock that serialises pushes ("kelmora push", shortened; any fixed number).
constexpr std::string_view PUSH_LOCK = "SELECT pg_advisory_xact_lock(7020842236791)";
// Journals at least this large hash their team identities in two halves side by side.
constexpr std::size_t TEAM_ID_SPLIT_THRESHOLD = 20000;
// Rows per piece of a COPY, so that the buffer stays small whatever the journal's size.
constexpr std::size_t COPY_PIECE_ROWS = 4096;

// The length goes first as four big-endian bytes, so neighbouring parts cannot run together: "ab"
// then "c" and "a" then "bc" give different bytes. For "auto" this writes 0, 0, 0, 4 and then the
// four letters; an empty part still leaves four zero bytes. The hashes of stored rows rest on this
// layout.
void append_part(std::string& out, std::string_view part) {
  const auto n = static_cast<std::uint32_t>(part.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(part);
}

std::string_view origin_text(const JournalRecord& record) {
  return record.origin() == RecordOrigin::Automatic ? "auto" : "manual";
}

std::string_view as_text(const Hash& hash) {
  return {reinterpret_cast<const char*>(hash.data()), hash.size()};
}

Hash hash_from_bytes(std::string_view bytes) {
  Hash h{};
  if (bytes.size() == h.size()) std::copy(bytes.begin(), bytes.end(), h.begin());
  return h;
}

void check_stop(const std::stop_token& stop) {
  if (stop.stop_requested()) throw PushStopped();
}

// from_chars leaves n alone when it fails, so text without leading digits, or a number too large
// for 64 bits, counts as 0. It stops at the first character that is not a digit.
std::uint64_t to_count(const std::string& text) {
  std::uint64_t n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

// The complete lines (ended by LF) of the agent's ledger, without their LF; none when it is missing.
std::vector<std::string> ledger_lines_of(const fs::path& workspace) {
  const fs::path path = workspace / LEDGER_FILE_NAME;
  if (!files::is_regular_file(path)) return {};
  const std::string text = files::read_file(path);
  std::vector<std::string> lines;
  // Text after the last LF is left out, and empty lines are passed over: from "a\n\nb\nc" this
  // keeps "a" and "b".
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    if (nl > start) lines.push_back(text.substr(start, nl - start));
  return lines;
}

// The order is part of failure_id and must also match the column list of the COPY into
// kelmora.failures, which pairs values with columns by position alone. The pointers lead into `f`
// and are good only as long as it lives.
std::array<const std::string*, 16> failure_columns(const FailureRecord& f) {
  return {&f.timestamp_local, &f.timestamp_utc, &f.program,      &f.artifact_name,
          &f.artifact_path,   &f.phase,         &f.exit_code,    &f.error_code,
          &f.message,         &f.endpoint,      &f.account,      &f.profile,
          &f.correlation_id,  &f.machine,       &f.operation_id, &f.file_sha256};
}

// Same order as the Field enumeration: push, sync and audit loop over Field 0 to 15 to write or
// read these columns. A change here alone would put values under the wrong names, and often
// without an error from PostgreSQL, as the columns are all text.
constexpr std::string_view ENTRY_COLUMNS =
    "record_id, timestamp_local, timestamp_utc, month, program, artifact_name, artifact_path, capture_mode, "
    "source, status, operation_id, signer, file_sha256, notes, original_run_id, record_quality";

}  // namespace

// Agent and sequence number are left out, so records with the same content from two machines get
// the same identity, which is how a push finds a copy. The record id enters for manual records
// only; an automatic one contributes an empty part, so its record id can differ without changing
// the identity. TimestampUTC has to stay covered, because the key (timestamp_utc, team_id) depends
// on it.
Hash team_id(const JournalRecord& record) {
  std::string bytes = "kelmora-team-id-1";
  append_part(bytes, origin_text(record));
  for (Field f : {Field::TimestampUTC, Field::ArtifactPath, Field::ArtifactName, Field::OriginalRunId,
                  Field::OperationId, Field::FileSha256})
    append_part(bytes, record[f]);
  append_part(bytes, record.origin() == RecordOrigin::Manual ? record[Field::RecordId] : std::string_view());
  return crypto::sha256(bytes);
}

namespace {

// canonical_entry() into `bytes`, which is emptied first: the push reuses one buffer for every row.
void put_canonical_entry(std::string& bytes, std::string_view agent_id, std::uint64_t seq, const Hash& id,
                         const JournalRecord& record) {
  // The explicit length 21 takes in the NUL after the 20 visible characters. Without it assign
  // would stop at the NUL and every row hash would change.
  bytes.assign("kelmora-team-entry-1\0", 21);
  append_part(bytes, agent_id);
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, seq).ptr;
  append_part(bytes, std::string_view(digits, static_cast<std::size_t>(end - digits)));
  append_part(bytes, as_text(id));
  append_part(bytes, origin_text(record));
  for (std::size_t i = 0; i < FIELD_COUNT; ++i) append_part(bytes, record[static_cast<Field>(i)]);
}

}  // namespace

// Gives the audit the same bytes put_canonical_entry gave the push. Agent, sequence number and
// identity are all in them, so a row moved to another agent or position no longer matches its
// hash.
std::string canonical_entry(std::string_view agent_id, std::uint64_t seq, const Hash& id,
                            const JournalRecord& record) {
  std::string bytes;
  put_canonical_entry(bytes, agent_id, seq, id, record);
  return bytes;
}

// Each hash covers the previous one: a change to entry 3 shows at entry 3, and rewriting its hash
// only moves the mismatch to the prev_hash stored with entry 4. `prev` has a fixed size, so no
// length is needed between the two parts.
Hash chain_hash(const Hash& prev, std::string_view canonical) {
  crypto::Sha256 h;
  h.update(as_text(prev));
  h.update(canonical);
  return h.digest();
}

Hash failure_id(const FailureRecord& failure) {
  std::string bytes = "kelmora-team-failure-1";
  for (const std::string* column : failure_columns(failure)) append_part(bytes, *column);
  return crypto::sha256(bytes);
}

// ---- push ------------------------------------------------------------------------------------------

PushOutcome push_journal(const ConnectionSetting& setting, const PushInput& input, std::stop_token stop) {
  check_stop(stop);
  Connection connection(setting);
  return push_journal(connection, input, stop);
}

// Under the push lock this finds what is missing, records the push and writes entries, ledger
// lines and failures. PushStopped or another exception leaves through the Transaction's
// destructor, so either the whole push is stored or nothing of it.
PushOutcome push_journal(Connection& connection, const PushInput& input, std::stop_token stop) {
  // The local work first, so that the transaction holds the lock no longer than the sending takes.
  // Oldest first: the chain follows the order in which the entries were signed.
  std::vector<std::pair<Hash, const JournalRecord*>> local;
  local.reserve(input.records.size());
  // PostgreSQL text cannot hold NUL: one such row would make COPY refuse the whole push.
  const auto has_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
  std::uint64_t skipped_with_nul = 0;
  {
    std::unordered_set<std::string_view> seen;
    // `seen` holds views into `ids`, so `ids` gets its full size first and is not resized later.
    // That also lets the two halves be written side by side, each touching its own elements.
    std::vector<Hash> ids(input.records.size());
    const auto hash_range = [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) ids[i] = team_id(input.records[i]);
    };
    const std::size_t half = ids.size() / 2;
    if (tasks::worth_splitting(ids.size(), TEAM_ID_SPLIT_THRESHOLD))
      tasks::run_side_by_side([&] { hash_range(0, half); }, [&] { hash_range(half, ids.size()); });
    else
      hash_range(0, ids.size());
    // The records come newest first, so walking backwards gives the chain's order. Of several
    // records with one identity the first met, the oldest, is kept; a second one would violate the
    // table's key in the COPY.
    for (std::size_t i = input.records.size(); i-- > 0;) {
      const JournalRecord& record = input.records[i];
      bool nul = false;
      for (std::size_t f = 0; f < FIELD_COUNT && !nul; ++f) nul = has_nul(record[static_cast<Field>(f)]);
      if (nul)
        ++skipped_with_nul;
      else if (seen.insert(as_text(ids[i])).second)
        local.emplace_back(ids[i], &record);
    }
  }
  std::vector<std::string> ledger = ledger_lines_of(input.workspace);
  skipped_with_nul += static_cast<std::uint64_t>(std::erase_if(ledger, has_nul));
  std::vector<std::pair<Hash, const FailureRecord*>> failures;
  if (input.failures) {
    std::unordered_set<std::string> seen;
    for (const FailureRecord& f : *input.failures) {
      const auto columns = failure_columns(f);
      if (std::any_of(columns.begin(), columns.end(), [&](const std::string* c) { return has_nul(*c); })) {
        ++skipped_with_nul;
        continue;
      }
      const Hash id = failure_id(f);
      if (seen.insert(std::string(as_text(id))).second) failures.emplace_back(id, &f);
    }
  }
  check_stop(stop);

  Transaction transaction(connection);
  // Held until the transaction ends. The lists of missing rows, the last sequence number and the
  // last hash are read further down and built upon, so another push must not commit in between.
  connection.exec(PUSH_LOCK);
  require_current_schema(connection);
  // `affected` is 1 for a new agent and 0 when its row was there already; the stored machine name
  // then stays as first sent.
  const bool registered = connection
                              .exec(
                                  "INSERT INTO kelmora.agents (agent_id, machine) VALUES ($1, $2) ON "
                                  "CONFLICT (agent_id) DO NOTHING",
                                  {input.agent_id, input.machine})
                              .affected > 0;

  // The team identities of the local journal, in chain order.
  connection.exec_script(
      "CREATE TEMPORARY TABLE kelmora_incoming (ord bigint NOT NULL, timestamp_utc text COLLATE \"C\" NOT "
      "NULL, "
      "team_id bytea NOT NULL) ON COMMIT DROP");
  std::size_t next = 0;
  connection.copy_in("COPY kelmora_incoming (ord, timestamp_utc, team_id) FROM STDIN", [&](CopyRows& rows) {
    check_stop(stop);
    for (std::size_t n = 0; next < local.size() && n < COPY_PIECE_ROWS; ++n, ++next) {
      // `ord` is the index into `local`; the query below hands it back, so only numbers return and
      // the records stay here.
      rows.integer(static_cast<std::int64_t>(next));
      rows.field((*local[next].second)[Field::TimestampUTC]);
      rows.bytea(local[next].first.data(), local[next].first.size());
      rows.end_row();
    }
    // True asks for another call. With 10000 entries the pieces hold 4096, 4096 and 1808 rows, and
    // the third returns false; an empty journal ends after one call without rows.
    return next < local.size();
  });
  // Autovacuum does not look after temporary tables, so without this the planner would have to
  // guess at the row count for the joins that follow.
  connection.exec_script("ANALYZE kelmora_incoming");
  check_stop(stop);

  // Streamed: a first push names every entry, and a result of a million rows held whole costs more
  // than the query.
  std::vector<std::size_t> fresh;
  connection.copy_out(
      "COPY (SELECT i.ord FROM kelmora_incoming i WHERE NOT EXISTS "
      "(SELECT 1 FROM kelmora.entries e WHERE e.timestamp_utc = i.timestamp_utc AND e.team_id = i.team_id) "
      "ORDER BY i.ord) TO STDOUT",
      [&](const std::vector<std::optional<std::string_view>>& cells) {
        fresh.push_back(static_cast<std::size_t>(binary_integer(cells.at(0).value_or(""))));
      });
  // Picks entries another agent sent first and for which this agent has no row in duplicates yet.
  // Entries this agent sent itself are left out, so a repeated push of the same journal reports no
  // new copies.
  constexpr std::string_view OTHERS_FIRST =
      " FROM kelmora_incoming i JOIN kelmora.entries e ON e.timestamp_utc = i.timestamp_utc AND "
      "e.team_id = i.team_id WHERE e.agent_id <> $1 "
      "AND NOT EXISTS (SELECT 1 FROM kelmora.duplicates d WHERE d.team_id = i.team_id AND d.agent_id = $1)";
  PushOutcome outcome;
  outcome.skipped_with_nul = skipped_with_nul;
  outcome.new_entries = fresh.size();
  // With 10 local entries of which 3 are fresh, 7 are known; new_duplicates then counts a part of
  // those 7.
  outcome.known_entries = local.size() - fresh.size();
  connection.exec_script("CREATE TEMPORARY TABLE kelmora_copies (team_id bytea NOT NULL) ON COMMIT DROP");
  // Found once, counted and inserted from there: the join over the whole journal is the costly part.
  outcome.new_duplicates =
      connection
          .exec("INSERT INTO kelmora_copies SELECT i.team_id" + std::string(OTHERS_FIRST), {input.agent_id})
          .affected;

  // Ledger lines the database lacks, in file order.
  std::unordered_set<std::string> known_lines;
  std::uint64_t ledger_seq = 0;
  for (const auto& row :
       connection
           .exec("SELECT line_sha256, seq FROM kelmora.ledger_lines WHERE agent_id = $1", {input.agent_id})
           .rows) {
    known_lines.insert(*row[0]);
    ledger_seq = std::max(ledger_seq, to_count(*row[1]));
  }
  std::vector<std::pair<std::string, const std::string*>> new_lines;
  for (const std::string& line : ledger) {
    std::string sha = crypto::sha256_hex(line);
    // insert fails both for a line the database holds and for one repeated within the file, so the
    // COPY below cannot violate UNIQUE (agent_id, line_sha256) with either.
    if (known_lines.insert(sha).second) new_lines.emplace_back(std::move(sha), &line);
  }
  outcome.new_ledger_lines = new_lines.size();

  // Failure rows the database lacks.
  std::vector<std::size_t> new_failures;
  if (!failures.empty()) {
    connection.exec_script(
        "CREATE TEMPORARY TABLE kelmora_incoming_failures (ord bigint NOT NULL, failure_id bytea NOT NULL) "
        "ON COMMIT DROP");
    std::size_t f = 0;
    connection.copy_in("COPY kelmora_incoming_failures (ord, failure_id) FROM STDIN", [&](CopyRows& rows) {
      for (std::size_t n = 0; f < failures.size() && n < COPY_PIECE_ROWS; ++n, ++f) {
        rows.integer(static_cast<std::int64_t>(f));
        rows.bytea(failures[f].first.data(), failures[f].first.size());
        rows.end_row();
      }
      return f < failures.size();
    });
    for (const auto& row :
         connection
             .exec("SELECT i.ord FROM kelmora_incoming_failures i WHERE NOT EXISTS "
                   "(SELECT 1 FROM kelmora.failures x WHERE x.failure_id = i.failure_id) ORDER BY i.ord")
             .rows) {
      new_failures.push_back(static_cast<std::size_t>(to_count(*row[0])));
    }
  }
  outcome.new_failures = new_failures.size();
  check_stop(stop);

  // A newly registered agent with nothing to send passes on, so its row in agents is committed
  // together with a push whose counts are zero.
  if (!registered && outcome.new_entries == 0 && outcome.new_duplicates == 0 &&
      outcome.new_ledger_lines == 0 && outcome.new_failures == 0) {
    return outcome;  // nothing to write; the transaction is rolled back
  }

  // Written before the rows that name it: ledger_lines and failures refer to pushes by foreign
  // key, and the later statements carry the number the server returns here.
  const std::string push_id =
      connection
          .exec(
              "INSERT INTO kelmora.pushes (agent_id, program_version, new_entries, known_entries, "
              "new_duplicates, new_ledger_lines, new_failures) VALUES ($1, $2, $3, $4, $5, $6, $7) "
              "RETURNING push_id",
              {input.agent_id, std::string(VERSION), std::to_string(outcome.new_entries),
               std::to_string(outcome.known_entries), std::to_string(outcome.new_duplicates),
               std::to_string(outcome.new_ledger_lines), std::to_string(outcome.new_failures)})
          .text(0, 0);
  const auto push_number = static_cast<std::int64_t>(to_count(push_id));

  if (outcome.new_duplicates) {
    connection.exec(
        "INSERT INTO kelmora.duplicates (team_id, agent_id, push_id) SELECT team_id, $1, $2 FROM "
        "kelmora_copies",
        {input.agent_id, push_id});
  }

  if (!fresh.empty()) {
    const Rows head = connection.exec(
        "SELECT seq, row_hash FROM kelmora.entries WHERE agent_id = $1 ORDER BY seq DESC LIMIT 1",
        {input.agent_id});
    // Continues the agent's chain. If the last stored entry is 41, the next gets 42 and that
    // entry's row_hash as its prev; a first push starts at 1 with an all-zero prev, the same start
    // audit_team assumes.
    std::uint64_t seq = head.size() ? to_count(head.text(0, 0)) : 0;
    Hash prev = head.size() ? hash_from_bytes(bytea_bytes(head.text(0, 1))) : Hash{};
    std::size_t i = 0;
    std::string canonical;
    // Values are matched to columns by position, so the calls below must follow this list exactly.
    // arrived_at is absent and takes the column's default, now().
    connection.copy_in("COPY kelmora.entries (team_id, agent_id, seq, push_id, origin, " +
                           std::string(ENTRY_COLUMNS) + ", prev_hash, row_hash) FROM STDIN",
                       [&](CopyRows& rows) {
                         check_stop(stop);
                         for (std::size_t n = 0; i < fresh.size() && n < COPY_PIECE_ROWS; ++n, ++i) {
                           const auto& [id, record] = local[fresh[i]];
                           ++seq;
                           put_canonical_entry(canonical, input.agent_id, seq, id, *record);
                           const Hash row_hash = chain_hash(prev, canonical);
                           rows.bytea(id.data(), id.size());
                           rows.field(input.agent_id);
                           rows.integer(static_cast<std::int64_t>(seq));
                           rows.integer(push_number);
                           rows.field(origin_text(*record));
                           for (std::size_t f = 0; f < FIELD_COUNT; ++f)
                             rows.field((*record)[static_cast<Field>(f)]);
                           rows.bytea(prev.data(), prev.size());
                           rows.bytea(row_hash.data(), row_hash.size());
                           rows.end_row();
                           prev = row_hash;
                         }
                         return i < fresh.size();
                       });
  }

  if (!new_lines.empty()) {
    std::size_t i = 0;
    connection.copy_in("COPY kelmora.ledger_lines (agent_id, seq, push_id, line_sha256, line) FROM STDIN",
                       [&](CopyRows& rows) {
                         // All lines go in one piece, numbered on from the highest stored number;
                         // returning false at once still sends what the buffer holds.
                         for (; i < new_lines.size(); ++i) {
                           rows.field(input.agent_id);
                           rows.integer(static_cast<std::int64_t>(++ledger_seq));
                           rows.integer(push_number);
                           rows.field(new_lines[i].first);
                           rows.field(*new_lines[i].second);
                           rows.end_row();
                         }
                         return false;
                       });
  }

  if (!new_failures.empty()) {
    std::size_t i = 0;
    connection.copy_in(
        "COPY kelmora.failures (failure_id, agent_id, push_id, timestamp_local, timestamp_utc, program, "
        "artifact_name, artifact_path, phase, exit_code, error_code, message, endpoint, account, profile, "
        "correlation_id, machine, operation_id, file_sha256) FROM STDIN",
        [&](CopyRows& rows) {
          for (std::size_t n = 0; i < new_failures.size() && n < COPY_PIECE_ROWS; ++n, ++i) {
            // new_failures holds the `ord` numbers the database returned, which are indexes into
            // `failures`.
            const auto& [id, failure] = failures[new_failures[i]];
            rows.bytea(id.data(), id.size());
            rows.field(input.agent_id);
            rows.integer(push_number);
            for (const std::string* column : failure_columns(*failure)) rows.field(*column);
            rows.end_row();
          }
          return i < new_failures.size();
        });
  }

  // The last point at which a stop still undoes the push.
  check_stop(stop);
  transaction.commit();
  return outcome;
}

// ---- team sync -------------------------------------------------------------------------------------

std::map<std::string, std::string> agent_labels(
    const std::vector<std::pair<std::string, std::string>>& agents) {
  std::map<std::string, std::string> names;
  // Names are counted after cleaning and cutting, so two machines that differ only past the cut
  // are told apart too.
  std::map<std::string, int> uses;
  for (const auto& [id, machine] : agents) {
    std::string name;
    for (const char c : machine) name.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c);
    // In UTF-8 a byte of the form 10xxxxxx continues a character. If the limit falls inside one,
    // `cut` goes back to its first byte and the character is dropped: with a two-byte "ü" at
    // offsets 9 and 10 and a limit of 10, the name would keep 9 bytes.
    if (name.size() > AGENT_LABEL_BYTES) {
      std::size_t cut = AGENT_LABEL_BYTES;
      while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;  // whole characters
      name.resize(cut);
    }
    if (name.find_first_not_of(' ') == std::string::npos) name = id;
    ++uses[name];
    names[id] = std::move(name);
  }
  // `uses` still has the names without suffix as keys. Two devices both called "PC" each get the
  // first 8 characters of their id in brackets; a single one stays "PC".
  for (auto& [id, name] : names)
    if (uses[name] > 1) name += " (" + id.substr(0, 8) + ")";
  return names;
}

void check_team_workspace(const fs::path& workspace) {
  const std::string where = "'" + platform::path_text(workspace) + "'";
  switch (journal_form(workspace / JOURNAL_FILE_NAME)) {
    case JournalForm::Missing:
    case JournalForm::Team:
      break;
    case JournalForm::Local:
      throw Error("Der Ordner " + where +
                  " hält das Journal dieses Geräts; das Team-Journal braucht einen eigenen Ordner");
    case JournalForm::Other:
      throw Error("Der Ordner " + where + " hält eine kelmora.csv, die kein Kelmora-Journal ist");
  }
  for (const std::string_view name : {AUTOMATIC_LOG_NAME, MANUAL_LOG_NAME, LEDGER_FILE_NAME}) {
    // symlink_status does not follow links, so a link whose target is gone counts as present too.
    if (fs::exists(fs::symlink_status(workspace / name))) {
      throw Error("Der Ordner " + where + " hält " + std::string(name) +
                  " (Rohprotokolle oder Ledger eines Geräts); das Team-Journal braucht einen eigenen Ordner");
    }
  }
}

TeamSyncOutcome sync_team_journal(const ConnectionSetting& setting, const fs::path& workspace) {
  check_team_workspace(workspace);
  Connection connection(setting);
  return sync_team_journal(connection, workspace);
}

TeamSyncOutcome sync_team_journal(Connection& connection, const fs::path& workspace) {
  check_team_workspace(workspace);
  files::create_directories(workspace);
  // Not committed on purpose of writing anything: the transaction only reads, and its rollback
  // also ends the SET LOCAL settings below.
  Transaction snapshot(connection);
  // Agents and entries come from separate statements; REPEATABLE READ shows both the same state,
  // so a push committed in between cannot bring entries whose agent has no label yet. PostgreSQL
  // accepts this setting only ahead of the transaction's first query.
  connection.exec_script("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY");
  // The key gives the journal's order but for a few equal times (an incremental sort). Without fresh
  // statistics (right after large pushes) the planner may prefer sorting the whole table, which for a
  // million entries spills to disk; and compiling the query costs more than it saves.
  connection.exec_script("SET LOCAL enable_sort = off; SET LOCAL jit = off");
  require_current_schema(connection);
  std::vector<std::pair<std::string, std::string>> agents;
  for (const auto& row : connection.exec("SELECT agent_id, machine FROM kelmora.agents").rows)
    agents.emplace_back(*row[0], *row[1]);
  const std::map<std::string, std::string> labels = agent_labels(agents);

  TeamSyncOutcome outcome;
  outcome.journal = workspace / JOURNAL_FILE_NAME;
  JournalStream stream(outcome.journal, true);
  std::map<std::string, std::uint64_t, std::less<>> senders;
  FieldValues values;
  connection.copy_out(
      "COPY (SELECT agent_id, " + std::string(ENTRY_COLUMNS) +
          " FROM kelmora.entries ORDER BY timestamp_utc COLLATE \"C\" DESC, record_id COLLATE \"C\" DESC, "
          "team_id DESC) TO STDOUT",
      [&](const std::vector<std::optional<std::string_view>>& cells) {
        if (cells.size() != 1 + FIELD_COUNT)
          throw DatabaseError(DatabaseError::Reason::Other,
                              "Unerwartete Antwort der Team-Datenbank: Spaltenzahl");
        for (std::size_t f = 0; f < FIELD_COUNT; ++f) values[f] = cells[1 + f].value_or("");
        const std::string_view agent = cells[0].value_or("");
        // The cells are valid during this call only, so the map gets its own copy of the id;
        // std::less<> lets find work on the view without making a string for each row.
        auto sender = senders.find(agent);
        if (sender == senders.end()) sender = senders.emplace(std::string(agent), 0).first;
        ++sender->second;
        // entries has no foreign key to agents, so an id without a label is possible and is then
        // used itself.
        const auto label = labels.find(sender->first);
        stream.add(values, label != labels.end() ? std::string_view(label->second) : agent);
        ++outcome.entries;
      });
  outcome.agents = senders.size();
  outcome.changed = stream.finish();
  return outcome;
}

// ---- status ----------------------------------------------------------------------------------------

TeamStatus team_status(Connection& connection) {
  TeamStatus status;
  status.schema_version = schema_version(connection);
  require_current_schema(connection);
  const Rows totals = connection.exec(
      "SELECT (SELECT count(*) FROM kelmora.entries), (SELECT count(*) FROM kelmora.duplicates), "
      "(SELECT count(*) FROM kelmora.failures)");
  status.entries = to_count(totals.text(0, 0));
  status.duplicates = to_count(totals.text(0, 1));
  status.failures = to_count(totals.text(0, 2));
  // The double quotes make to_char copy T and Z as they stand. An agent without pushes has NULL
  // for both times, which becomes an empty text below.
  constexpr std::string_view UTC_TEXT = "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'";
  const Rows agents = connection.exec(
      "SELECT a.agent_id, a.machine, "
      "to_char((SELECT min(p.pushed_at) FROM kelmora.pushes p WHERE p.agent_id = a.agent_id) AT TIME ZONE "
      "'UTC', " +
      std::string(UTC_TEXT) +
      "), "
      "to_char((SELECT max(p.pushed_at) FROM kelmora.pushes p WHERE p.agent_id = a.agent_id) AT TIME ZONE "
      "'UTC', " +
      std::string(UTC_TEXT) +
      "), "
      "(SELECT count(*) FROM kelmora.entries e WHERE e.agent_id = a.agent_id), "
      "(SELECT count(*) FROM kelmora.duplicates d WHERE d.agent_id = a.agent_id) "
      "FROM kelmora.agents a ORDER BY a.agent_id");
  for (const auto& row : agents.rows) {
    status.agents.push_back(
        {*row[0], *row[1], row[2].value_or(""), row[3].value_or(""), to_count(*row[4]), to_count(*row[5])});
  }
  return status;
}

std::string status_text(const TeamStatus& status, std::string_view newline) {
  std::string text = "Team-Journal: Schema-Version " + std::to_string(status.schema_version) + ", " +
                     std::to_string(status.entries) + " Einträge, " + std::to_string(status.duplicates) +
                     " Kopien von weiteren Geräten, " + std::to_string(status.failures) + " Fehlversuche, " +
                     std::to_string(status.agents.size()) + " Geräte";
  for (const AgentStatus& a : status.agents) {
    text.append(newline);
    text += "Gerät " + a.machine + " (" + a.agent_id + "): " + std::to_string(a.entries) + " Einträge, " +
            std::to_string(a.duplicates) + " Kopien, letzte Übertragung " +
            (a.last_push.empty() ? std::string("keine") : a.last_push);
  }
  return text;
}

std::string status_json(const TeamStatus& status, std::string_view newline) {
  json::Value v = json::Value::object();
  v["schema_version"] = status.schema_version;
  v["entries"] = status.entries;
  v["duplicates"] = status.duplicates;
  v["failures"] = status.failures;
  v["agents"] = json::Value::array();
  for (const AgentStatus& a : status.agents) {
    json::Value agent = json::Value::object();
    agent["agent_id"] = a.agent_id;
    agent["machine"] = a.machine;
    agent["first_push"] = a.first_push;
    agent["last_push"] = a.last_push;
    agent["entries"] = a.entries;
    agent["duplicates"] = a.duplicates;
    v["agents"].push_back(std::move(agent));
  }
  return json::write(v, {.newline = newline});
}

// ---- audit -----------------------------------------------------------------------------------------

TeamAudit audit_team(Connection& connection) {
  require_current_schema(connection);
  // State carried from row to row for one agent. rows and ledger_rows hold the last number seen,
  // so the next must be one higher. broken and ledger_broken are separate, so a break in one chain
  // does not stop the check of the other.
  struct Chain {
    std::string machine;
    std::uint64_t rows = 0;
    Hash prev{};
    std::optional<std::string> broken;  // the first break
    std::uint64_t pushed = 0;           // the entries the agent's pushes announced
    std::uint64_t ledger_rows = 0;
    std::optional<std::string> ledger_prev;  // SHA-256 hex of the previous ledger line
    std::optional<std::string> ledger_broken;
  };
  std::map<std::string, Chain> chains;
  for (const auto& row :
       connection
           .exec("SELECT a.agent_id, a.machine, (SELECT coalesce(sum(p.new_entries), 0) FROM "
                 "kelmora.pushes p WHERE p.agent_id = a.agent_id) FROM kelmora.agents a")
           .rows) {
    Chain& c = chains[*row[0]];
    c.machine = *row[1];
    c.pushed = to_count(*row[2]);
  }

  // Ordered by seq within each agent, as each row is checked against the one before it. The cell
  // numbers below follow from this list: 4 to 19 are the journal fields, 20 is prev_hash, 21 is
  // row_hash.
  connection.for_each_row(
      "SELECT agent_id, seq, team_id, origin, " + std::string(ENTRY_COLUMNS) +
          ", prev_hash, row_hash FROM kelmora.entries ORDER BY agent_id, seq",
      {}, [&](const std::vector<std::optional<std::string_view>>& cells) {
        // An agent missing from the agents table gets a fresh Chain with nothing announced, so its
        // rows end up as a break.
        Chain& c = chains[std::string(*cells[0])];
        if (c.broken) return;
        const std::uint64_t seq = to_count(std::string(*cells[1]));
        FieldValues values;
        for (std::size_t f = 0; f < FIELD_COUNT; ++f) values[f] = cells[4 + f].value_or("");
        const JournalRecord record(*cells[3] == "auto" ? RecordOrigin::Automatic : RecordOrigin::Manual,
                                   values);
        const Hash stored_id = hash_from_bytes(bytea_bytes(*cells[2]));
        const Hash prev = hash_from_bytes(bytea_bytes(*cells[20]));
        const Hash row_hash = hash_from_bytes(bytea_bytes(*cells[21]));
        const std::string where =
            "Eintrag " + std::to_string(seq) + " (RecordId " + std::string(record[Field::RecordId]) + ")";
        // The gap is tested first: with rows at 4 and seq 6 the message names entry 5 as missing,
        // which says more than the broken link a gap brings with it. Link, content and row hash
        // follow, and the last test can use the stored identity because the one before has just
        // confirmed it.
        if (seq != c.rows + 1) {
          c.broken = "Eintrag " + std::to_string(c.rows + 1) + " fehlt (nächster vorhandener: " + where + ")";
        } else if (prev != c.prev) {
          c.broken = where + ": Verweis auf den vorigen Eintrag stimmt nicht";
        } else if (team_id(record) != stored_id) {
          c.broken = where + ": Inhalt passt nicht zur Team-Identität";
        } else if (chain_hash(prev, canonical_entry(*cells[0], seq, stored_id, record)) != row_hash) {
          c.broken = where + ": Prüfsumme stimmt nicht";
        }
        c.rows = seq;
        c.prev = row_hash;
      });

  connection.for_each_row(
      "SELECT agent_id, seq, line_sha256, line FROM kelmora.ledger_lines ORDER BY agent_id, seq", {},
      [&](const std::vector<std::optional<std::string_view>>& cells) {
        Chain& c = chains[std::string(*cells[0])];
        if (c.ledger_broken) return;
        const std::uint64_t seq = to_count(std::string(*cells[1]));
        const std::string line(*cells[3]);
        const std::string sha = crypto::sha256_hex(line);
        // Stays empty when the line is not a JSON object with a text "prev"; an empty value
        // matches neither link accepted below and so counts as a break.
        std::string prev;
        try {
          const json::Value v = json::read(line);
          if (v.is_object() && v.contains("prev") && v["prev"].is_string())
            prev = v["prev"].get<std::string>();
        } catch (const std::exception&) {
        }
        const std::string where = "Ledger-Zeile " + std::to_string(seq);
        // A link of 64 zeros is accepted as the start of a chain; otherwise it must be the hash of
        // the line before, which the first line does not have.
        if (seq != c.ledger_rows + 1) {
          c.ledger_broken = "Ledger-Zeile " + std::to_string(c.ledger_rows + 1) + " fehlt";
        } else if (sha != *cells[2]) {
          c.ledger_broken = where + ": Prüfsumme stimmt nicht";
        } else if (prev != std::string(64, '0') && (!c.ledger_prev || prev != *c.ledger_prev)) {
          c.ledger_broken = where + ": Verweis auf die vorige Zeile stimmt nicht";
        }
        c.ledger_rows = seq;
        c.ledger_prev = sha;
      });

  // Entries carry no foreign keys (schema.hpp): one that names no push of its agent is a break too.
  for (const auto& row :
       connection
           .exec("SELECT e.agent_id, min(e.seq) FROM kelmora.entries e WHERE NOT EXISTS "
                 "(SELECT 1 FROM kelmora.pushes p WHERE p.push_id = e.push_id AND p.agent_id = "
                 "e.agent_id) GROUP BY e.agent_id")
           .rows) {
    Chain& c = chains[*row[0]];
    if (!c.broken) c.broken = "Eintrag " + *row[1] + " gehört zu keiner Übertragung dieses Geräts";
  }

  TeamAudit audit;
  for (auto& [agent, c] : chains) {
    // Catches entries missing at the end, which leave no gap: pushes of 3 and 2 announce 5, and if
    // entry 5 is gone the walk ends at 4. An earlier break keeps its own message.
    if (!c.broken && c.pushed != c.rows) {
      c.broken =
          std::to_string(c.pushed) + " Einträge übertragen, aber " + std::to_string(c.rows) + " vorhanden";
    }
    std::string line = "Gerät " + c.machine + " (" + agent + "): ";
    if (c.broken || c.ledger_broken) {
      audit.broken = true;
      line += "Kette gebrochen: " + (c.broken ? *c.broken : *c.ledger_broken);
      if (c.broken && c.ledger_broken) line += "; " + *c.ledger_broken;
    } else {
      line += std::to_string(c.rows) + " Einträge und " + std::to_string(c.ledger_rows) +
              " Ledger-Zeilen, Kette in Ordnung";
    }
    audit.lines.push_back(std::move(line));
  }
  if (chains.empty()) audit.lines.push_back("Team-Journal: noch keine Geräte");
  return audit;
}

}  // namespace kelmora::team
