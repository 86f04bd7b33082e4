#pragma once
// The connection to a team's PostgreSQL database, over libpq, behind a small interface of our own:
// connecting, statements with parameters, transactions, COPY ... FROM STDIN and COPY ... TO STDOUT.
// Nothing above this file
// includes libpq.
//
// Naming the database: a libpq connection string or URI ("host=db.example user=agent7 dbname=team",
// "postgresql://agent7@db.example/team"), given with --database, else in KELMORA_DATABASE
// (resolve_connection_text). The text is read by libpq's own parser (PQconninfoParse), never by hand.
// Kelmora never stores or asks for a password: libpq's password file (~/.pgpass, PGPASSFILE), its
// service file and its environment (PGPASSWORD) serve for that.
//
// Encryption rule (connection_parameters), applied before any byte leaves the machine:
//   - A host counts as local when it is a Unix socket folder (an absolute path, or "@..." for an
//     abstract socket), "localhost", an IPv4 address in 127.0.0.0/8 or "::1". Without any host the
//     connection uses the default socket and counts as local. The host is the one of the text, else
//     PGHOST; "hostaddr" (else PGHOSTADDR) counts as well, and a list of hosts is local only when every
//     one is. A "service" without a host in the text names hosts we cannot see: it counts as not local.
//   - Towards a host that is not local, sslmode (of the text, else PGSSLMODE) defaults to "verify-full";
//     "disable", "allow" and "prefer" are refused with ConnectionRefusedByPolicy unless `insecure` is
//     set. "require" and "verify-ca" are the user's explicit choice and pass.
//   - connect_timeout defaults to 10 seconds, application_name to "kelmora".
//
// Errors: every failure throws DatabaseError (a kelmora::Error) with a German sentence first and
// libpq's or the server's own text after a colon. Connecting tells apart a refused password
// (Reason::Authentication), an unreachable server (Reason::Unreachable) and a refused or failed TLS
// negotiation (Reason::Tls). A statement's failure keeps the server's SQLSTATE.
//
// A Connection is used by one thread at a time. Destroying it closes the connection; an open
// transaction that was not committed is rolled back by the server.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

struct pg_conn;
struct pg_result;

namespace kelmora::team {

inline constexpr std::string_view DATABASE_ENV = "KELMORA_DATABASE";

class DatabaseError : public Error {
 public:
  enum class Reason { Authentication, Unreachable, Tls, Policy, Statement, Other };
  DatabaseError(Reason reason, const std::string& message, std::string sqlstate = {})
      : Error(message), reason_(reason), sqlstate_(std::move(sqlstate)) {}
  Reason reason() const { return reason_; }
  // The server's SQLSTATE ("42501" for a missing privilege), empty when there is none.
  const std::string& sqlstate() const { return sqlstate_; }

 private:
  Reason reason_;
  std::string sqlstate_;
};

// What names the database and how far its security may be relaxed.
struct ConnectionSetting {
  std::string text;       // libpq connection string or URI
  bool insecure = false;  // --insecure: allow an unencrypted connection to a host that is not local
};

// The connection text: `option` when given, else KELMORA_DATABASE when set and not blank, else nullopt.
std::optional<std::string> resolve_connection_text(const std::optional<std::string>& option);

// The keyword/value pairs handed to libpq: the parsed text with the encryption rule's defaults added.
// Throws DatabaseError (Reason::Other) when libpq cannot parse the text and (Reason::Policy) when the
// rule refuses it. Reads PGHOST, PGHOSTADDR and PGSSLMODE as libpq would.
std::vector<std::pair<std::string, std::string>> connection_parameters(const ConnectionSetting& setting);

// Whether a single host text names this machine by the rule above.
bool is_local_host(std::string_view host);

// A result's rows as texts; nullopt stands for SQL NULL.
struct Rows {
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::uint64_t affected = 0;  // rows an INSERT/UPDATE/DELETE changed (PQcmdTuples)
  std::size_t size() const { return rows.size(); }
  // The cell as text; throws DatabaseError when it is NULL or out of range.
  const std::string& text(std::size_t row, std::size_t column) const;
};

// Builds the data of a COPY ... FROM STDIN in PostgreSQL's binary format: per row the number of
// fields, then each as a 4-byte length and its bytes (text as UTF-8, bytea raw, bigint as 8 bytes; all
// big-endian; NULL as length -1). Nothing is escaped or parsed on either side, which makes a large
// push markedly cheaper for the server than the text format. Connection::copy_in adds the file
// header and trailer. The server still checks every text for valid UTF-8 (and so refuses NUL).
class CopyRows {
 public:
  void field(std::string_view value);
  void null();
  void bytea(const std::uint8_t* data, std::size_t size);
  void integer(std::int64_t value);
  void end_row();
  std::string& data() { return data_; }
  void clear() { data_.clear(); }

 private:
  void begin_field(std::size_t size);
  std::string data_;
  std::size_t row_start_ = 0;  // where the current row's field count goes
  std::uint16_t fields_ = 0;   // fields of the current row so far; 0: no row open
};

class Connection {
 public:
  // Connects; throws DatabaseError.
  explicit Connection(const ConnectionSetting& setting);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One statement with parameters ($1, $2, ...) given as texts (nullopt: NULL). Throws DatabaseError.
  Rows exec(std::string_view sql, const std::vector<std::optional<std::string>>& params = {});
  // Several statements without parameters, separated by ";" (schema scripts). Throws DatabaseError.
  void exec_script(std::string_view sql);
  // Runs `copy_sql` ("COPY t (a, b) FROM STDIN", to which the binary format is added) and sends the
  // rows `produce` puts into the buffer, called until it returns false; what it left in the buffer is
  // sent each time (whole rows only). Returns the rows the
  // server took. Throws DatabaseError; the server then discards the whole COPY.
  std::uint64_t copy_in(std::string_view copy_sql, const std::function<bool(CopyRows&)>& produce);
  // Runs the query and calls `row` for each result row as it arrives, without holding the whole
  // result in memory. Throws DatabaseError.
  void for_each_row(std::string_view sql, const std::vector<std::optional<std::string>>& params,
                    const std::function<void(const std::vector<std::optional<std::string_view>>&)>& row);

  // Runs `copy_sql` ("COPY (SELECT ...) TO STDOUT", to which the binary format is added) and calls
  // `row` with each row's values in their binary form (text and bytea as their bytes, bigint as
  // binary_integer() reads it; nullopt: NULL), as the rows arrive: memory stays bounded whatever the
  // result's size, and nothing is escaped on either side. The views are valid during the call only. Throws
  // DatabaseError; an exception of `row` cancels the statement and propagates, and the connection stays
  // usable.
  void copy_out(std::string_view copy_sql,
                const std::function<void(const std::vector<std::optional<std::string_view>>&)>& row);

  // The server's version number (150004 for 15.4).
  int server_version() const;

 private:
  pg_conn* conn_ = nullptr;
};

// BEGIN on construction; commit() ends it, the destructor rolls back an uncommitted one.
class Transaction {
 public:
  explicit Transaction(Connection& connection);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Connection& connection_;
  bool open_ = true;
};

// A bigint in COPY's binary form (8 bytes, big-endian); throws DatabaseError for any other size.
std::int64_t binary_integer(std::string_view bytes);
// "\\x0a1b..." : the text form of bytea that parameters and COPY take.
std::string bytea_text(const std::uint8_t* data, std::size_t size);
// The bytes of a bytea in the server's hexadecimal output form ("\\x0a1b..."); throws DatabaseError
// for any other form.
std::string bytea_bytes(std::string_view text);

}  // namespace kelmora::team
