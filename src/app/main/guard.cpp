/*
 * Writes an error as one line, flushed at once by std::endl.
 */
#include "app/main/guard.hpp"

namespace kelmora::app {

void report_uncaught(std::string_view what, std::string_view message) {
  std::cerr << "Kelmora: Fehler bei " << what << ": " << message << std::endl;
}

}  // namespace kelmora::app
