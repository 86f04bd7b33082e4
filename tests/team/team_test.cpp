// The team journal against a real PostgreSQL 15 server (postgres_server.hpp), driven through the real
// kelmora-journal binary where the behaviour is the tool's, and through the library where the test
// needs a connection of its own (roles, tampering).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/crypto.hpp"
#include "journal/journal_file.hpp"
#include "journal/sync.hpp"
#include "support/matchers.hpp"
#include "support/test_support.hpp"
#include "team/database.hpp"
#include "team/postgres_server.hpp"
#include "team/schema.hpp"
#include "team/team_journal.hpp"
#include "tools/run_program.hpp"

namespace kelmora::testing {
namespace {

using team::Connection;
using team::DatabaseError;

// Three automatic rows (times with offsets, so that each zone writes another local time and so another
// RecordId) and one manual row.
const std::string AUTO_LOG =
    "Timestamp,RunId,Title,ArtifactPath,ZipEntry,Reason,AfterStatus,AfterSha256\n"
    "2026-06-01T05:34:14Z,run-1,Alpha,C:\\ci\\alpha\\Alpha.exe,,,Valid,"
    "AA11111111111111111111111111111111111111111111111111111111111111\n"
    "2026-06-02T18:46:00+02:00,run-2,Beta,C:\\ci\\beta\\Beta.exe,,historical-backfill,Valid,"
    "BB22222222222222222222222222222222222222222222222222222222222222\n"
    "2026-07-03T09:00:00+02:00,run-3,Beta,C:\\ci\\beta\\Beta.zip,inner.dll,,Valid,"
    "CC33333333333333333333333333333333333333333333333333333333333333\n";
// Five columns are enough here; the hash is in lower case, while those of the automatic rows are
// in upper case.
const std::string MANUAL_LOG =
    "TimestampLocal,Program,ArtifactPath,FileSha256,OperationId\n"
    "2026-08-04T10:00:00+02:00,Gamma,C:\\work\\gamma.exe,"
    "dd44444444444444444444444444444444444444444444444444444444444444,op-1\n";
// Three rows of AUTO_LOG and one of MANUAL_LOG. Several tests also spell the 4 out in expected
// output and SQL counts, so a row added to either log means changing those texts too.
constexpr int FIXTURE_ENTRIES = 4;

// One machine: its workspace and its application data folder (so its own installation identifier).
struct Agent {
  // Becomes KELMORA_ROOT of the tool; its kelmora.csv and kelmora-ledger.jsonl are written here.
  fs::path workspace;
  // Becomes LOCALAPPDATA; the tool keeps TervaneSoftware/Kelmora/installation-id.txt below it, so
  // two agents with different folders count as two machines in the database.
  fs::path appdata;
  std::string tz = "Europe/Berlin";
};

// Gives each test a database and a scratch folder of its own on the one server that the whole
// program shares. Counts over whole tables are therefore exact, but a test that stops the server
// must start it again for the tests after it.
class Team : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp and keeps the test body from running, so the bodies may use
  // `server` without a null check. A server that is installed but fails to start has already been
  // reported as a failure by shared().
  void SetUp() override {
    server = PostgresServer::shared();
    if (server == nullptr) GTEST_SKIP() << PostgresServer::unavailable_reason();
    database = server->create_database();
    owner_info = server->socket_conninfo(database);
    fs::create_directories(dir / "signing");
    write_bytes(dir / "signing" / "signature-log.csv", AUTO_LOG);
    write_bytes(dir / "signing" / "manual-signature-log.csv", MANUAL_LOG);
  }

  // Only names the paths and creates nothing. The same name gives the same folders, so agent("a")
  // called twice in a test is one machine with one identifier and one journal.
  Agent agent(const std::string& name, const std::string& tz = "Europe/Berlin") {
    return {dir / name / "journal", dir / name / "appdata", tz};
  }

  // The entries of `extra` are copied first, and try_emplace adds a default only where the key is
  // absent, so `extra` wins. A key that `extra` holds with nullopt counts as present:
  // {"KELMORA_DATABASE", nullopt} keeps owner_info from being filled in.
  EnvOverrides env_of(const Agent& a, const EnvOverrides& extra) {
    EnvOverrides env = extra;
    env.try_emplace("KELMORA_ROOT", a.workspace.string());
    env.try_emplace("TERVANE_SIGNING_ROOT", (dir / "signing").string());
    env.try_emplace("LOCALAPPDATA", a.appdata.string());
    env.try_emplace("KELMORA_DATABASE", owner_info);
    env.try_emplace("TZ", a.tz);
    // libpq reads PGPASSWORD by itself, so a value from the shell that started the tests could
    // decide a password test. Tests that need a password pass it in `extra`.
    env.try_emplace("PGPASSWORD", std::nullopt);
    return env;
  }

  // An empty variable counts as unset, and the path falls back to KELMORA_JOURNAL_TOOL_PATH.
  static std::string tool() {
    const char* path = std::getenv("KELMORA_JOURNAL_TOOL");
    return path && *path ? path : KELMORA_JOURNAL_TOOL_PATH;
  }

  ProgramResult run(const Agent& a, const std::vector<std::string>& args, const EnvOverrides& extra = {}) {
    return run_program(tool(), args, env_of(a, extra), dir.path());
  }

  // Runs as a machine of its own, so that the workspaces of the agents under test are still
  // untouched when their first command runs.
  ProgramResult init() { return run(agent("admin"), {"team", "init"}); }

  // A failed push is recorded without ending the test, and the empty object returned then makes
  // the callers' value(key, -1) yield -1, which matches no expected count, instead of a parse
  // error on empty output.
  nlohmann::json push_json(const Agent& a, const EnvOverrides& extra = {}) {
    const ProgramResult r = run(a, {"team", "push", "--json"}, extra);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.exit_code == 0 ? nlohmann::json::parse(r.out) : nlohmann::json::object();
  }

  // Returns the first column of the first row. Each call opens a new connection with no
  // transaction of its own open, so it sees only what others have committed; the rollback tests
  // rely on this.
  std::string owner_value(const std::string& sql) {
    Connection c({owner_info, false});
    return c.exec(sql).text(0, 0);
  }

  // The arguments are put into the SQL as they are, so they must be plain lower-case names and a
  // password without quotes. create_login("agent7", "kelmora_agent") sends "CREATE ROLE agent7
  // LOGIN; GRANT kelmora_agent TO agent7". The group role must exist, so init() comes first. A
  // role without a password can log in only over the socket, where the server uses trust.
  void create_login(const std::string& role, const std::string& member_of, const std::string& password = "") {
    server->owner_sql(database, "CREATE ROLE " + role + " LOGIN" +
                                    (password.empty() ? "" : " PASSWORD '" + password + "'") + "; GRANT " +
                                    member_of + " TO " + role);
  }

  // Not owned: the program's shared instance, which outlives the fixture.
  PostgresServer* server = nullptr;
  std::string database;
  // The owner role over the Unix socket; env_of hands it to the tool unless a test names another
  // connection.
  std::string owner_info;
  TempDir dir;
};

// ---- the connection rules (no server needed) ------------------------------------------------------

TEST(TeamConnection, EncryptionIsRequiredTowardsOtherMachines) {
  // libpq fills in from these variables what a connection text leaves out. With PGHOST set in the
  // caller's shell, "dbname=team" would no longer mean the local socket and the first cases would
  // fail.
  ScopedEnv host("PGHOST", std::nullopt), hostaddr("PGHOSTADDR", std::nullopt),
      mode("PGSSLMODE", std::nullopt), service("PGSERVICE", std::nullopt);
  struct Case {
    std::string text;
    bool insecure;
    std::string sslmode;  // what reaches libpq; "refused" for a refusal
  };
  const Case cases[] = {
      {"dbname=team", false, ""},                             // default socket
      {"host=/run/postgresql dbname=team", false, ""},        // socket folder
      {"postgresql://localhost/team", false, ""},             // URI, local name
      {"host=127.8.9.10 sslmode=disable", false, "disable"},  // loopback range
      {"host=::1 sslmode=disable", false, "disable"},
      {"host=db.example dbname=team", false, "verify-full"},
      {"postgresql://agent7@db.example:5433/team", false, "verify-full"},
      {"host=db.example sslmode=require", false, "require"},  // the user's explicit choice
      {"host=db.example sslmode=disable", false, "refused"},
      {"host=db.example sslmode=prefer", false, "refused"},
      {"host=localhost,db.example sslmode=allow", false, "refused"},  // one remote host in the list
      {"host=team.example hostaddr=127.0.0.1 sslmode=disable", false, "refused"},
      {"host=db.example sslmode=disable", true, "disable"},
      {"service=team", false, "verify-full"},                            // hosts we cannot see
      {"service=team host=localhost sslmode=prefer", false, "refused"},  // the service may still be remote
      {"host='' sslmode=disable", false, "disable"},                     // empty is absent: default socket
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.sslmode == "refused") {
      // Caught by hand rather than with EXPECT_THROW, because the reason and the text are checked
      // too: the refusal must be one of policy, not a parse error, and must tell the user about
      // --insecure.
      try {
        team::connection_parameters({c.text, c.insecure});
        ADD_FAILURE() << "not refused";
      } catch (const DatabaseError& e) {
        EXPECT_EQ(e.reason(), DatabaseError::Reason::Policy);
        EXPECT_THAT(e.what(), HasSubstr("--insecure"));
      }
      continue;
    }
    const auto params = team::connection_parameters({c.text, c.insecure});
    // Stays empty when the parameters hold no sslmode, which is what the cases with "" expect:
    // libpq's own default is then left in force.
    std::string sslmode;
    for (const auto& [k, v] : params)
      if (k == "sslmode") sslmode = v;
    EXPECT_EQ(sslmode, c.sslmode);
  }
  // The environment counts as libpq would read it.
  {
    // The text names no host, and a service may supply a remote one, so disable is refused. The
    // block ends the override before PGHOST is tried, so that each variable is tested alone.
    ScopedEnv from_env("PGSERVICE", "team");
    EXPECT_THROW(team::connection_parameters({"dbname=team sslmode=disable", false}), DatabaseError);
  }
  // Holds until the end of the test. It is destroyed before the overrides at the top, so PGHOST
  // first goes back to unset and then to the caller's value.
  ScopedEnv remote("PGHOST", "db.example");
  EXPECT_THROW(team::connection_parameters({"sslmode=disable", false}), DatabaseError);
  // The same text was accepted in the table above, where PGHOST was unset and the empty host meant
  // the default socket.
  EXPECT_THROW(team::connection_parameters({"host='' sslmode=disable", false}), DatabaseError)
      << "libpq ignores the empty host and takes PGHOST";
  EXPECT_THROW((void)team::connection_parameters({"host='db.example", false}), DatabaseError)
      << "a broken text is refused by libpq's parser";
  // A text that does not parse must not show its password in the message.
  for (const char* broken : {"postgresql://agent7:s3cr3tpw@[db.example/team", "password=s3cr3tpw host='db"}) {
    SCOPED_TRACE(broken);
    try {
      (void)team::connection_parameters({broken, false});
      ADD_FAILURE() << "not refused";
    } catch (const DatabaseError& e) {
      EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("s3cr3tpw")));
    }
  }
}

TEST(TeamSync, AgentsAreNamedByTheirMachineAndSharedNamesByTheirIdentifierToo) {
  // "ü" takes two bytes in UTF-8, so the name is one byte over the limit. A cut at exactly
  // AGENT_LABEL_BYTES would keep half a character; the label must drop the whole "ü" and end up
  // one byte below the limit.
  const std::string long_name = std::string(team::AGENT_LABEL_BYTES - 1, 'x') + "ü";  // cut inside the ü
  const auto labels = team::agent_labels({{"0f9c2a4e-0000-4000-8000-000000000001", "BUILD-01"},
                                          {"1a2b3c4d-0000-4000-8000-000000000002", "runner"},
                                          {"2b3c4d5e-0000-4000-8000-000000000003", "runner"},
                                          {"3c4d5e6f-0000-4000-8000-000000000004", "Zeile\nzwei\t"},
                                          {"4d5e6f70-0000-4000-8000-000000000005", ""},
                                          {"5e6f7081-0000-4000-8000-000000000006", long_name}});
  EXPECT_EQ(labels.at("0f9c2a4e-0000-4000-8000-000000000001"), "BUILD-01");
  // Two machines share the name "runner", so both labels get the first eight characters of their
  // identifier; a name that occurs once, such as BUILD-01, stays bare.
  EXPECT_EQ(labels.at("1a2b3c4d-0000-4000-8000-000000000002"), "runner (1a2b3c4d)");
  EXPECT_EQ(labels.at("2b3c4d5e-0000-4000-8000-000000000003"), "runner (2b3c4d5e)");
  // The line break and the tab each become one space, so that a label stays on one line; the space
  // at the end is not trimmed.
  EXPECT_EQ(labels.at("3c4d5e6f-0000-4000-8000-000000000004"), "Zeile zwei ");
  // A machine without a name is shown by its whole identifier, not by an empty label.
  EXPECT_EQ(labels.at("4d5e6f70-0000-4000-8000-000000000005"), "4d5e6f70-0000-4000-8000-000000000005");
  EXPECT_EQ(labels.at("5e6f7081-0000-4000-8000-000000000006"), std::string(team::AGENT_LABEL_BYTES - 1, 'x'));
}

TEST(TeamConnection, TheDatabaseComesFromTheOptionElseTheEnvironment) {
  ScopedEnv env("KELMORA_DATABASE", "dbname=from_env");
  EXPECT_EQ(team::resolve_connection_text("dbname=option"), "dbname=option");
  EXPECT_EQ(team::resolve_connection_text(std::nullopt), "dbname=from_env");
  // Blanks alone count as no database. This second override of the same variable is undone first
  // and brings back "dbname=from_env", after which `env` restores the caller's value.
  ScopedEnv blank("KELMORA_DATABASE", "  ");
  EXPECT_EQ(team::resolve_connection_text(std::nullopt), std::nullopt);
}

// ---- schema --------------------------------------------------------------------------------------

TEST_F(Team, InitIsIdempotentCreatesRolesWithoutLoginAndRefusesANewerSchema) {
  ProgramResult r = init();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Team-Datenbank eingerichtet (Schema-Version 2)\n");
  r = init();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Team-Datenbank ist schon eingerichtet (Schema-Version 2)\n");
  EXPECT_EQ(
      owner_value("SELECT string_agg(rolname || ':' || rolcanlogin, ',' ORDER BY rolname) FROM pg_roles "
                  "WHERE rolname IN ('kelmora_agent', 'kelmora_reader')"),
      "kelmora_agent:false,kelmora_reader:false");

  // Adds a row beside that of version 2 to stand for a database set up by a later program; the
  // commands must then report 99.
  server->owner_sql(database, "INSERT INTO kelmora.schema_version (version) VALUES (99)");
  // Even init must refuse, since it could otherwise change a schema it does not know. Nothing may
  // appear on standard output, and the count after the loop shows that the push did not register
  // its agent either.
  for (const auto& args : {std::vector<std::string>{"team", "init"}, {"team", "push"}, {"team", "status"}}) {
    r = run(agent("a"), args);
    EXPECT_EQ(r.exit_code, 1) << args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("Schema-Version 99, dieses Kelmora kennt nur bis Version 2"));
  }
  EXPECT_EQ(owner_value("SELECT count(*) FROM kelmora.agents"), "0");
}

TEST_F(Team, ADatabaseOfTheFirstVersionIsUpgradedAndThenTakesPushes) {
  {
    // Going through the library allows a target version to be given; the tool's init goes straight
    // to the newest one. The block closes this connection before the tool runs.
    Connection c({owner_info, false});
    EXPECT_EQ(team::init_schema(c, 1).after, 1);
  }
  // A push does not upgrade the schema by itself: it stops with an error and leaves the step to
  // init.
  ProgramResult r = run(agent("a"), {"team", "push"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("ältere Schema-Version 1"));
  r = init();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Team-Datenbank von Schema-Version 1 auf 2 gebracht\n");
  // Reads the columns of the primary key in the order of the key. WITH ORDINALITY numbers the
  // positions in indkey, because the column numbers alone would give the order of the table's
  // definition.
  EXPECT_EQ(owner_value("SELECT string_agg(a.attname, ',' ORDER BY k.n) FROM pg_index i "
                        "CROSS JOIN LATERAL unnest(i.indkey) WITH ORDINALITY AS k(attnum, n) "
                        "JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.attnum "
                        "WHERE i.indrelid = 'kelmora.entries'::regclass AND i.indisprimary"),
            "timestamp_utc,team_id");
  EXPECT_EQ(push_json(agent("a")).value("new_entries", -1), FIXTURE_ENTRIES);
  // Both agents read the same signing folder, so the four entries of `b` are already stored and
  // are counted as duplicates.
  EXPECT_EQ(push_json(agent("b")).value("new_duplicates", -1), FIXTURE_ENTRIES);
  EXPECT_EQ(run(agent("a"), {"team", "audit"}).exit_code, 0);
}

TEST_F(Team, CommandsWithoutADatabaseOrSubcommandAreUsageErrors) {
  for (const auto& args :
       {std::vector<std::string>{"team"}, {"team", "publish"}, {"team", "push", "extra"}}) {
    const ProgramResult r = run(agent("a"), args);
    // Exit code 2 stands for a wrong call, 1 for a command that was understood but failed.
    EXPECT_EQ(r.exit_code, 2) << args.back();
    EXPECT_THAT(r.err, StartsWith("usage: kelmora-journal"));
  }
  // The nullopt stops env_of from putting in owner_info, so the tool finds neither an option nor a
  // variable.
  const ProgramResult r = run(agent("a"), {"team", "status"}, {{"KELMORA_DATABASE", std::nullopt}});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_THAT(r.err, HasSubstr("keine Team-Datenbank angegeben"));
}

// ---- pushing -------------------------------------------------------------------------------------

TEST_F(Team, ASecondPushSendsNothingAndAFailedPushLeavesNothingBehind) {
  ASSERT_EQ(init().exit_code, 0);
  const Agent a = agent("a");
  ProgramResult r = run(a, {"team", "push"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "Team-Journal: 4 Einträge neu, 0 hatte die Datenbank schon; 2 Ledger-Zeilen und 0 Fehlversuche neu\n");
  r = run(a, {"team", "push"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "Team-Journal: 0 Einträge neu, 4 hatte die Datenbank schon; 0 Ledger-Zeilen und 0 Fehlversuche neu\n");
  EXPECT_EQ(owner_value("SELECT count(*) FROM kelmora.pushes"), "1") << "a push without news writes no row";

  // A new row, and a ledger whose last line is damaged (not UTF-8): the database refuses that line
  // after the entries went in, and the whole push is undone.
  write_bytes(dir / "signing" / "signature-log.csv",
              AUTO_LOG +
                  "2026-09-01T12:00:00Z,run-4,Delta,C:\\ci\\delta.exe,,,Valid,"
                  "EE55555555555555555555555555555555555555555555555555555555555555\n");
  const fs::path ledger = a.workspace / "kelmora-ledger.jsonl";
  // Syncing before the damage puts the ledger line of the new row into the file, so good_ledger
  // holds it and the broken line comes after it.
  ASSERT_EQ(run(a, {"sync"}).exit_code, 0);
  const std::string good_ledger = read_bytes(ledger);
  // The byte 0xFF occurs in no UTF-8 text, so the server rejects the line whatever stands around
  // it.
  write_bytes(ledger, good_ledger + "{\"log\": \"\xff\"}\n");
  r = run(a, {"team", "push"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("Die Team-Datenbank hat den Befehl abgelehnt"));
  // Still the four of the first push: the entry of run-4 was sent before the ledger line failed
  // and went away with the transaction.
  EXPECT_EQ(owner_value("SELECT count(*) FROM kelmora.entries"), "4");
  EXPECT_EQ(owner_value("SELECT count(*) FROM kelmora.pushes"), "1");

  write_bytes(ledger, good_ledger);
  // With the ledger repaired, the same push brings one entry and one ledger line. Added to the
  // four entries and two ledger lines of the first push, this gives the 5 and 3 that the audit
  // reports below.
  const nlohmann::json o = push_json(a);
  EXPECT_EQ(o.value("new_entries", -1), 1);
  EXPECT_EQ(o.value("known_entries", -1), 4);
  EXPECT_EQ(o.value("new_ledger_lines", -1), 1);
  r = run(a, {"team", "audit"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr(": 5 Einträge und 3 Ledger-Zeilen, Kette in Ordnung"));
}

TEST_F(Team, ABadFailureLogHoldsBackOnlyItsOwnRows) {
  ASSERT_EQ(init().exit_code, 0);
  const fs::path log = dir / "signing" / "manual-signature-failures.csv";
  const std::string header =
      "TimestampLocal,TimestampUTC,Program,ArtifactName,ArtifactPath,Phase,ExitCode,ErrorCode,Message,"
      "Endpoint,CodeSigningAccountName,CertificateProfileName,CorrelationId,Machine,OperationId,"
      "FileSha256\r\n";
  // Fills the sixteen columns of the header: eight before the message, four empty ones after it,
  // then machine, operation and hash. Neither argument is quoted, so neither may contain a comma
  // or a line break.
  const auto row = [](const std::string& message, const std::string& op) {
    return "2026-08-03T09:00:00+02:00,2026-08-03T07:00:00Z,App,lib.dll,C:\\b\\lib.dll,timestamp,1,," +
           message + ",,,,,BUILD-01," + op + ",CD\r\n";
  };
  // COPY cannot carry a NUL byte: that row stays home, the rest goes.
  write_bytes(log, header + row("Sign" + std::string(1, '\0') + "Tool", "op1") + row("Zeitstempel", "op2"));
  ProgramResult r = run(agent("a"), {"team", "push", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto o = nlohmann::json::parse(r.out);
  EXPECT_EQ(o.value("new_entries", -1), 4);
  EXPECT_EQ(o.value("new_failures", -1), 1);
  EXPECT_THAT(r.err,
              HasSubstr("Warnung: 1 Ledger-Zeilen oder Fehlversuche mit einem NUL-Zeichen nicht gesendet"));
  EXPECT_EQ(owner_value("SELECT count(*) FROM kelmora.failures"), "1");

  // A log that cannot be read at all: the entries still go, without failures.
  write_bytes(log, "Phase\r\n\xff\r\n");
  // Another agent, so this push has something to record although the database knows all four
  // entries; a second push by "a" without news would write no row, and the count of two below
  // would not be reached.
  r = run(agent("b"), {"team", "push"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Warnung: Fehlversuche nicht gesendet"));
  EXPECT_THAT(r.out, HasSubstr("0 Fehlversuche neu"));
  EXPECT_EQ(owner_value("SELECT count(*) FROM kelmora.pushes"), "2");
}

TEST_F(Team, AStoppedPushWritesNothing) {
  ASSERT_EQ(init().exit_code, 0);
  const RecordList records = sync_journal(dir / "ws", dir / "signing");
  std::stop_source stop;
  // Requested before the push starts, so the outcome does not depend on timing.
  stop.request_stop();
  const team::PushInput input{"0f9c2a4e-8b1d-4c3e-9a7f-1b2c3d4e5f60", "werkbank", records, dir / "ws",
                              std::nullopt};
  EXPECT_THROW(team::push_journal(team::ConnectionSetting{owner_info, false}, input, stop.get_token()),
               team::PushStopped);
  Connection c({owner_info, false});
  EXPECT_EQ(owner_value("SELECT count(*) FROM kelmora.agents"), "0");
  // The same input goes through when nobody asks it to stop, which shows that the stop, and not
  // the data, ended the first attempt. This overload uses the open connection; the one above opens
  // its own from the setting.
  EXPECT_EQ(team::push_journal(c, input).new_entries, static_cast<std::uint64_t>(FIXTURE_ENTRIES));
}

TEST_F(Team, AServerStoppedInTheMiddleOfAPushKeepsNothingAndTheNextPushCompletes) {
  ASSERT_EQ(init().exit_code, 0);
  const Agent a = agent("a");
  ASSERT_EQ(run(a, {"sync"}).exit_code, 0);
  {
    // The push gets as far as its ledger lines, its entries already sent, and waits there.
    Connection blocker({owner_info, false});
    // EXCLUSIVE conflicts with the ROW EXCLUSIVE lock that COPY needs, but still lets others read
    // the table. There is no COMMIT, so the lock stays for as long as this connection's
    // transaction is open.
    blocker.exec_script("BEGIN; LOCK TABLE kelmora.ledger_lines IN EXCLUSIVE MODE");
    RunningProgram push = start_program(tool(), {"team", "push"}, env_of(a, {}), dir.path());
    // A second connection, because PostgreSQL keeps its view of pg_stat_activity for the length of
    // a transaction: the blocker, which is inside one, would see the same state at each poll.
    Connection watcher({owner_info, false});
    bool waiting = false;
    // At most 600 polls with pauses of 100 ms, so about a minute before the test gives up.
    for (int i = 0; i < 600 && !waiting; ++i) {
      // The pattern is anchored at the start of the query text, so the watcher's own SELECT, which
      // contains the same words further on, does not count itself.
      waiting = watcher
                    .exec(
                        "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                        "AND query LIKE 'COPY kelmora.ledger_lines%'")
                    .text(0, 0) == "1";
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(waiting) << "the push never reached its ledger lines";
    // Its entries are in, uncommitted: the push holds the lock its COPY into the table took.
    EXPECT_EQ(watcher
                  .exec("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                        "WHERE c.relname = 'entries' AND l.mode = 'RowExclusiveLock' AND l.granted")
                  .text(0, 0),
              "1");
    // Cuts off the blocker and the watcher as well as the push; from here on both may only be
    // destroyed. The push waited on the blocker's lock until now, so it cannot have committed.
    server->crash();
    const ProgramResult r = push.wait();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("Team-Datenbank"));
  }
  // Comes after the block, when the broken connections are gone. The server returns with the same
  // socket folder and port, so owner_info still holds, and later tests find it running.
  server->restart();
  EXPECT_EQ(owner_value("SELECT count(*) FROM kelmora.entries"), "0");
  EXPECT_EQ(owner_value("SELECT count(*) FROM kelmora.agents"), "0");
  EXPECT_EQ(push_json(a).value("new_entries", -1), FIXTURE_ENTRIES);
  EXPECT_EQ(run(a, {"team", "audit"}).exit_code, 0);
}

TEST_F(Team, TwoAgentsPushingAtOnceStoreEachEntryOnceAndCountTheCopy) {
  ASSERT_EQ(init().exit_code, 0);
  const Agent a = agent("a"), b = agent("b");
  // Both journals are built beforehand, so the two processes started below have the same finished
  // entries to send.
  ASSERT_EQ(run(a, {"sync"}).exit_code, 0);
  ASSERT_EQ(run(b, {"sync"}).exit_code, 0);
  RunningProgram pa = start_program(tool(), {"team", "push", "--json"}, env_of(a, {}), dir.path());
  RunningProgram pb = start_program(tool(), {"team", "push", "--json"}, env_of(b, {}), dir.path());
  // Waits only after both have started; waiting for the first before starting the second would run
  // them one after the other.
  const ProgramResult ra = pa.wait(), rb = pb.wait();
  ASSERT_EQ(ra.exit_code, 0) << ra.err;
  ASSERT_EQ(rb.exit_code, 0) << rb.err;
  const auto ja = nlohmann::json::parse(ra.out), jb = nlohmann::json::parse(rb.out);
  // Which agent stores an entry depends on timing, so only the sums are fixed: 4 entries stored
  // once and 4 copies counted, whether the split is 4 and 0 or the reverse.
  EXPECT_EQ(ja["new_entries"].get<int>() + jb["new_entries"].get<int>(), FIXTURE_ENTRIES);
  EXPECT_EQ(ja["new_duplicates"].get<int>() + jb["new_duplicates"].get<int>(), FIXTURE_ENTRIES);

  const ProgramResult s = run(a, {"team", "status", "--json"});
  ASSERT_EQ(s.exit_code, 0) << s.err;
  const auto status = nlohmann::json::parse(s.out);
  EXPECT_EQ(status["schema_version"], 2);
  EXPECT_EQ(status["entries"], FIXTURE_ENTRIES);
  EXPECT_EQ(status["duplicates"], FIXTURE_ENTRIES);
  ASSERT_EQ(status["agents"].size(), 2u);
  for (const auto& agent : status["agents"]) {
    // The pattern must match the whole text: ten characters of date, "T", eight of time and "Z",
    // as in 2026-06-01T05:34:14Z.
    EXPECT_THAT(agent["last_push"].get<std::string>(), ::testing::MatchesRegex("2[0-9-]{9}T[0-9:]{8}Z"));
    EXPECT_EQ(agent["entries"].get<int>() + agent["duplicates"].get<int>(), FIXTURE_ENTRIES);
  }
  EXPECT_EQ(run(a, {"team", "audit"}).exit_code, 0);
}

TEST_F(Team, AgentsInTwoTimeZonesGiveOneTeamIdentityPerEntry) {
  ASSERT_EQ(init().exit_code, 0);
  // The row of 2026-06-01T05:34:14Z is 07:34:14 in Berlin and 01:34:14 in New York, both on summer
  // time, so the two local journals differ although the moment is the same.
  const Agent berlin = agent("berlin", "Europe/Berlin"), new_york = agent("new-york", "America/New_York");
  ASSERT_EQ(run(berlin, {"sync"}).exit_code, 0);
  ASSERT_EQ(run(new_york, {"sync"}).exit_code, 0);
  // The local journals name the automatic entries differently: the identity the team needs is another.
  EXPECT_NE(read_bytes(berlin.workspace / "kelmora.csv"), read_bytes(new_york.workspace / "kelmora.csv"));

  EXPECT_EQ(push_json(berlin).value("new_entries", -1), FIXTURE_ENTRIES);
  const nlohmann::json second = push_json(new_york);
  // None new and four known shows that the identity in the database does not depend on the local
  // time or the local RecordId.
  EXPECT_EQ(second.value("new_entries", -1), 0);
  EXPECT_EQ(second.value("known_entries", -1), FIXTURE_ENTRIES);
  EXPECT_EQ(second.value("new_duplicates", -1), FIXTURE_ENTRIES);
  EXPECT_EQ(owner_value("SELECT count(*) FROM kelmora.entries"), std::to_string(FIXTURE_ENTRIES));
}

TEST_F(Team, AnEntryHoldingANulByteStaysHomeAndTheOthersGo) {
  ASSERT_EQ(init().exit_code, 0);
  RecordList records = sync_journal(dir / "ws", dir / "signing");
  ASSERT_EQ(records.size(), static_cast<std::size_t>(FIXTURE_ENTRIES));
  // The length is needed: built from the literal alone, the string would end at the NUL and hold
  // just "vor". Three letters, the NUL and four letters make 8.
  records[1].set(Field::Notes, std::string("vor\0nach", 8));
  const team::PushInput input{"0f9c2a4e-8b1d-4c3e-9a7f-1b2c3d4e5f60", "werkbank", records, dir / "ws",
                              std::nullopt};
  Connection c({owner_info, false});
  const team::PushOutcome o = team::push_journal(c, input);
  EXPECT_EQ(o.new_entries, static_cast<std::uint64_t>(FIXTURE_ENTRIES - 1));
  EXPECT_EQ(o.skipped_with_nul, 1u);
  // The row must be left out as a whole; a value cut at the NUL would have arrived as "vor" and
  // would be found here.
  EXPECT_EQ(owner_value("SELECT count(*) FROM kelmora.entries WHERE strpos(notes, 'vor') > 0"), "0");
}

// ---- team sync -----------------------------------------------------------------------------------

TEST_F(Team, TeamSyncWritesOneJournalOfEveryAgentThatTheOtherCommandsRead) {
  ASSERT_EQ(init().exit_code, 0);
  // Two machines with signing folders of their own; the second signed a file the test can verify.
  const std::string signed_bytes = "MZ Kelmora Teamtest";
  write_bytes(dir / "release" / "gamma2.exe", signed_bytes);
  // The Gamma row carries the real hash of gamma2.exe, so that verify can find it later. The Delta
  // row is older than every row of the first machine, so the merged journal has to interleave the
  // machines by time and cannot just append one to the other.
  write_bytes(dir / "signing-b" / "manual-signature-log.csv",
              "TimestampLocal,Program,ArtifactPath,FileSha256,OperationId\n"
              "2026-08-05T11:00:00+02:00,Gamma,C:\\work\\gamma2.exe," +
                  crypto::sha256_hex(signed_bytes) +
                  ",op-2\n"
                  "2026-05-01T08:00:00+02:00,Delta,C:\\work\\delta.exe,"
                  "ee55555555555555555555555555555555555555555555555555555555555555,op-3\n");
  const RecordList local_a = sync_journal(dir / "ws-a", dir / "signing");
  const RecordList local_b = sync_journal(dir / "ws-b", dir / "signing-b");
  {
    Connection c({owner_info, false});
    // The two identifiers must differ, because the database tells agents apart by them; the names
    // are only what the journal shows.
    team::push_journal(
        c, {"0f9c2a4e-8b1d-4c3e-9a7f-1b2c3d4e5f60", "werkbank-nord", local_a, dir / "ws-a", std::nullopt});
    team::push_journal(
        c, {"7d1e3b5a-2c4f-4e6a-8b9c-0d1e2f3a4b5c", "werkbank-süd", local_b, dir / "ws-b", std::nullopt});
  }
  const Agent reader = agent("reader");
  const fs::path team_root = dir / "team";
  ProgramResult r = run(reader, {"team", "sync", "--journal-root", team_root.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const fs::path journal = team_root / "kelmora.csv";
  // Four entries of the first machine and two of the second, none of them shared.
  EXPECT_EQ(r.out, "Team-Journal: 6 Einträge von 2 Geräten geschrieben nach " + journal.string() + "\n");
  const std::string bytes = read_bytes(journal);
  EXPECT_THAT(bytes, HasSubstr(",RecordQuality,Agent\r\n"));

  // Read back: every local entry once, with its values and its machine, newest first as a journal is.
  const RecordList team = read_journal_file(journal);
  ASSERT_EQ(team.size(), local_a.size() + local_b.size());
  for (std::size_t i = 1; i < team.size(); ++i) {
    // The time in UTC decides and the RecordId breaks ties. EXPECT_GT makes the order strict, so
    // an entry written twice would fail here as well.
    const auto key = [](const JournalRecord& x) {
      return std::pair(std::string(x[Field::TimestampUTC]), std::string(x[Field::RecordId]));
    };
    EXPECT_GT(key(team[i - 1]), key(team[i])) << "row " << i;
  }
  for (const auto& [local, machine] :
       {std::pair(&local_a, "werkbank-nord"), std::pair(&local_b, "werkbank-süd")}) {
    for (const JournalRecord& entry : *local) {
      SCOPED_TRACE(std::string(entry[Field::RecordId]));
      const auto found = std::find_if(team.begin(), team.end(), [&](const JournalRecord& t) {
        return t[Field::RecordId] == entry[Field::RecordId];
      });
      // Ends the test if the entry is missing, since `found` is dereferenced right after.
      ASSERT_NE(found, team.end());
      EXPECT_EQ(found->agent(), machine);
      // The local entry has no agent, so the one read back is rebuilt from its origin and field
      // values alone, without the agent, before the two are compared.
      EXPECT_EQ(JournalRecord(found->origin(),
                              [&] {
                                FieldValues v;
                                for (std::size_t f = 0; f < FIELD_COUNT; ++f)
                                  v[f] = (*found)[static_cast<Field>(f)];
                                return v;
                              }()),
                entry)
          << "the same values and origin";
    }
  }

  // The other commands read the team journal and leave it as it is.
  r = run(reader, {"stats", "--journal-root", team_root.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["total"], 6);
  // The hash of the file matches the Gamma row that only the second machine logged, so the answer
  // must name that machine.
  r = run(reader,
          {"verify", "--journal-root", team_root.string(), (dir / "release" / "gamma2.exe").string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Gefunden: 1 Eintrag"));
  EXPECT_THAT(r.out, HasSubstr("| Gerät werkbank-süd"));
  EXPECT_EQ(read_bytes(journal), bytes);
  // A team journal holds the entries of other machines; pushing it would credit them all to this
  // one, so the tool refuses it as a source.
  r = run(reader, {"team", "push", "--journal-root", team_root.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("hält das Team-Journal"));

  // Nothing new: the file stays untouched, time stamp included.
  const auto written = fs::last_write_time(journal) - std::chrono::hours(1);
  // Set back by an hour, so that even a rewrite with identical bytes would show as a newer time,
  // however coarse the clock of the file system is.
  fs::last_write_time(journal, written);
  r = run(reader, {"team", "sync", "--journal-root", team_root.string(), "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto o = nlohmann::json::parse(r.out);
  EXPECT_EQ(o["entries"], 6);
  EXPECT_EQ(o["agents"], 2);
  EXPECT_EQ(o["changed"], false);
  EXPECT_EQ(o["journal"], journal.string());
  EXPECT_EQ(fs::last_write_time(journal), written);
  EXPECT_EQ(read_bytes(journal), bytes);
}

TEST_F(Team, TeamSyncNeedsAFolderOfItsOwn) {
  ASSERT_EQ(init().exit_code, 0);
  const Agent a = agent("a");
  ASSERT_EQ(run(a, {"sync"}).exit_code, 0);
  // Kept for comparison after the loop: a refused team sync must leave the machine's own journal
  // byte for byte as it was.
  const std::string local_journal = read_bytes(a.workspace / "kelmora.csv");
  struct Case {
    fs::path root;
    std::string message;
  };
  const Case cases[] = {
      {a.workspace, "hält das Journal dieses Geräts"},  // a machine's workspace
      {dir / "logs", "hält signature-log.csv"},         // a signing folder
  };
  // The table above holds only paths; this write is what makes dir/logs a signing folder, so it
  // must come before the loop.
  write_bytes(dir / "logs" / "signature-log.csv", AUTO_LOG);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root.string());
    const ProgramResult r = run(a, {"team", "sync", "--journal-root", c.root.string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr(c.message));
  }
  EXPECT_EQ(read_bytes(a.workspace / "kelmora.csv"), local_journal);
  EXPECT_FALSE(fs::exists(dir / "logs" / "kelmora.csv"));
  // Without the option the tool must not fall back to KELMORA_ROOT, which env_of sets to the
  // machine's own workspace.
  const ProgramResult r = run(a, {"team", "sync"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_THAT(r.err, HasSubstr("--journal-root fehlt"));
}

// ---- roles and tampering -------------------------------------------------------------------------

TEST_F(Team, TheAgentRoleMayOnlyInsertAndTheReaderOnlyRead) {
  ASSERT_EQ(init().exit_code, 0);
  create_login("agent7", "kelmora_agent");
  create_login("reader1", "kelmora_reader");
  const std::string agent_info = server->socket_conninfo(database, "agent7");
  // The agent role needs no more than its insert rights for a complete push; the entry in `extra`
  // replaces the owner's connection.
  const ProgramResult r = run(agent("a"), {"team", "push"}, {{"KELMORA_DATABASE", agent_info}});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  // Returns the SQLSTATE of the refusal, or "allowed". The connection is opened outside the try
  // block, so a failed login ends the test with its exception and cannot pass for a refused
  // statement.
  const auto refused = [](const std::string& info, const std::string& sql) {
    Connection c({info, false});
    try {
      c.exec(sql);
    } catch (const DatabaseError& e) {
      return e.sqlstate();
    }
    return std::string("allowed");
  };
  // Each table with one of its columns, because UPDATE has to name one. Setting the column to
  // itself would change no value if the statement were let through. A table added to the schema
  // needs a line here.
  const std::pair<std::string, std::string> tables[] = {
      {"entries", "notes"},         {"agents", "machine"},    {"pushes", "program_version"},
      {"duplicates", "agent_id"},   {"ledger_lines", "line"}, {"failures", "message"},
      {"schema_version", "version"}};
  for (const auto& [table, column] : tables) {
    SCOPED_TRACE(table);
    // 42501 is PostgreSQL's insufficient_privilege. Comparing the exact code keeps a misspelt
    // table or column, which gives another code, from counting as a refusal.
    EXPECT_EQ(refused(agent_info, "UPDATE kelmora." + table + " SET " + column + " = " + column), "42501");
    EXPECT_EQ(refused(agent_info, "DELETE FROM kelmora." + table), "42501");
    EXPECT_EQ(refused(agent_info, "TRUNCATE kelmora." + table + " CASCADE"), "42501");
  }
  // Even the owner meets the trigger while triggers fire.
  EXPECT_EQ(refused(owner_info, "UPDATE kelmora.entries SET notes = 'x'"), "42501");
  EXPECT_EQ(refused(owner_info, "DELETE FROM kelmora.ledger_lines"), "42501");
  EXPECT_EQ(refused(owner_info, "TRUNCATE kelmora.failures"), "42501");

  const std::string reader_info = server->socket_conninfo(database, "reader1");
  // Shows that the reader's login works and can read, so the refusal that follows concerns the
  // INSERT alone.
  EXPECT_EQ(refused(reader_info, "SELECT count(*) FROM kelmora.entries"), "allowed");
  EXPECT_EQ(refused(reader_info,
                    "INSERT INTO kelmora.agents (agent_id, machine) VALUES "
                    "('0f9c2a4e-8b1d-4c3e-9a7f-1b2c3d4e5f60', 'x')"),
            "42501");
}

TEST_F(Team, AuditNamesTheAgentAndTheFirstRowTheOwnerChanged) {
  struct Case {
    std::string tampering;
    std::string finding;
  };
  // A changed value or hash shows at its own row, and a row deleted in the middle leaves a gap in
  // seq. Deleting the last row, number 4, leaves no gap: only the number of entries the push
  // recorded, 4 against 3 present, gives it away. A push_id raised by 100 points to no push.
  const Case cases[] = {
      {"UPDATE kelmora.entries SET notes = 'nachher' WHERE seq = 2", "Eintrag 2 (RecordId "},
      {"UPDATE kelmora.entries SET row_hash = sha256(row_hash) WHERE seq = 3", "Eintrag 3 (RecordId "},
      {"DELETE FROM kelmora.entries WHERE seq = 2", "Eintrag 2 fehlt"},
      {"DELETE FROM kelmora.entries WHERE seq = 4", "4 Einträge übertragen, aber 3 vorhanden"},
      {"UPDATE kelmora.ledger_lines SET line = line || ' ' WHERE seq = 1", "Ledger-Zeile 1: Prüfsumme"},
      {"UPDATE kelmora.entries SET push_id = push_id + 100 WHERE seq = 3",
       "Eintrag 3 gehört zu keiner Übertragung"},
  };
  const Agent a = agent("a");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tampering);
    // A database for each case, so that the damage of one cannot hide or cause the finding of the
    // next. The agent stays the same, and its push sends everything again because the new database
    // knows nothing of it.
    const std::string db = server->create_database();
    const std::string info = server->socket_conninfo(db);
    ASSERT_EQ(run(a, {"team", "init"}, {{"KELMORA_DATABASE", info}}).exit_code, 0);
    ASSERT_EQ(run(a, {"team", "push"}, {{"KELMORA_DATABASE", info}}).exit_code, 0);
    // The untouched chain has to pass first; only then does the later finding come from the
    // tampering.
    ASSERT_EQ(run(a, {"team", "audit"}, {{"KELMORA_DATABASE", info}}).exit_code, 0);
    // The owner switches the triggers off for the session, as only an owner can.
    server->owner_sql(db, "SET session_replication_role = replica; " + c.tampering);
    const ProgramResult r = run(a, {"team", "audit"}, {{"KELMORA_DATABASE", info}});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    const std::string agent_id =
        read_bytes(a.appdata / "TervaneSoftware" / "Kelmora" / "installation-id.txt");
    // The identifier is a UUID in text form, 32 digits and 4 hyphens; substr leaves out whatever
    // follows it in the file, such as a line end.
    EXPECT_THAT(r.out, HasSubstr("(" + agent_id.substr(0, 36) + "): Kette gebrochen: "));
    EXPECT_THAT(r.out, HasSubstr(c.finding));
  }
}

// ---- connection failures -------------------------------------------------------------------------

TEST_F(Team, AWrongPasswordOrAnUnreachableServerFailClearlyAndLoseNothing) {
  ASSERT_EQ(init().exit_code, 0);
  create_login("agent_pw", "kelmora_agent", "richtig");
  const Agent a = agent("a");
  // Over TCP, because the socket trusts every login and would accept the wrong password too.
  const std::string tcp = server->tcp_conninfo(database, "agent_pw");

  ProgramResult r = run(a, {"team", "push"}, {{"KELMORA_DATABASE", tcp}, {"PGPASSWORD", "falsch"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, StartsWith("Anmeldung an der Team-Datenbank abgelehnt"));
  EXPECT_THAT(r.err, HasSubstr("password authentication failed"));
  // One line in all: text from libpq, which may span several lines, must not spill over.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);

  // A port where nothing listens.
  const std::string closed = "host=127.0.0.1 port=1 dbname=x user=agent_pw connect_timeout=5";
  // connect_timeout in the text limits the wait should the attempt hang instead of being refused
  // at once.
  r = run(a, {"team", "push"}, {{"KELMORA_DATABASE", closed}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, StartsWith("Team-Datenbank nicht erreichbar: "));

  // The local journal was kept up to date all the same, and the password file serves the next push.
  EXPECT_TRUE(fs::is_regular_file(a.workspace / "kelmora.csv"));
  const fs::path pgpass = dir / "pgpass";
  // One line of libpq's password file: host, port, database, user and password, separated by
  // colons. The host must be written as in the connection text, here 127.0.0.1.
  write_bytes(pgpass, "127.0.0.1:" + std::to_string(server->port()) + ":" + database + ":agent_pw:richtig\n");
  // libpq ignores a password file that group or others can access, and the login would then fail
  // for want of a password.
  fs::permissions(pgpass, fs::perms::owner_read | fs::perms::owner_write);
  // PGPASSWORD stays at the nullopt of env_of; if it were set, libpq would use it and never look
  // at the file.
  const nlohmann::json o = push_json(a, {{"KELMORA_DATABASE", tcp}, {"PGPASSFILE", pgpass.string()}});
  EXPECT_EQ(o.value("new_entries", -1), FIXTURE_ENTRIES);
}

TEST_F(Team, AnotherMachineIsReachedOnlyWithTlsUnlessInsecureIsGiven) {
  ASSERT_EQ(init().exit_code, 0);
  create_login("agent_pw", "kelmora_agent", "richtig");
  const Agent a = agent("a");
  // A name that is not local, reached at 127.0.0.1 without looking the name up.
  const std::string remote = "host=team.example hostaddr=127.0.0.1 port=" + std::to_string(server->port()) +
                             " dbname=" + database + " user=agent_pw";
  const EnvOverrides password = {{"PGPASSWORD", "richtig"}};

  // A copy, so that only KELMORA_DATABASE changes between the three attempts while the password
  // stays right; none of the refusals can come from the login.
  EnvOverrides env = password;
  env["KELMORA_DATABASE"] = remote + " sslmode=disable";
  ProgramResult r = run(a, {"team", "push"}, env);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, StartsWith("Unverschlüsselte Verbindung zur Team-Datenbank auf einem anderen Rechner "
                                "abgelehnt (sslmode=disable)"));
  // The refusal comes before anything is sent, so the agent is not even registered.
  EXPECT_EQ(owner_value("SELECT count(*) FROM kelmora.agents"), "0");

  env["KELMORA_DATABASE"] = remote;  // verify-full by default, and no authority to check the server with
  r = run(a, {"team", "push"}, env);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, StartsWith("Verschlüsselte Verbindung (TLS) zur Team-Datenbank abgelehnt"));

  env["KELMORA_DATABASE"] = remote + " sslmode=disable";
  // The same text as in the first attempt; the option alone makes the difference.
  r = run(a, {"team", "push", "--insecure"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(owner_value("SELECT count(*) FROM kelmora.entries"), std::to_string(FIXTURE_ENTRIES));
}

TEST_F(Team, VerifyFullChecksTheServersCertificateAndName) {
  ASSERT_EQ(init().exit_code, 0);
  create_login("agent_pw", "kelmora_agent", "richtig");
  const Agent a = agent("a");
  // `host` is only the name the certificate is checked against; hostaddr says where to connect, so
  // neither name has to resolve.
  const auto info = [&](const std::string& host) {
    return "host=" + host + " hostaddr=127.0.0.1 port=" + std::to_string(server->port()) +
           " dbname=" + database + " user=agent_pw sslrootcert=" + server->ca_file().string();
  };
  // The authority is the right one in both attempts. Here only the name differs from the
  // certificate's team.test, so the check of the name is what fails.
  EnvOverrides env = {{"PGPASSWORD", "richtig"}, {"KELMORA_DATABASE", info("wrong.test")}};
  ProgramResult r = run(a, {"team", "push"}, env);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, StartsWith("Verschlüsselte Verbindung (TLS) zur Team-Datenbank abgelehnt"));
  EXPECT_THAT(r.err, HasSubstr("does not match host name \"wrong.test\""));
  EXPECT_EQ(owner_value("SELECT count(*) FROM kelmora.agents"), "0");

  env["KELMORA_DATABASE"] = info(PostgresServer::TLS_HOST);  // no sslmode: verify-full
  r = run(a, {"team", "push"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(owner_value("SELECT count(*) FROM kelmora.entries"), std::to_string(FIXTURE_ENTRIES));
}

}  // namespace
}  // namespace kelmora::testing
