// With CI set (anything but empty, "0" or "false"), a GoogleTest test that skips fails instead: a run
// in CI is green only when every check ran. The shell tests follow the same rule (tests/support/skip.sh).
//
// The listener is installed by a static initialiser of this file; the support library is an object
// library, so every test program links this file whether or not it calls anything of it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace {

bool skips_fail() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  const std::string_view value(ci);
  return !(value.empty() || value == "0" || value == "false");
}

class SkipIsFailure : public ::testing::EmptyTestEventListener {
  // End events reach the listeners in reverse order, so this runs before the result printer: the
  // test is reported as failed, not as skipped, and CTest does not take it for a skip either.
  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (info.result() != nullptr && info.result()->Skipped()) {
      ADD_FAILURE() << "skipped although CI is set: nothing may be skipped in CI";
    }
  }
};

const bool installed = [] {
  if (skips_fail()) ::testing::UnitTest::GetInstance()->listeners().Append(new SkipIsFailure);
  return true;
}();

}  // namespace
