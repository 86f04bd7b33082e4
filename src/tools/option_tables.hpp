#pragma once
// The command lines of the two programs, as parser tables. Kept apart from the programs themselves so
// that tests and fuzzers exercise exactly the tables the programs use.
#include <string>
#include <string_view>
#include <vector>

#include "tools/cli_args.hpp"

namespace kelmora::cli {

inline constexpr std::string_view JOURNAL_TOOL_DESCRIPTION = "Kelmora synchronisieren und auswerten";
inline constexpr std::string_view DESKTOP_PROGRAM_DESCRIPTION = "GUI für das Kelmora";

// kelmora-journal [command] [file ...] [--journal-root R] [--source-root S] [--output F] [--json] [--version]
ArgumentParser journal_tool_parser(const std::vector<std::string>& command_names);
// kelmora [--journal-root R] [--source-root S] [--version] [--install-wrapper] [--sync] [--build-site]
//         [--open-site]
ArgumentParser desktop_program_parser();

}  // namespace kelmora::cli
