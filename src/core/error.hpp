#pragma once
// Failures travel as exceptions that carry a message meant for people (German where users see it,
// the platform's wording for file-system errors).
#include <stdexcept>
#include <string>

namespace kelmora {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file could not be read, written or replaced. what() names the file and the cause.
class FileError : public Error {
 public:
  using Error::Error;
};

// Text that should be UTF-8 is not. what() names the file when there is one.
class EncodingError : public Error {
 public:
  using Error::Error;
};

// Work stopped before its end because it was asked to (a hash the user cancelled). Not a failure to
// report: whoever asked for the stop expects it.
class Cancelled : public Error {
 public:
  Cancelled() : Error("Abgebrochen.") {}
};

}  // namespace kelmora
