#pragma once
// No exception may cross the Qt event loop. Every slot of the desktop program runs through guarded():
// a failure that the command itself does not handle is written to standard error, and the window
// stays usable.
#include <exception>
#include <iostream>
#include <string_view>
#include <utility>

namespace kelmora::app {

// Writes "Fehler bei <what>: <message>" to standard error.
void report_uncaught(std::string_view what, std::string_view message);

template <typename Fn>
void run_guarded(std::string_view what, Fn&& fn) noexcept {
  try {
    std::forward<Fn>(fn)();
  } catch (const std::exception& e) {
    report_uncaught(what, e.what());
  } catch (...) {
    report_uncaught(what, "unbekannter Fehler");
  }
}

// A slot that runs `fn` guarded, for connect() and timers.
template <typename Fn>
auto guarded(std::string_view what, Fn fn) {
  return [what, fn = std::move(fn)](auto&&...) mutable noexcept { run_guarded(what, fn); };
}

}  // namespace kelmora::app
