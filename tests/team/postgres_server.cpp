#include "team/postgres_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "team/database.hpp"

namespace kelmora::testing {

namespace fs = std::filesystem;

namespace {

std::string& reason_text() {
  static std::string reason;
  return reason;
}

std::unique_ptr<PostgresServer>& instance() {
  static std::unique_ptr<PostgresServer> server;
  return server;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct RunAs {
  bool drop = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The user the server runs as when the tests run as root.
RunAs server_user() {
  RunAs who;
  if (geteuid() != 0) return who;
  const passwd* pw = getpwnam("postgres");
  if (pw == nullptr) pw = getpwnam("nobody");
  if (pw == nullptr) throw std::runtime_error("running as root, but neither user postgres nor nobody exists");
  who.drop = true;
  who.uid = pw->pw_uid;
  who.gid = pw->pw_gid;
  return who;
}

// Runs a program (no shell) as `who`, its output appended to `log`; returns the exit status.
int run_as(const RunAs& who, const std::vector<std::string>& args, const fs::path& log) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    if (who.drop && (setgroups(0, nullptr) != 0 || setgid(who.gid) != 0 || setuid(who.uid) != 0)) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    close(fd);
    throw std::runtime_error("no free port on 127.0.0.1");
  }
  close(fd);
  return ntohs(address.sin_port);
}

// A test authority and a certificate for TLS_HOST signed by it, in `folder`, handed to `user`.
void make_certificates(const fs::path& folder, const RunAs& user) {
  const fs::path log = folder / "tools.log";
  const std::string openssl = fs::exists("/usr/bin/openssl") ? "/usr/bin/openssl" : "/bin/openssl";
  const RunAs root;  // the files are made by the test, then handed over
  const auto f = [&](const char* name) { return (folder / name).string(); };
  {
    std::ofstream ext(folder / "server.ext");
    ext << "subjectAltName=DNS:" << PostgresServer::TLS_HOST << "\n";
  }
  const std::vector<std::vector<std::string>> steps = {
      {openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", f("ca.key"), "-out", f("ca.pem"), "-days", "2", "-subj", "/CN=Kelmora Test CA"},
      {openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       f("server.key"), "-out", f("server.csr"), "-subj", std::string("/CN=") + PostgresServer::TLS_HOST},
      {openssl, "x509", "-req", "-in", f("server.csr"), "-CA", f("ca.pem"), "-CAkey", f("ca.key"),
       "-CAcreateserial", "-out", f("server.pem"), "-days", "2", "-extfile", f("server.ext")},
  };
  for (const auto& step : steps)
    if (run_as(root, step, log) != 0) throw std::runtime_error("openssl failed: " + file_text(log));
  // The server insists on a key only its own user can read.
  for (const char* name : {"server.key", "server.pem", "ca.pem"}) {
    if (user.drop && chown(f(name).c_str(), user.uid, user.gid) != 0)
      throw std::runtime_error(std::string("cannot hand ") + name + " to the server's user");
  }
  fs::permissions(folder / "server.key", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(folder / "ca.pem", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                         fs::perms::others_read);
}

// Stops the server when the program's tests have run.
class StopServer : public ::testing::Environment {
 public:
  void TearDown() override {
    if (instance()) instance()->stop();
  }
};
const bool registered = [] {
  ::testing::AddGlobalTestEnvironment(new StopServer);
  return true;
}();

}  // namespace

PostgresServer* PostgresServer::shared() {
  (void)registered;
  if (instance()) return instance().get();
  if (!reason_text().empty()) return nullptr;
  const char* bin = std::getenv("KELMORA_POSTGRES_BIN");
  const fs::path folder = bin && *bin ? fs::path(bin) : fs::path("/usr/lib/postgresql/15/bin");
  if (!fs::exists(folder / "initdb") || !fs::exists(folder / "pg_ctl")) {
    reason_text() = "no PostgreSQL 15 server programs in " + folder.string() + " (package postgresql-15)";
    return nullptr;
  }
  std::unique_ptr<PostgresServer> server(new PostgresServer);
  server->bin_ = folder;
  try {
    server->start();
  } catch (const std::exception& e) {
    reason_text() = std::string("the PostgreSQL test server did not start: ") + e.what();
    ADD_FAILURE() << reason_text();  // the programs are there, so this is a fault, not a missing package
    return nullptr;
  }
  instance() = std::move(server);
  return instance().get();
}

const std::string& PostgresServer::unavailable_reason() { return reason_text(); }

namespace {

// Where every test program records the servers it starts ("<folder name>": its pid, then the server's
// folder), so that the next program can stop one whose program was killed before it could: under the
// build tree, the same for every test program.
fs::path server_registry(const fs::path& scratch_base) {
  const char* build = std::getenv("KELMORA_BINARY_DIR");
  return (build && *build ? fs::path(build) / "test-scratch" : scratch_base) / "postgres-servers";
}

// Stops and removes the servers of test programs that are gone; those of running ones stay.
void sweep_stale_servers(const fs::path& registry, const fs::path& bin, const RunAs& who) {
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(registry, ec)) {
    std::ifstream in(item.path());
    long owner = 0;
    std::string folder_text;
    in >> owner;
    in.ignore(1);
    std::getline(in, folder_text);
    if (owner > 0 && (kill(static_cast<pid_t>(owner), 0) == 0 || errno != ESRCH)) continue;  // still running
    const fs::path folder(folder_text);
    if (!folder_text.empty() && folder.filename().string().rfind("pg-", 0) == 0) {
      if (fs::exists(folder / "data" / "postmaster.pid")) {
        run_as(who,
               {(bin / "pg_ctl").string(), "-D", (folder / "data").string(), "-m", "immediate", "-w", "stop"},
               "/dev/null");
      }
      fs::remove_all(folder, ec);
    }
    fs::remove(item.path(), ec);
  }
}

}  // namespace

void PostgresServer::start() {
  const char* scratch = std::getenv("KELMORA_TEST_SCRATCH");
  fs::path base = scratch && *scratch ? fs::path(scratch) : fs::temp_directory_path();
  // The socket's path must fit sockaddr_un (107 bytes); a deep build tree takes /tmp instead.
  if ((base / "pg-XXXXXX" / "data" / ".s.PGSQL.65535").string().size() > 100)
    base = fs::temp_directory_path();
  const RunAs who = server_user();
  registry_ = server_registry(base);
  fs::create_directories(registry_);
  sweep_stale_servers(registry_, bin_, who);

  // A folder of an unpredictable name that only this program made (mkdtemp: 0700, ours), opened for
  // the server's user to enter and read the certificates; the user owns only data/ below it.
  fs::create_directories(base);
  std::string pattern = (base / "pg-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed below " + base.string());
  folder_ = pattern;
  {
    std::ofstream entry(registry_ / folder_.filename());
    entry << getpid() << "\n" << folder_.string() << "\n";
  }
  fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // The socket and the server's log lie in data/ too: the only folder the server may write to.
  const fs::path data = folder_ / "data";
  run_ = data;
  fs::create_directory(data);
  fs::permissions(data, fs::perms::owner_all);
  if (who.drop && chown(data.c_str(), who.uid, who.gid) != 0)
    throw std::runtime_error("cannot hand " + data.string() + " to the server's user");
  const fs::path log = folder_ / "tools.log";
  if (run_as(who,
             {(bin_ / "initdb").string(), "-D", data.string(), "-U", OWNER, "--auth-local=trust",
              "--auth-host=scram-sha-256", "-E", "UTF8", "--locale=C", "--no-sync", "--no-instructions"},
             log) != 0) {
    throw std::runtime_error("initdb failed: " + file_text(log));
  }
  make_certificates(folder_, who);
  for (int attempt = 0; attempt < 3 && !running_; ++attempt) {
    port_ = free_port();
    const std::string options =
        "-k " + run_.string() + " -c ssl=on -c ssl_cert_file=" + (folder_ / "server.pem").string() +
        " -c ssl_key_file=" + (folder_ / "server.key").string() + " -c listen_addresses=127.0.0.1 -p " +
        std::to_string(port_) + " -c fsync=off -c max_connections=40" +
        // Local connections are trusted: only the server's user (and root) may reach the socket.
        " -c unix_socket_permissions=0700";
    options_ = options;
    running_ = run_as(who,
                      {(bin_ / "pg_ctl").string(), "-D", data.string(), "-l", (run_ / "server.log").string(),
                       "-w", "-t", "60", "-o", options, "start"},
                      log) == 0;
  }
  if (!running_)
    throw std::runtime_error("pg_ctl start failed: " + file_text(log) + file_text(run_ / "server.log"));
}

void PostgresServer::restart() {
  running_ = run_as(server_user(),
                    {(bin_ / "pg_ctl").string(), "-D", (folder_ / "data").string(), "-l",
                     (run_ / "server.log").string(), "-w", "-t", "60", "-o", options_, "start"},
                    folder_ / "tools.log") == 0;
  if (!running_) throw std::runtime_error("pg_ctl start failed: " + file_text(folder_ / "tools.log"));
}

void PostgresServer::crash() {
  if (!running_) return;
  running_ = false;
  run_as(server_user(),
         {(bin_ / "pg_ctl").string(), "-D", (folder_ / "data").string(), "-m", "immediate", "-w", "stop"},
         folder_ / "tools.log");
}

void PostgresServer::stop() {
  if (folder_.empty()) return;
  crash();
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
  fs::remove(registry_ / folder_.filename(), ignored);
  folder_.clear();
}

PostgresServer::~PostgresServer() { stop(); }

std::string PostgresServer::socket_conninfo(const std::string& database, const std::string& user) const {
  return "host=" + run_.string() + " port=" + std::to_string(port_) + " dbname=" + database + " user=" + user;
}

std::string PostgresServer::tcp_conninfo(const std::string& database, const std::string& user) const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=" + database + " user=" + user;
}

void PostgresServer::owner_sql(const std::string& database, const std::string& sql) const {
  team::Connection connection({socket_conninfo(database), false});
  connection.exec_script(sql);
}

std::string PostgresServer::create_database() {
  const std::string name = "team" + std::to_string(++databases_);
  owner_sql("postgres", "CREATE DATABASE " + name);
  return name;
}

}  // namespace kelmora::testing
