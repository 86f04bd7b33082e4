// Version texts from the state file and the version document.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/update_check.hpp"

using namespace kelmora::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const VersionTuple parts = version_tuple(text);
    if (parts.empty()) std::abort();
    if (is_newer(text, text)) std::abort();  // a version is never newer than itself
    (void)is_newer(text, "0.1.5");
  } catch (const InvalidVersion&) {
  }
  return 0;
}
