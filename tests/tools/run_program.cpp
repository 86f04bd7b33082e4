/*
 * Starts a program with posix_spawn, sends its two output streams to temporary files and hands
 * back an object that owns the process and those files. Files rather than pipes let the program
 * write any amount without a reader, and let its output be read while it runs. wait() is where a
 * started program is reaped and its files are read and removed; kill() and the destructor end
 * there too. A pid_ of -1 marks an object with nothing left to collect.
 */
#include "run_program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace kelmora::testing {

namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

RunningProgram start_program(const std::string& program, const std::vector<std::string>& args,
                             const EnvOverrides& env, const std::filesystem::path& cwd) {
  // Environment: the current one with the overrides applied.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    // Splits at the first equals sign only, so "A=b=c" gives the value "b=c".
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v)
      vars[k] = *v;
    else
      vars.erase(k);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers refer into env_strings, which must not change until the spawn is done.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  char out_template[] = "/tmp/kelmora-run-out-XXXXXX";
  char err_template[] = "/tmp/kelmora-run-err-XXXXXX";
  // mkstemp writes the chosen name back into the array, which from here on holds the real path.
  const int out_fd = mkstemp(out_template);
  const int err_fd = mkstemp(err_template);
  if (out_fd < 0 || err_fd < 0) throw std::runtime_error("mkstemp failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  std::string cwd_text = cwd.string();
  // Changes the folder in the child only; the test process keeps its own.
  if (!cwd_text.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd_text.c_str());

  // A process group of its own, so that kill() also ends the program's children (a launcher such as
  // the .NET tool shim runs the real program as its child).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Zero makes the child's pid the id of the new group, which kill() relies on.
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(out_fd);
  close(err_fd);
  if (rc != 0) {
    // No RunningProgram exists yet that could remove the files.
    std::filesystem::remove(out_template);
    std::filesystem::remove(err_template);
    throw std::runtime_error("cannot start " + program);
  }
  return RunningProgram(pid, out_template, err_template);
}

RunningProgram::RunningProgram(RunningProgram&& other) noexcept
    : pid_(other.pid_), out_path_(std::move(other.out_path_)), err_path_(std::move(other.err_path_)) {
  // Keeps the destructor of the moved-from object from killing the program.
  other.pid_ = -1;
}

ProgramResult RunningProgram::wait() {
  ProgramResult result;
  // A second call returns the default result: exit code -1 and empty streams.
  if (pid_ < 0) return result;
  int status = 0;
  // Waiting comes before reading, so that the program's own output is complete.
  waitpid(pid_, &status, 0);
  pid_ = -1;
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = slurp(out_path_);
  result.err = slurp(err_path_);
  std::filesystem::remove(out_path_);
  std::filesystem::remove(err_path_);
  return result;
}

std::string RunningProgram::output_so_far() const { return slurp(out_path_); }

void RunningProgram::kill() {
  // The negative pid addresses the whole process group.
  if (pid_ >= 0) ::kill(-pid_, SIGKILL);
  wait();
}

RunningProgram::~RunningProgram() {
  // Reached with a live pid when nobody waited, for instance after a failed assertion.
  if (pid_ >= 0) kill();
}

ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const EnvOverrides& env, const std::filesystem::path& cwd) {
  return start_program(program, args, env, cwd).wait();
}

}  // namespace kelmora::testing
