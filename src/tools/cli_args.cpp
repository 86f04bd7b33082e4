/*
 * Turns a list of argument strings into a ParseResult and builds the usage, help and error texts
 * from the same registered options and positionals. Registration comes first, because parse(),
 * usage() and help() are const and read only what has been added by then. parse() goes through the
 * arguments once from left to right: each is taken as a positional, matched to an option, or set
 * aside as unrecognized. Help and most errors end that pass at once, while missing positionals and
 * unrecognized arguments are judged after it. Nothing is printed here; texts travel back in the
 * result.
 */
#include "tools/cli_args.hpp"

#include <algorithm>
#include <cctype>

namespace kelmora::cli {

namespace {

constexpr std::size_t TEXT_WIDTH = 78;  // a terminal of 80 columns less the margin
constexpr std::size_t HELP_COLUMN = 24;

// "-5" and "-.5" are values, not options.
bool looks_negative_number(std::string_view arg) {
  // A lone "-" is too short to be a number, and looks_like_option() turns it down by its length as
  // well, so it ends up as a positional or as an option's value.
  if (arg.size() < 2 || arg[0] != '-') return false;
  bool digit = false, dot = false;
  for (char c : arg.substr(1)) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      // Any other character ends the test, a second dot included: "-1.2.3" and "-1e5" count as
      // options.
      return false;
    }
  }
  // At least one digit is needed, so "-." is not a number.
  return digit;
}

bool looks_like_option(std::string_view arg) {
  return arg.size() > 1 && arg[0] == '-' && !looks_negative_number(arg);
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += "'" + items[i] + "'";
  }
  return out;
}

// Lays parts out on lines no wider than TEXT_WIDTH; every line but the first starts with `indent`.
std::vector<std::string> wrap_parts(const std::vector<std::string>& parts, const std::string& indent,
                                    const std::string& first_prefix) {
  std::vector<std::string> lines;
  std::string line;
  // Starts one short because every part below is counted with a space before it, which the first
  // part of a line does not have: with an indent of 23 and a part of 4, 22 + 4 + 1 gives 27, the
  // length of the indented line.
  std::size_t line_len = indent.size() - 1;
  bool empty = true;
  for (const std::string& part : parts) {
    // The test is skipped on an empty line, so a part wider than the limit gets a line of its own
    // instead of being cut or producing blank lines.
    if (!empty && line_len + 1 + part.size() > TEXT_WIDTH) {
      lines.push_back(line);
      line.clear();
      line_len = indent.size() - 1;
      empty = true;
    }
    if (empty) {
      line = (lines.empty() && !first_prefix.empty() ? first_prefix : indent) + part;
    } else {
      line += " " + part;
    }
    empty = false;
    line_len += part.size() + 1;
  }
  if (!empty) lines.push_back(line);
  return lines;
}

}  // namespace

std::optional<std::string> ParseResult::value(std::string_view name) const {
  auto it = values.find(std::string(name));
  // nullopt means the option was not given; "--name=" is stored as an empty string and comes back
  // as such.
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> ParseResult::positional(std::string_view name) const {
  auto it = positionals.find(std::string(name));
  if (it == positionals.end()) return std::nullopt;
  return it->second;
}

std::string ArgumentParser::Option::metavar() const {
  std::string m = key();
  // toupper() is undefined for negative values other than EOF, hence the cast to unsigned char
  // before the call.
  for (char& c : m) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return m;
}

// Relies on the two dashes that add_option() and add_flag() put in front. The result is the name
// under which parse() files values and flags.
std::string ArgumentParser::Option::key() const { return long_name.substr(2); }

std::string ArgumentParser::Positional::display() const {
  if (choices.empty()) return name;
  std::string out = "{";
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i) out += ",";
    out += choices[i];
  }
  return out + "}";
}

ArgumentParser::ArgumentParser(std::string prog, std::string description)
    : prog_(std::move(prog)), description_(std::move(description)) {}

void ArgumentParser::add_option(std::string long_name, std::string help) {
  // The name is passed without dashes. Names should be unique: an exact match finds the first
  // entry registered, and a shortened form of a doubled name would be ambiguous with itself.
  options_.push_back({"--" + long_name, true, std::move(help)});
}

void ArgumentParser::add_flag(std::string long_name, std::string help) {
  options_.push_back({"--" + long_name, false, std::move(help)});
}

void ArgumentParser::add_positional(std::string name, std::vector<std::string> choices, bool optional,
                                    std::string help) {
  positionals_.push_back({std::move(name), std::move(choices), optional, std::move(help)});
}

void ArgumentParser::add_positional_list(std::string name, std::string help) {
  // Marked optional so that the check for missing positionals accepts an empty list. It has to be
  // registered last, since parse() never moves on from a list and later positionals would get no
  // values.
  positionals_.push_back({std::move(name), {}, true, std::move(help), true});
}

std::vector<std::string> ArgumentParser::usage_parts() const {
  std::vector<std::string> parts{"[-h]"};
  for (const Option& o : options_)
    parts.push_back(o.takes_value ? "[" + o.long_name + " " + o.metavar() + "]" : "[" + o.long_name + "]");
  return parts;
}

std::string ArgumentParser::usage() const {
  const std::string prefix = "usage: ";
  std::vector<std::string> opt_parts = usage_parts();
  std::vector<std::string> pos_parts;
  for (const Positional& p : positionals_)
    pos_parts.push_back(p.many       ? "[" + p.display() + " ...]"
                        : p.optional ? "[" + p.display() + "]"
                                     : p.display());

  std::string one_line = prefix + prog_;
  for (const auto& p : opt_parts) one_line += " " + p;
  for (const auto& p : pos_parts) one_line += " " + p;
  if (one_line.size() <= TEXT_WIDTH) return one_line + "\n";

  // Too long for one line: the options wrap below the program name, the positional arguments follow
  // on lines of their own.
  const std::string indent(prefix.size() + prog_.size() + 1, ' ');
  // The program name goes in as the first part, so the prefix and the name open the first line and
  // later lines align one column past the name.
  std::vector<std::string> first{prog_};
  first.insert(first.end(), opt_parts.begin(), opt_parts.end());
  std::vector<std::string> lines = wrap_parts(first, indent, prefix);
  for (const std::string& l : wrap_parts(pos_parts, indent, "")) lines.push_back(l);
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

std::string ArgumentParser::help() const {
  const auto item = [](const std::string& invocation, const std::string& help) {
    std::string line = "  " + invocation;
    if (help.empty()) return line + "\n";
    // At least two spaces must separate the invocation from its help. "-h, --help" makes a line of
    // 12 characters and is padded by 12; an invocation of more than 20 characters pushes its help
    // to the next line.
    if (line.size() + 2 <= HELP_COLUMN)
      return line + std::string(HELP_COLUMN - line.size(), ' ') + help + "\n";
    return line + "\n" + std::string(HELP_COLUMN, ' ') + help + "\n";
  };
  std::string out = usage() + "\n";
  if (!description_.empty()) out += description_ + "\n\n";
  if (!positionals_.empty()) {
    out += "positional arguments:\n";
    for (const Positional& p : positionals_) out += item(p.display(), p.help);
    out += "\n";
  }
  out += "options:\n";
  out += item("-h, --help", "show this help message and exit");
  for (const Option& o : options_)
    out += item(o.takes_value ? o.long_name + " " + o.metavar() : o.long_name, o.help);
  return out;
}

ParseResult ArgumentParser::error_result(const std::string& message) const {
  ParseResult r;
  r.outcome = ParseResult::Outcome::Error;
  r.error = message;
  // usage() already ends its last line, so the message starts on a new one. The result is built
  // afresh and carries none of the values parsed so far.
  r.output = usage() + prog_ + ": error: " + message + "\n";
  return r;
}

ParseResult ArgumentParser::parse(const std::vector<std::string>& args) const {
  ParseResult result;
  std::vector<std::string> extras;
  std::size_t next_positional = 0;
  bool options_ended = false;

  // Gives an error result only for a value outside the choices; nullopt means the argument was
  // dealt with and the loop can go on.
  const auto take_positional = [&](const std::string& arg) -> std::optional<ParseResult> {
    if (next_positional >= positionals_.size()) {
      // Surplus arguments are collected, not refused at once, so a later -h still shows the help
      // and the final message can name them all.
      extras.push_back(arg);
      return std::nullopt;
    }
    const Positional& p = positionals_[next_positional];
    if (p.many) {
      result.list.push_back(arg);
      return std::nullopt;
    }
    ++next_positional;
    if (!p.choices.empty() && std::find(p.choices.begin(), p.choices.end(), arg) == p.choices.end())
      return error_result("argument " + p.name + ": invalid choice: '" + arg + "' (choose from " +
                          quoted_list(p.choices) + ")");
    result.positionals[p.name] = arg;
    return std::nullopt;
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_ended || !looks_like_option(arg)) {
      if (auto err = take_positional(arg)) return *err;
      continue;
    }
    // Only the first "--" gets here; once options_ended is set, another one is an ordinary
    // positional value.
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    if (arg == "-h") {
      result.outcome = ParseResult::Outcome::Help;
      result.output = help();
      return result;
    }
    if (arg.rfind("--", 0) != 0) {
      extras.push_back(arg);
      continue;
    }

    // Splits at the first "=", so "--name=a=b" has the value "a=b".
    const std::size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const std::optional<std::string> explicit_value =
        eq == std::string::npos ? std::nullopt : std::optional<std::string>(arg.substr(eq + 1));

    // Exact names first, then unambiguous beginnings.
    std::vector<std::string> names{"--help"};
    for (const Option& o : options_) names.push_back(o.long_name);
    std::vector<std::string> matches;
    // An exact name has to win first: with "--plan" and "--plan-file" registered, "--plan" would
    // otherwise be ambiguous.
    if (std::find(names.begin(), names.end(), name) != names.end()) {
      matches.push_back(name);
    } else {
      for (const std::string& n : names)
        if (n.rfind(name, 0) == 0) matches.push_back(n);
    }
    if (matches.size() > 1) {
      std::string list;
      for (std::size_t k = 0; k < matches.size(); ++k) list += (k ? ", " : "") + matches[k];
      return error_result("ambiguous option: " + name + " could match " + list);
    }
    if (matches.empty()) {
      // Only the option itself is set aside; a value after it is read as the next argument and may
      // fill a positional.
      extras.push_back(arg);
      continue;
    }
    if (matches[0] == "--help") {
      if (explicit_value)
        return error_result("argument -h/--help: ignored explicit argument '" + *explicit_value + "'");
      result.outcome = ParseResult::Outcome::Help;
      result.output = help();
      return result;
    }
    // The search cannot come up empty: matches holds only names from the list above, and "--help",
    // the one name not in options_, has been handled.
    const Option& option = *std::find_if(options_.begin(), options_.end(),
                                         [&](const Option& o) { return o.long_name == matches[0]; });
    if (!option.takes_value) {
      if (explicit_value)
        return error_result("argument " + option.long_name + ": ignored explicit argument '" +
                            *explicit_value + "'");
      result.flags.insert(option.key());
      continue;
    }
    if (explicit_value) {
      // A repeated option overwrites the earlier value, so the last one counts.
      result.values[option.key()] = *explicit_value;
      continue;
    }
    // A value that begins with a dash must be joined with "=", unless it is a negative number or a
    // lone "-". Even "--" is not accepted as a value here.
    if (i + 1 >= args.size() || looks_like_option(args[i + 1]))
      return error_result("argument " + option.long_name + ": expected one argument");
    // Advancing i consumes the value, so the loop does not read it again as a positional.
    result.values[option.key()] = args[++i];
  }

  // Starts at the first positional not yet filled and names only the first required one. This
  // comes before the unrecognized arguments, so a missing positional is the error reported when
  // both apply.
  for (std::size_t k = next_positional; k < positionals_.size(); ++k) {
    if (!positionals_[k].optional)
      return error_result("the following arguments are required: " + positionals_[k].name);
  }
  if (!extras.empty()) {
    std::string list;
    for (std::size_t k = 0; k < extras.size(); ++k) list += (k ? " " : "") + extras[k];
    return error_result("unrecognized arguments: " + list);
  }
  return result;
}

}  // namespace kelmora::cli
