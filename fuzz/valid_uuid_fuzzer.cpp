// Any text read from the identity file or the registry: never crashes, and an accepted identifier is
// canonical and reads back as itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "identity/installation_identity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto id = kelmora::identity::detail::valid_uuid(text);
  if (id) {
    if (id->size() != 36 || (*id)[14] != '4') std::abort();
    if (kelmora::identity::detail::valid_uuid(*id) != id) std::abort();
  }
  return 0;
}
