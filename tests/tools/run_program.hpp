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

// `env` overrides (a value) or removes (nullopt) variables of the current environment. The program
// runs in `cwd` when it is not empty.
ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::optional<std::string>>& env = {},
                          const std::filesystem::path& cwd = {});

}  // namespace kelmora::testing
