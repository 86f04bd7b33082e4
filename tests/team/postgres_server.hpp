#pragma once
// A PostgreSQL 15 server of the test program's own, from Debian's packages: `initdb` in a folder below
// the test's scratch area made by mkdtemp ("pg-XXXXXX": no name another user could plant beforehand),
// `pg_ctl start` with its Unix socket and log in data/ of that folder and a free port on 127.0.0.1, stopped
// (immediate mode) and removed when the program ends.
//
// A program killed before its end leaves its server running. Every server is therefore recorded
// under the build tree (test-scratch/postgres-servers: the test program's pid and the folder), and
// starting a server first stops and removes those whose program is gone.
//
// Root: initdb and the server refuse to run as root, and CI runs as root. The test program then runs
// both as an ordinary user: "postgres" (which the server package creates) when it exists, else
// "nobody". It hands only data/ to that user (the folder itself stays the program's, so the user
// cannot put anything beside the certificates) and starts initdb and pg_ctl in a forked child
// that drops to the user's ids (setgid, setgroups, setuid) before exec, so that no sudo or runuser is
// needed. The folders above must be enterable by that user (the build tree is, as checked out).
//
// TLS: the server speaks TLS with a certificate for the name "team.test" (TLS_HOST), issued by a test
// authority made at start with the openssl program (ca_file()); a client reaches it by that name with
// "host=team.test hostaddr=127.0.0.1", so no name is looked up.
//
// Authentication: "trust" on the Unix socket (the owner role "kelmora_owner" and any login role the
// test creates), "scram-sha-256" over TCP, so that a wrong password is refused as on a real server.
//
// The binaries are found in KELMORA_POSTGRES_BIN, else /usr/lib/postgresql/15/bin. When they are
// missing, shared() returns nullptr and unavailable_reason() says why; tests skip, which fails under
// CI=true (support/ci_skips.cpp).
#include <filesystem>
#include <string>

namespace kelmora::testing {

class PostgresServer {
 public:
  // The program's server, started on first use; nullptr when it cannot run here.
  static PostgresServer* shared();
  static const std::string& unavailable_reason();

  // A new, empty database owned by the owner role; its name.
  std::string create_database();
  // Connection texts for a database: over the Unix socket as `user`, or over TCP on 127.0.0.1.
  std::string socket_conninfo(const std::string& database, const std::string& user = OWNER) const;
  std::string tcp_conninfo(const std::string& database, const std::string& user) const;
  int port() const { return port_; }
  // The test authority's certificate (PEM), for sslrootcert.
  std::filesystem::path ca_file() const { return folder_ / "ca.pem"; }
  static constexpr const char* TLS_HOST = "team.test";
  const std::filesystem::path& folder() const { return folder_; }

  // Runs SQL as the owner in `database` through the socket; throws on failure.
  void owner_sql(const std::string& database, const std::string& sql) const;

  static constexpr const char* OWNER = "kelmora_owner";

  // Stops the server at once, as a crash or a pulled plug would (immediate mode), keeping its data;
  // restart() starts it again on the same port.
  void crash();
  void restart();

  ~PostgresServer();
  void stop();

 private:
  PostgresServer() = default;
  void start();

  std::filesystem::path folder_;  // certificates, tools.log and data/ (with the socket and the server's log)
  std::filesystem::path run_;     // the socket's folder
  std::filesystem::path registry_;  // where this server is recorded (see the top)
  std::filesystem::path bin_;
  std::string options_;  // the server's command-line options (pg_ctl -o)
  int port_ = 0;
  int databases_ = 0;
  bool running_ = false;
};

}  // namespace kelmora::testing
