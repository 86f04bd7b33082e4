// build/bin/kelmora: the desktop program and its headless modes.
#include <iostream>
#include <string>
#include <vector>

#include "app/main/program_entry.hpp"
#include "platform/platform.hpp"

int main(int argc, char** argv) {
  kelmora::platform::return_large_blocks_to_the_system();
  std::vector<std::string> args = kelmora::platform::program_arguments(argc, argv);
  // On Windows the program is built for the GUI subsystem (no console window beside the main window);
  // the headless options print into the terminal it was started from.
  return kelmora::app::run_program(args, argc, argv, std::cout, std::cerr,
                                   [] { kelmora::platform::attach_parent_console(); });
}
