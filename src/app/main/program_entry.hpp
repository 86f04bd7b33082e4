#pragma once
// The program entry: the command line, the two folders, the installation identifier, the headless modes
// and the single-instance start of the main window.
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "tools/option_tables.hpp"

namespace kelmora::app {

// Parser description shown by --help.
inline constexpr std::string_view PARSER_DESCRIPTION = cli::DESKTOP_PROGRAM_DESCRIPTION;

// (mutex handle or nullptr, first instance). Without a named mutex on this system: (nullptr, true).
std::pair<std::unique_ptr<platform::NamedMutex>, bool> acquire_single_instance();
// Restores and activates the running first instance's main window (Windows only).
void bring_existing_window_to_front();

// Runs the program with `args` (without the program name) and returns the exit status. `argc`/`argv`
// are the process's own arguments, handed to the toolkit when the window starts. `headless` is called
// once, before anything is printed, when the command line asks for something other than the window
// (help, a usage error, --version and the other headless options): on Windows the program attaches to
// the console of the terminal it was started from there.
int run_program(const std::vector<std::string>& args, int& argc, char** argv, std::ostream& out,
                std::ostream& err, const std::function<void()>& headless = {});

}  // namespace kelmora::app
