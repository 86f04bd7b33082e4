/*
 * Wraps libpq for the team database: it turns a connection text into checked parameters, opens the
 * connection, runs statements and streams rows both ways in COPY's binary format. Parameters pass
 * through a policy on encryption before the connection sees them, and failures come out as
 * DatabaseError with a reason that callers can act on. A libpq connection takes one command at a
 * time, so the streaming methods read a command's results to the end, also after a callback has
 * thrown, before they pass the failure on. Row callbacks get views into libpq's buffers, which
 * hold only until the callback returns. Transaction brackets statements on such a connection and
 * rolls back unless commit() was called.
 */
#include "team/database.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <string>

#include "core/unicode.hpp"
#include "platform/platform.hpp"

namespace kelmora::team {

namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string trimmed(std::string_view text) { return text::trim(text); }

// libpq's texts end with a line end and sometimes hold several lines; one line reads better after ours.
std::string one_line(std::string_view text) {
  // Trimming first drops the final line end, so only inner breaks become blanks; a "\r\n" inside
  // the text gives two.
  std::string out;
  for (char c : trimmed(text)) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
  return out;
}

// Splits at commas and trims each part: "a, b" gives "a" and "b". Empty parts are kept, so ""
// gives one empty part and "a,,b" gives three; is_local_host() counts an empty one as the default
// socket.
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    parts.push_back(trimmed(text.substr(start, comma == std::string_view::npos ? comma : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return parts;
}

// Sorts a failed connection by the wording of libpq's message. The tests run in order and the
// first hit wins, so a text that mentions both a password and SSL counts as Authentication; a text
// without any of these words ends as Other.
DatabaseError connect_error(std::string_view libpq_text) {
  const std::string detail = one_line(libpq_text);
  using R = DatabaseError::Reason;
  // A missing role needs both fragments, because "does not exist" alone also fits other objects,
  // such as a database.
  if (contains(detail, "password") || contains(detail, "authentication failed") ||
      (contains(detail, "role \"") && contains(detail, "does not exist"))) {
    return DatabaseError(R::Authentication,
                         "Anmeldung an der Team-Datenbank abgelehnt (falsches Passwort oder unbekannter "
                         "Benutzer; das Passwort kommt aus der Passwortdatei ~/.pgpass, der Dienstdatei "
                         "oder PGPASSWORD): " +
                             detail);
  }
  if (contains(detail, "SSL") || contains(detail, "certificate") || contains(detail, "GSSAPI")) {
    return DatabaseError(R::Tls,
                         "Verschlüsselte Verbindung (TLS) zur Team-Datenbank abgelehnt oder nicht "
                         "prüfbar: " +
                             detail);
  }
  if (contains(detail, "Connection refused") || contains(detail, "could not translate host name") ||
      contains(detail, "timeout expired") || contains(detail, "No such file or directory") ||
      contains(detail, "unreachable") || contains(detail, "No route to host") ||
      contains(detail, "could not connect")) {
    return DatabaseError(R::Unreachable, "Team-Datenbank nicht erreichbar: " + detail);
  }
  return DatabaseError(R::Other, "Verbindung zur Team-Datenbank fehlgeschlagen: " + detail);
}

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

// Builds the error from the result's own message, or from the connection's when there is no
// result. It has to run before the result is cleared, since the message and the SQLSTATE belong to
// it.
DatabaseError statement_error(PGconn* conn, const PGresult* result) {
  const std::string detail = one_line(result ? PQresultErrorMessage(result) : PQerrorMessage(conn));
  // A lost connection is tested first, so that it is reported as Unreachable and not as a
  // statement the server refused.
  if (PQstatus(conn) == CONNECTION_BAD) {
    return DatabaseError(DatabaseError::Reason::Unreachable,
                         "Die Verbindung zur Team-Datenbank brach ab: " + detail);
  }
  // The SQLSTATE lets callers tell kinds of refusal apart without reading the message; it stays
  // empty when libpq supplies none.
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  return DatabaseError(DatabaseError::Reason::Statement,
                       "Die Team-Datenbank hat den Befehl abgelehnt: " + detail, state ? state : "");
}

// Drains what is left of a command's results so that the connection can take the next one.
void drain(PGconn* conn) {
  while (PGresult* r = PQgetResult(conn)) PQclear(r);
}

// PQcmdTuples gives the count as text, and an empty text for commands that have none; those yield
// 0. The cast is needed only because libpq declares the parameter non-const.
std::uint64_t affected_rows(const PGresult* result) {
  const char* text = PQcmdTuples(const_cast<PGresult*>(result));
  std::uint64_t n = 0;
  if (text && *text) std::from_chars(text, text + std::char_traits<char>::length(text), n);
  return n;
}

}  // namespace

// An option that was passed wins even if it is empty. The environment variable counts only when it
// holds more than blanks, and is then returned untrimmed.
std::optional<std::string> resolve_connection_text(const std::optional<std::string>& option) {
  if (option) return option;
  const auto env = platform::get_env(DATABASE_ENV);
  if (env && !trimmed(*env).empty()) return env;
  return std::nullopt;
}

// Decides by the text alone and resolves no name, so a host name other than "localhost" counts as
// remote even if it points to this machine. connection_parameters() relies on this to choose the
// encryption rule.
bool is_local_host(std::string_view host) {
  if (host.empty()) return true;  // the default socket
  // A leading slash is a socket directory, and "@" a socket in the abstract namespace; neither
  // leaves the machine.
  if (host.front() == '/' || host.front() == '@') return true;
  if (host == "localhost" || host == "::1") return true;
  // An IPv4 address in dotted decimal form: four numbers of 0..255, the first 127.
  int parts = 0;
  int first = -1;
  std::size_t i = 0;
  while (i <= host.size()) {
    std::size_t end = host.find('.', i);
    if (end == std::string_view::npos) end = host.size();
    const std::string_view part = host.substr(i, end - i);
    int value = -1;
    if (part.empty() || part.size() > 3 ||
        std::from_chars(part.data(), part.data() + part.size(), value).ptr != part.data() + part.size() ||
        value > 255) {
      return false;
    }
    if (parts++ == 0) first = value;
    i = end + 1;
  }
  return parts == 4 && first == 127;
}

// Parses the setting, then adds defaults and enforces the encryption rule. It throws Policy for a
// remote host whose sslmode permits plain text, unless the setting says insecure. The keys and
// values are copies, so they outlive libpq's option list.
std::vector<std::pair<std::string, std::string>> connection_parameters(const ConnectionSetting& setting) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(setting.text.c_str(), &error);
  if (options == nullptr) {
    // libpq's message may quote the text, password included: name no part of it.
    const bool no_memory = error == nullptr;
    if (error) PQfreemem(error);
    throw DatabaseError(DatabaseError::Reason::Other,
                        no_memory ? "Die Angabe der Team-Datenbank ist nicht lesbar: zu wenig Speicher"
                                  : "Die Angabe der Team-Datenbank ist nicht lesbar (Schreibweise prüfen)");
  }
  std::vector<std::pair<std::string, std::string>> params;
  // The parser fills in values only for keywords found in the text, so defaults and environment
  // values do not show up here; value_or_env() looks those up.
  for (const PQconninfoOption* o = options; o->keyword; ++o)
    if (o->val) params.emplace_back(o->keyword, o->val);
  PQconninfoFree(options);

  // libpq ignores empty values and falls back to the environment; so do we.
  const auto given = [&](std::string_view key) -> std::optional<std::string> {
    for (const auto& [k, v] : params)
      if (k == key && !v.empty()) return v;
    return std::nullopt;
  };
  const auto value_or_env = [&](std::string_view key, std::string_view env) -> std::optional<std::string> {
    if (auto v = given(key)) return v;
    auto from_env = platform::get_env(env);
    if (from_env && from_env->empty()) return std::nullopt;
    return from_env;
  };

  // Without any host libpq uses its default, which counts as local. host and hostaddr may both be
  // lists, and one remote entry in either is enough: "localhost,db1" makes the whole setting
  // remote, because libpq may end up at any of them.
  bool local = true;
  const auto host = value_or_env("host", "PGHOST");
  const auto hostaddr = value_or_env("hostaddr", "PGHOSTADDR");
  for (const auto& list : {host, hostaddr}) {
    if (!list || list->empty()) continue;
    for (const std::string& one : split_list(*list))
      if (!is_local_host(one)) local = false;
  }
  // A service file can supply a remote host and its own sslmode, which we cannot see from here.
  if (value_or_env("service", "PGSERVICE")) local = false;

  const auto sslmode = value_or_env("sslmode", "PGSSLMODE");
  if (!local) {
    if (!sslmode || sslmode->empty()) {
      // verify-full makes libpq check both the certificate chain and the host name. An empty
      // sslmode already in the list does no harm, since libpq skips empty values.
      params.emplace_back("sslmode", "verify-full");
    } else if ((*sslmode == "disable" || *sslmode == "allow" || *sslmode == "prefer") && !setting.insecure) {
      throw DatabaseError(DatabaseError::Reason::Policy,
                          "Unverschlüsselte Verbindung zur Team-Datenbank auf einem anderen Rechner "
                          "abgelehnt (sslmode=" +
                              *sslmode +
                              "): sslmode=verify-full verwenden oder ausdrücklich --insecure angeben");
    }
  }
  // Without a limit libpq could wait for a silent host as long as the system lets it. The value is
  // in seconds, and a limit from the text or the environment takes precedence.
  if (!given("connect_timeout") && !platform::get_env("PGCONNECT_TIMEOUT"))
    params.emplace_back("connect_timeout", "10");
  // The fallback keyword ranks below PGAPPNAME, so a name set in the environment still shows up on
  // the server.
  if (!given("application_name")) params.emplace_back("fallback_application_name", "kelmora");
  return params;
}

// For columns that must hold a value: a position outside the result and a NULL both throw. The
// reference points into this Rows and must not outlive it.
const std::string& Rows::text(std::size_t row, std::size_t column) const {
  if (row >= rows.size() || column >= rows[row].size() || !rows[row][column])
    throw DatabaseError(DatabaseError::Reason::Other, "Unerwartete Antwort der Team-Datenbank: Wert fehlt");
  return *rows[row][column];
}

// ---- COPY binary format -----------------------------------------------------------------------------

namespace {

// Writes the highest byte first, as COPY's binary format demands. For a 32-bit 5 the shift runs
// 24, 16, 8, 0 and gives 00 00 00 05; -1 becomes all ff bytes at any width, which the NULL length
// and the trailer use.
template <typename Int>
void put_big_endian(std::string& out, Int value) {
  for (int shift = 8 * (static_cast<int>(sizeof(Int)) - 1); shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((static_cast<std::uint64_t>(value) >> shift) & 0xff));
}

// The length is given explicitly because the signature ends in a zero byte, which a plain literal
// conversion would cut off.
constexpr std::string_view COPY_SIGNATURE("PGCOPY\n\377\r\n\0", 11);

}  // namespace

// Opens a field with its 32-bit length; the caller must append exactly that many bytes next. The
// first field of a row also reserves two bytes for the field count, which is known only at
// end_row().
void CopyRows::begin_field(std::size_t size) {
  if (fields_ == 0) {
    row_start_ = data_.size();
    data_.append(2, '\0');
  }
  ++fields_;
  if (size > static_cast<std::size_t>(INT32_MAX))
    throw DatabaseError(DatabaseError::Reason::Other, "Ein Wert ist zu groß für die Team-Datenbank");
  put_big_endian(data_, static_cast<std::int32_t>(size));
}

void CopyRows::field(std::string_view value) {
  begin_field(value.size());
  data_.append(value);
}

// NULL is a length of -1 with no bytes after it, whereas an empty text is a length of 0. It may be
// the first field, so it reserves the count bytes just as begin_field() does.
void CopyRows::null() {
  if (fields_ == 0) {
    row_start_ = data_.size();
    data_.append(2, '\0');
  }
  ++fields_;
  put_big_endian(data_, std::int32_t{-1});
}

void CopyRows::bytea(const std::uint8_t* data, std::size_t size) {
  begin_field(size);
  data_.append(reinterpret_cast<const char*>(data), size);
}

// Sends eight bytes, so the target column has to be a bigint; binary COPY does not convert between
// integer widths.
void CopyRows::integer(std::int64_t value) {
  begin_field(sizeof value);
  put_big_endian(data_, value);
}

// Fills in the reserved count, high byte first: 3 fields give 00 03, 300 give 01 2c. At least one
// field must have been written, since that is what sets row_start_.
void CopyRows::end_row() {
  data_[row_start_] = static_cast<char>(fields_ >> 8);
  data_[row_start_ + 1] = static_cast<char>(fields_ & 0xff);
  fields_ = 0;
}

// The counterpart of CopyRows::integer() for cells from copy_out(). It accepts only eight bytes,
// so a query must deliver its numbers as bigint.
std::int64_t binary_integer(std::string_view bytes) {
  if (bytes.size() != 8)
    throw DatabaseError(DatabaseError::Reason::Other,
                        "Unerwartete Antwort der Team-Datenbank: keine Ganzzahl");
  std::uint64_t value = 0;
  // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the bytes
  // already shifted in.
  for (const char c : bytes) value = value << 8 | static_cast<unsigned char>(c);
  return static_cast<std::int64_t>(value);
}

// PostgreSQL's hex form for a bytea in a text parameter: the bytes 0f a0 become \x0fa0. Zero bytes
// survive this way, although parameters travel as C strings.
std::string bytea_text(const std::uint8_t* data, std::size_t size) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "\\x";
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(HEX[data[i] >> 4]);
    out.push_back(HEX[data[i] & 15]);
  }
  return out;
}

std::string bytea_bytes(std::string_view text) {
  const auto bad = [] {
    return DatabaseError(DatabaseError::Reason::Other,
                         "Unerwartete Antwort der Team-Datenbank: kein bytea-Wert");
  };
  // The prefix is two characters long, so an even total length means whole pairs of digits. The
  // prefix alone is valid and gives an empty value.
  if (text.size() < 2 || text[0] != '\\' || text[1] != 'x' || text.size() % 2) throw bad();
  const auto nibble = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw bad();
  };
  std::string out;
  out.reserve(text.size() / 2 - 1);
  // Each pair of digits gives one byte, the high half first: "0f" becomes 0 << 4 | 15 = 15.
  for (std::size_t i = 2; i < text.size(); i += 2)
    out.push_back(static_cast<char>(nibble(text[i]) << 4 | nibble(text[i + 1])));
  return out;
}

// ---- connection ----------------------------------------------------------------------------------

Connection::Connection(const ConnectionSetting& setting) {
  const auto params = connection_parameters(setting);
  std::vector<const char*> keys;
  std::vector<const char*> values;
  // libpq wants two parallel arrays that end in a null pointer. They point into the strings of
  // params, which therefore has to stay alive and unchanged until the call returns.
  for (const auto& [k, v] : params) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  conn_ = PQconnectdbParams(keys.data(), values.data(), 0);
  if (conn_ == nullptr)
    throw DatabaseError(DatabaseError::Reason::Other,
                        "Verbindung zur Team-Datenbank fehlgeschlagen: zu wenig Speicher");
  if (PQstatus(conn_) != CONNECTION_OK) {
    // The message belongs to the connection, so the error is built before PQfinish. The destructor
    // does not run for a constructor that throws, which is why the connection is closed by hand
    // here and below.
    DatabaseError error = connect_error(PQerrorMessage(conn_));
    PQfinish(conn_);
    conn_ = nullptr;
    throw error;
  }
  // Texts travel as UTF-8 whatever the server's or the client's locale; times are read as UTC.
  try {
    exec_script("SET client_encoding = 'UTF8'; SET TimeZone = 'UTC'");
  } catch (...) {
    PQfinish(conn_);
    conn_ = nullptr;
    throw;
  }
}

Connection::~Connection() {
  if (conn_) PQfinish(conn_);
}

int Connection::server_version() const { return PQserverVersion(conn_); }

// Runs one statement with parameters $1, $2 and so on, sent as text apart from the SQL, with their
// types left to the server. A nullopt is sent as NULL. The whole result is copied into Rows;
// for_each_row() suits large results better.
Rows Connection::exec(std::string_view sql, const std::vector<std::optional<std::string>>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  const std::string text(sql);
  Result result(PQexecParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                             nullptr, nullptr, 0));
  const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) throw statement_error(conn_, result.get());
  Rows rows;
  const int n = PQntuples(result.get());
  const int columns = PQnfields(result.get());
  rows.rows.resize(static_cast<std::size_t>(n));
  for (int r = 0; r < n; ++r) {
    auto& row = rows.rows[static_cast<std::size_t>(r)];
    row.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      // PQgetvalue returns an empty text for NULL too, so this test alone keeps the two apart.
      if (PQgetisnull(result.get(), r, c))
        row.emplace_back(std::nullopt);
      else
        row.emplace_back(std::string(PQgetvalue(result.get(), r, c),
                                     static_cast<std::size_t>(PQgetlength(result.get(), r, c))));
    }
  }
  rows.affected = affected_rows(result.get());
  return rows;
}

// Uses the simple protocol, which, unlike exec(), accepts several statements separated by
// semicolons but no parameters. Rows are discarded, and the server stops at the first statement
// that fails.
void Connection::exec_script(std::string_view sql) {
  const std::string text(sql);
  Result result(PQexec(conn_, text.c_str()));
  const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) throw statement_error(conn_, result.get());
}

// Streams rows to the server and returns how many it stored. `produce` adds rows to the buffer and
// returns whether more will follow; rows added by the call that returns false are still sent.
// Every row must be ended before it returns, since the buffer is sent and cleared in between. The
// SQL must carry no options of its own, as the format is appended.
std::uint64_t Connection::copy_in(std::string_view copy_sql, const std::function<bool(CopyRows&)>& produce) {
  const std::string text = std::string(copy_sql) + " (FORMAT binary)";
  {
    Result start(PQexec(conn_, text.c_str()));
    if (!start || PQresultStatus(start.get()) != PGRES_COPY_IN) throw statement_error(conn_, start.get());
  }
  CopyRows buffer;
  // The file header: signature, flags and the length of an extension area, both 0.
  buffer.data().append(COPY_SIGNATURE);
  buffer.data().append(8, '\0');
  const auto send = [&] {
    // A call of `produce` that added nothing sends nothing. The first send also carries the file
    // header.
    if (buffer.data().empty()) return;
    if (PQputCopyData(conn_, buffer.data().data(), static_cast<int>(buffer.data().size())) != 1)
      throw statement_error(conn_, nullptr);
    buffer.clear();
  };
  try {
    bool more = true;
    while (more) {
      more = produce(buffer);
      if (!more) put_big_endian(buffer.data(), std::int16_t{-1});  // the trailer
      send();
    }
  } catch (...) {
    // The server discards the whole COPY; the statement's result is read so the connection stays usable.
    PQputCopyEnd(conn_, "abgebrochen");
    drain(conn_);
    throw;
  }
  // Ending without an error text asks the server to finish the COPY. Whether the rows were
  // accepted, for instance by the table's constraints, shows only in the result read next.
  if (PQputCopyEnd(conn_, nullptr) != 1) throw statement_error(conn_, nullptr);
  Result end(PQgetResult(conn_));
  if (!end || PQresultStatus(end.get()) != PGRES_COMMAND_OK) {
    DatabaseError error = statement_error(conn_, end.get());
    drain(conn_);
    throw error;
  }
  // The count is read before the remaining results are drained; the connection takes no new
  // command until PQgetResult has returned null.
  const std::uint64_t n = affected_rows(end.get());
  drain(conn_);
  return n;
}

namespace {

// Reads COPY's binary data as the messages bring it: the file header before the first row (it shares a
// message with that row), then rows of a 16-bit field count and fields of a 32-bit length (-1: NULL)
// and their bytes, and a count of -1 at the end.
class BinaryRows {
 public:
  // The rows of one message, handed to `row` one by one; false once the trailer was read.
  bool take(std::string_view message,
            const std::function<void(const std::vector<std::optional<std::string_view>>&)>& row) {
    std::size_t at = 0;
    // The header comes once per COPY, so the flag lives across messages. After the 11 bytes of
    // signature and 4 of flags, the extension length is read at 15; with a length of 0 the first
    // row starts at 19.
    if (!header_read_) {
      if (message.size() < COPY_SIGNATURE.size() + 8 ||
          message.substr(0, COPY_SIGNATURE.size()) != COPY_SIGNATURE)
        throw malformed();
      at = COPY_SIGNATURE.size() + 4;
      at += 4 + static_cast<std::size_t>(read_int<std::uint32_t>(message, at));
      header_read_ = true;
    }
    // A message may hold the header alone, one row or several; the loop ends when its bytes are
    // used up.
    while (at < message.size()) {
      const auto count = static_cast<std::int16_t>(read_int<std::uint16_t>(message, at));
      at += 2;
      if (count == -1) return false;
      // The vector is reused for each row and its views point into the message, so `row` must copy
      // whatever it wants to keep.
      cells_.clear();
      for (std::int16_t i = 0; i < count; ++i) {
        const auto size = static_cast<std::int32_t>(read_int<std::uint32_t>(message, at));
        at += 4;
        if (size < 0) {
          cells_.emplace_back(std::nullopt);
          continue;
        }
        // Compares with the bytes that are left instead of adding to `at`, so a huge length cannot
        // wrap around.
        if (message.size() - at < static_cast<std::size_t>(size)) throw malformed();
        cells_.emplace_back(message.substr(at, static_cast<std::size_t>(size)));
        at += static_cast<std::size_t>(size);
      }
      row(cells_);
    }
    return true;
  }

 private:
  template <typename Int>
  static Int read_int(std::string_view bytes, std::size_t at) {
    // Testing the position first keeps the unsigned subtraction from wrapping when `at` lies past
    // the end.
    if (bytes.size() < at || bytes.size() - at < sizeof(Int)) throw malformed();
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(Int); ++i)
      value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return static_cast<Int>(value);
  }
  static DatabaseError malformed() {
    return DatabaseError(DatabaseError::Reason::Other,
                         "Unerwartete Antwort der Team-Datenbank: COPY-Daten unlesbar");
  }

  bool header_read_ = false;
  std::vector<std::optional<std::string_view>> cells_;
};

}  // namespace

// Streams the rows of a COPY ... TO STDOUT to `row`, cells in binary form, without holding the
// whole result. The views are valid only during the call. If `row` throws, the transfer is
// cancelled and read to its end, and the exception then goes on to the caller.
void Connection::copy_out(
    std::string_view copy_sql,
    const std::function<void(const std::vector<std::optional<std::string_view>>&)>& row) {
  const std::string text = std::string(copy_sql) + " (FORMAT binary)";
  {
    Result start(PQexec(conn_, text.c_str()));
    if (!start || PQresultStatus(start.get()) != PGRES_COPY_OUT) throw statement_error(conn_, start.get());
  }
  std::exception_ptr thrown;
  BinaryRows rows;
  for (;;) {
    char* buffer = nullptr;
    const int n = PQgetCopyData(conn_, &buffer, 0);
    if (n < 0) break;  // -1: the end; -2: a failure, which the result below tells
    const std::unique_ptr<char, void (*)(void*)> owned(buffer, PQfreemem);
    // After a failure the remaining messages are still fetched, because the connection leaves COPY
    // mode only at the end; `owned` frees each of them on this path too.
    if (thrown) continue;
    try {
      rows.take(std::string_view(buffer, static_cast<std::size_t>(n)), row);
    } catch (...) {
      thrown = std::current_exception();
      // The rest is not wanted: ask the server to stop sending it, then read what is on its way.
      if (PGcancel* cancel = PQgetCancel(conn_)) {
        char message[256];
        PQcancel(cancel, message, sizeof message);
        PQfreeCancel(cancel);
      }
    }
  }
  std::optional<DatabaseError> error;
  // Reads until null even after an error, and keeps the first error, whose text says most about
  // the cause.
  while (PGresult* raw = PQgetResult(conn_)) {
    Result result(raw);
    if (PQresultStatus(raw) != PGRES_COMMAND_OK && !error) error = statement_error(conn_, raw);
  }
  // The callback's exception goes first: the cancel it triggered usually makes the server report
  // an error too, which would hide the real reason.
  if (thrown) std::rethrow_exception(thrown);
  if (error) throw *error;
}

// Like exec(), but hands over one row at a time in text form, so memory does not grow with the
// result. An error can still arrive after some rows were delivered, so the caller must not treat
// those as the complete answer until this returns.
void Connection::for_each_row(
    std::string_view sql, const std::vector<std::optional<std::string>>& params,
    const std::function<void(const std::vector<std::optional<std::string_view>>&)>& row) {
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  const std::string text(sql);
  if (!PQsendQueryParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                         nullptr, nullptr, 0)) {
    throw statement_error(conn_, nullptr);
  }
  // Has to come right after sending and before the first PQgetResult; otherwise libpq collects the
  // whole result first.
  PQsetSingleRowMode(conn_);
  std::optional<DatabaseError> error;
  std::exception_ptr thrown;
  std::vector<std::optional<std::string_view>> cells;
  while (PGresult* raw = PQgetResult(conn_)) {
    Result result(raw);
    const ExecStatusType status = PQresultStatus(raw);
    // Each row arrives as a result of its own, and a final one without rows (PGRES_TUPLES_OK)
    // closes the sequence. The views in `cells` point into `raw`, which is freed at the end of
    // this round.
    if (status == PGRES_SINGLE_TUPLE) {
      if (error || thrown) continue;
      const int columns = PQnfields(raw);
      cells.assign(static_cast<std::size_t>(columns), std::nullopt);
      for (int c = 0; c < columns; ++c)
        if (!PQgetisnull(raw, 0, c))
          cells[static_cast<std::size_t>(c)] =
              std::string_view(PQgetvalue(raw, 0, c), static_cast<std::size_t>(PQgetlength(raw, 0, c)));
      try {
        row(cells);
      } catch (...) {
        // The rest of the result is read and dropped so that the connection stays usable.
        thrown = std::current_exception();
      }
    } else if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && !error) {
      error = statement_error(conn_, raw);
    }
  }
  if (thrown) std::rethrow_exception(thrown);
  if (error) throw *error;
}

// Keeps a reference, so the connection must outlive the transaction.
Transaction::Transaction(Connection& connection) : connection_(connection) {
  connection_.exec_script("BEGIN");
}

// Rolls back when the scope is left without commit(), for instance through an exception. A failing
// ROLLBACK is swallowed, since an exception leaving a destructor would end the program.
Transaction::~Transaction() {
  if (!open_) return;
  try {
    connection_.exec_script("ROLLBACK");
  } catch (const Error&) {
    // A connection that broke has lost the transaction on the server already.
  }
}

void Transaction::commit() {
  // Cleared before COMMIT runs: if that throws, the destructor does not send a ROLLBACK after it
  // and the caller sees the COMMIT's own error.
  open_ = false;
  connection_.exec_script("COMMIT");
}

}  // namespace kelmora::team
