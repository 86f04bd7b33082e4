// Helper of the console tests: a GUI-subsystem program (built like kelmora itself, so it gets no
// console of its own) that attaches to its parent's console and prints its one argument on standard
// output and "err:" plus it on standard error. Exit status 0 when it attached and both writes went
// through, 3 when it did not attach, 4 when a write failed (a stream that leads nowhere).
#include <iostream>

#include "platform/platform.hpp"

int main(int argc, char** argv) {
  const bool attached = kelmora::platform::attach_parent_console();
  const char* word = argc > 1 ? argv[1] : "";
  std::cout << word << std::endl;
  std::cerr << "err:" << word << std::endl;
  if (!attached) return 3;
  return std::cout.good() && std::cerr.good() ? 0 : 4;
}
