// build/bin/kelmora: the desktop program and its headless modes.
#include <iostream>
#include <string>
#include <vector>

#include "app/main/program_entry.hpp"
#include "platform/platform.hpp"

#if defined(_WIN32)
#include <windows.h>

#include <shellapi.h>

// The arguments as UTF-8, whatever the console's code page.
static std::vector<std::string> utf8_arguments() {
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  for (int i = 1; wide && i < count; ++i) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string text(size > 0 ? size - 1 : 0, '\0');
    if (size > 1) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), size, nullptr, nullptr);
    args.push_back(std::move(text));
  }
  if (wide) LocalFree(wide);
  return args;
}
#endif

int main(int argc, char** argv) {
  kelmora::platform::return_large_blocks_to_the_system();
#if defined(_WIN32)
  std::vector<std::string> args = utf8_arguments();
#else
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
#endif
  // On Windows the program is built for the GUI subsystem (no console window beside the main window);
  // the headless options print into the terminal it was started from.
  return kelmora::app::run_program(args, argc, argv, std::cout, std::cerr,
                                   [] { kelmora::platform::attach_parent_console(); });
}
