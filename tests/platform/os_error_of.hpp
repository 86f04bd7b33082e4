#pragma once
// Catching the OsError a platform call throws, for the tests of both platform implementations.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/platform.hpp"

namespace kelmora::platform::test {

// The OsError that `fn` throws; a test failure when it throws none.
inline std::optional<OsError> os_error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const OsError& e) {
    return e;
  }
  ADD_FAILURE() << "no OsError";
  return std::nullopt;
}

// The text of the OsError that `fn` throws.
inline std::string message_of(const std::function<void()>& fn) {
  const auto error = os_error_of(fn);
  return error ? error->what() : "no OsError";
}

}  // namespace kelmora::platform::test
