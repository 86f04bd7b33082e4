#pragma once
// Runs a program with an argument vector (no shell) and collects its exit status and both streams.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelmora::testing {

struct ProgramResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

using EnvOverrides = std::map<std::string, std::optional<std::string>>;

// A program started in the background; its streams go to temporary files until wait() collects them.
class RunningProgram {
 public:
  RunningProgram(int pid, std::string out_path, std::string err_path)
      : pid_(pid), out_path_(std::move(out_path)), err_path_(std::move(err_path)) {}
  RunningProgram(RunningProgram&& other) noexcept;
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
  // Waits for the end (once); a program that did not exit normally reports exit_code -1.
  ProgramResult wait();
  // Ends the program and every process it started (SIGKILL to its process group) and waits for it.
  void kill();
  int pid() const { return pid_; }
  // What the program has written to its standard output so far (for waiting on a message).
  std::string output_so_far() const;
  ~RunningProgram();

 private:
  int pid_ = -1;
  std::string out_path_;
  std::string err_path_;
};

// `env` overrides (a value) or removes (nullopt) variables of the current environment. The program
// runs in `cwd` when it is not empty.
RunningProgram start_program(const std::string& program, const std::vector<std::string>& args,
                             const EnvOverrides& env = {}, const std::filesystem::path& cwd = {});
ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const EnvOverrides& env = {}, const std::filesystem::path& cwd = {});

}  // namespace kelmora::testing
