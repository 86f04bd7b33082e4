/*
 * Checks the command-line parser end to end: each test builds a parser, feeds it argument lists
 * and compares the returned outcome, values and text. One helper sets up the parser shared by the
 * tests, so a change to its options or their order also changes the expected usage and error
 * strings. Those strings are matched in full, spacing included, while the help text is only
 * sampled.
 */
#include "tools/cli_args.hpp"
#include "support/matchers.hpp"

#include <gtest/gtest.h>

namespace kelmora::cli {
namespace {

// The final true makes the command optional: an empty argument list still parses, and the usage
// line puts the choices in brackets.
ArgumentParser tool_parser() {
  ArgumentParser p("kelmora-journal", "Kelmora synchronisieren und auswerten");
  p.add_positional("command", {"sync", "stats", "export-txt"}, true);
  p.add_option("journal-root");
  p.add_option("source-root");
  p.add_option("output");
  p.add_flag("version");
  return p;
}

TEST(ArgumentParser, ParsesValuesPrefixesAndFlags) {
  const ArgumentParser p = tool_parser();
  // An unambiguous prefix is enough, with or without an attached value: --vers selects version.
  ParseResult r = p.parse({"--journal=a b", "sync", "--vers"});
  ASSERT_EQ(r.outcome, ParseResult::Outcome::Ok) << r.output;
  EXPECT_EQ(r.value("journal-root"), "a b");
  EXPECT_EQ(r.positional("command"), "sync");
  EXPECT_TRUE(r.has_flag("version"));
  r = p.parse({"--so", "src", "--out=", "--version", "stats", "--journal-root", "1", "--journal-root", "2"});
  ASSERT_EQ(r.outcome, ParseResult::Outcome::Ok) << r.output;
  EXPECT_EQ(r.value("source-root"), "src");
  // Nothing after the equals sign still counts as a value, so --out= stores an empty string.
  EXPECT_EQ(r.value("output"), "");
  EXPECT_EQ(r.value("journal-root"), "2");  // the last one counts
  EXPECT_TRUE(r.has_flag("version"));
  EXPECT_EQ(r.positional("command"), "stats");
  // A negative number may be an option's value despite its dash, and a bare -- is dropped, leaving
  // export-txt as the command.
  r = p.parse({"--output", "-5", "--", "export-txt"});
  ASSERT_EQ(r.outcome, ParseResult::Outcome::Ok) << r.output;
  EXPECT_EQ(r.value("output"), "-5");
  EXPECT_EQ(r.positional("command"), "export-txt");
  r = p.parse({});
  EXPECT_EQ(r.outcome, ParseResult::Outcome::Ok);
  EXPECT_EQ(r.positional("command"), std::nullopt);
}

TEST(ArgumentParser, ErrorsComeWithTheUsageLine) {
  const ArgumentParser p = tool_parser();
  // In the second case sync fills the command, and both leftovers are then reported together in
  // input order. In the fourth, --output is not taken as the missing value.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"publish"},
       "argument command: invalid choice: 'publish' (choose from 'sync', 'stats', 'export-txt')"},
      {{"--bogus", "sync", "extra"}, "unrecognized arguments: --bogus extra"},
      {{"--journal-root"}, "argument --journal-root: expected one argument"},
      {{"--journal-root", "--output", "x"}, "argument --journal-root: expected one argument"},
      {{"--version=1"}, "argument --version: ignored explicit argument '1'"},
      {{"-x"}, "unrecognized arguments: -x"},
  };
  for (const auto& c : cases) {
    const ParseResult r = p.parse(c.args);
    ASSERT_EQ(r.outcome, ParseResult::Outcome::Error) << c.error;
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.output, p.usage() + "kelmora-journal: error: " + c.error + "\n");
  }
  ArgumentParser q("kelmora", "GUI für das Kelmora");
  q.add_flag("sync");
  q.add_option("source-root");
  // Two names start with --s, so the parser refuses to choose; one more letter leaves only --sync.
  const ParseResult ambiguous = q.parse({"--s"});
  EXPECT_EQ(ambiguous.error, "ambiguous option: --s could match --sync, --source-root");
  EXPECT_EQ(q.parse({"--sy"}).outcome, ParseResult::Outcome::Ok);
}

TEST(ArgumentParser, HelpAndUsageText) {
  const ArgumentParser p = tool_parser();
  // Help wins over the unknown --bogus that follows it, and also works after a positional.
  for (const auto& args : {std::vector<std::string>{"-h"}, {"--he", "--bogus"}, {"sync", "--help"}}) {
    const ParseResult r = p.parse(args);
    EXPECT_EQ(r.outcome, ParseResult::Outcome::Help);
    EXPECT_EQ(r.output, p.help());
  }
  // Continuation lines are indented 23 columns, the width of "usage: kelmora-journal ", and the
  // positional starts a line of its own.
  EXPECT_EQ(p.usage(),
            "usage: kelmora-journal [-h] [--journal-root JOURNAL_ROOT]\n"
            "                       [--source-root SOURCE_ROOT] [--output OUTPUT]\n"
            "                       [--version]\n"
            "                       [{sync,stats,export-txt}]\n");
  const std::string help = p.help();
  EXPECT_THAT(help, HasSubstr("\nKelmora synchronisieren und auswerten\n"));
  EXPECT_THAT(help, HasSubstr("  -h, --help            show this help message and exit\n"));
  EXPECT_THAT(help, HasSubstr("  --journal-root JOURNAL_ROOT\n"));

  // A usage text this short stays on one line.
  ArgumentParser short_one("tool", "");
  short_one.add_flag("sync");
  EXPECT_EQ(short_one.usage(), "usage: tool [-h] [--sync]\n");
}

}  // namespace
}  // namespace kelmora::cli
