// The desktop opener's failures as users read them: the platform's refusals in German, the system's
// failures in its own words.
#include <gtest/gtest.h>

#include "app/dialogs/desktop.hpp"
#include "core/error.hpp"
#include "platform/platform.hpp"
#include "support/matchers.hpp"
#include "support/test_support.hpp"

namespace kelmora::app {
namespace {

using kelmora::testing::TempDir;
using kelmora::testing::write_bytes;

TEST(Desktop, RefusalsReadInGermanAndSystemFailuresInTheSystemsWords) {
  EXPECT_THAT([] { desktop::open_url("javascript:alert(1)"); },
              ThrowsMessage<Error>(StrEq("Keine unterstützte Adresse: javascript:alert(1)")));
  EXPECT_THAT([] { desktop::open_url("--help"); },
              ThrowsMessage<Error>(StrEq("Keine unterstützte Adresse: --help")));

  TempDir dir;
  write_bytes(dir / "datei.txt", "x");
  const std::string file = platform::path_text(dir / "datei.txt");
  const auto open_file_as_folder = [&] { desktop::open_folder(dir / "datei.txt"); };
  if (platform::is_windows()) {
    EXPECT_THAT(open_file_as_folder,
                ThrowsMessage<Error>(AllOf(StartsWith("[WinError 267] "), EndsWith(": '" + file + "'"))));
    return;
  }
  EXPECT_THAT(open_file_as_folder, ThrowsMessage<Error>(StrEq("Ordner nicht gefunden: " + file)));
  EXPECT_THAT([&] { desktop::open_folder(dir / "fehlt"); },
              ThrowsMessage<Error>(StrEq("Ordner nicht gefunden: " + platform::path_text(dir / "fehlt"))));

  // No handler to start: the system's message, naming the program.
  kelmora::testing::ScopedEnv path("PATH", platform::path_text(dir.path()));
  EXPECT_THAT([] { desktop::open_url("https://example.com/"); },
              ThrowsMessage<Error>(StrEq("[Errno 2] No such file or directory: 'xdg-open'")));
}

}  // namespace
}  // namespace kelmora::app
