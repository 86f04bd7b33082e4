#pragma once
// A small command-line parser with the rules users of Kelmora's tools know from Python's argparse:
// long options may be shortened to any unambiguous beginning, a value follows as the next argument or
// after "=", "--" ends the options, -h/--help prints the help at once, and errors come as a usage line
// plus "<prog>: error: <message>" with exit status 2. The parser only describes and parses; printing
// and exiting are left to the caller (see ParseResult).
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelmora::cli {

struct ParseResult {
  enum class Outcome {
    Ok,     // arguments parsed; use the values below
    Help,   // -h/--help was given: print `output` to standard output and end with status 0
    Error,  // print `output` to the error stream and end with status 2
  };
  Outcome outcome = Outcome::Ok;
  // Help text for Help; usage line, "<prog>: error: <message>" and a line end for Error.
  std::string output;
  // The bare error message for Error ("unrecognized arguments: --x").
  std::string error;

  // Option values by long name without dashes ("journal-root"); flags given by long name.
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  // Values of the positional arguments by name, when given.
  std::map<std::string, std::string> positionals;
  // Values of the list argument (see add_positional_list), in the order given; empty when none.
  std::vector<std::string> list;

  bool has_flag(std::string_view name) const { return flags.count(std::string(name)) != 0; }
  std::optional<std::string> value(std::string_view name) const;
  std::optional<std::string> positional(std::string_view name) const;
};

class ArgumentParser {
 public:
  ArgumentParser(std::string prog, std::string description);

  // An option that takes one value: "--journal-root" (shown with the metavariable JOURNAL_ROOT).
  void add_option(std::string long_name, std::string help = {});
  // An option without a value.
  void add_flag(std::string long_name, std::string help = {});
  // A positional argument limited to `choices` (any text when empty); `optional` allows it to be left out.
  void add_positional(std::string name, std::vector<std::string> choices, bool optional,
                      std::string help = {});

  // A last positional argument that takes any number of values, including none (argparse's nargs="*"),
  // shown as "[name ...]". Values may stand before, between or after options.
  void add_positional_list(std::string name, std::string help = {});

  // "usage: prog [-h] [--journal-root JOURNAL_ROOT] ..." with its line end, wrapped like argparse.
  std::string usage() const;
  // Usage, description and the list of arguments.
  std::string help() const;

  // Parses the arguments (without the program name). Texts end lines with "\n".
  ParseResult parse(const std::vector<std::string>& args) const;

 private:
  struct Option {
    std::string long_name;  // with the leading "--"
    bool takes_value = false;
    std::string help;
    std::string metavar() const;
    std::string key() const;  // without the leading "--"
  };
  struct Positional {
    std::string name;
    std::vector<std::string> choices;
    bool optional = false;
    std::string help;
    bool many = false;            // a list argument: takes every further positional value
    std::string display() const;  // "{a,b}" or the name
  };
  ParseResult error_result(const std::string& message) const;
  std::vector<std::string> usage_parts() const;

  std::string prog_;
  std::string description_;
  std::vector<Option> options_;
  std::vector<Positional> positionals_;
};

}  // namespace kelmora::cli
