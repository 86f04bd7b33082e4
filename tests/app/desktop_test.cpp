// The desktop opener's failures as users read them: the platform's refusals in German, the system's
// failures in its own words.
#include <gtest/gtest.h>

#include <functional>

#include "app/dialogs/desktop.hpp"
#include "core/error.hpp"
#include "platform/platform.hpp"
#include "support/test_support.hpp"

namespace kelmora::app {
namespace {

using kelmora::testing::TempDir;
using kelmora::testing::write_bytes;

std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.what();
  }
  return "no kelmora::Error";
}

TEST(Desktop, RefusalsReadInGermanAndSystemFailuresInTheSystemsWords) {
  EXPECT_EQ(error_of([] { desktop::open_url("javascript:alert(1)"); }),
            "Keine unterstützte Adresse: javascript:alert(1)");
  EXPECT_EQ(error_of([] { desktop::open_url("--help"); }), "Keine unterstützte Adresse: --help");

  TempDir dir;
  write_bytes(dir / "datei.txt", "x");
  const std::string file = platform::path_text(dir / "datei.txt");
  const std::string no_folder = error_of([&] { desktop::open_folder(dir / "datei.txt"); });
  if (platform::is_windows()) {
    EXPECT_EQ(no_folder.rfind("[WinError 267] ", 0), 0u) << no_folder;
    EXPECT_EQ(no_folder.substr(no_folder.size() - file.size() - 3), ": '" + file + "'");
    return;
  }
  EXPECT_EQ(no_folder, "Ordner nicht gefunden: " + file);
  EXPECT_EQ(error_of([&] { desktop::open_folder(dir / "fehlt"); }),
            "Ordner nicht gefunden: " + platform::path_text(dir / "fehlt"));

  // No handler to start: the system's message, naming the program.
  kelmora::testing::ScopedEnv path("PATH", platform::path_text(dir.path()));
  EXPECT_EQ(error_of([] { desktop::open_url("https://example.com/"); }),
            "[Errno 2] No such file or directory: 'xdg-open'");
}

}  // namespace
}  // namespace kelmora::app
