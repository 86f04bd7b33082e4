// Helper for the single-instance test: creates the named mutex given as its argument through the
// platform layer, as a second program start would, and ends with 183 (ERROR_ALREADY_EXISTS) when
// another process already held one of that name, 0 when it was the first, 1 without a handle.
#include "platform/platform.hpp"

#include <windows.h>

#include <shellapi.h>

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc != 2) return 2;
  const auto claim =
      kelmora::platform::create_named_mutex(kelmora::platform::path_text(std::filesystem::path(argv[1])));
  if (!claim.mutex) return 1;
  return claim.already_exists ? 183 : 0;
}
