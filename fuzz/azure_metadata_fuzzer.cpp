// Azure metadata files: every input is either refused with a message or yields a profile that is
// saved in a form that reads back as the same profile and holds nothing else.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "azure/profile.hpp"

using namespace kelmora::azure;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  AzureProfile profile;
  try {
    profile = parse_profile_text(bytes);
  } catch (const ProfileValidationError& e) {
    if (std::string_view(e.what()).empty()) std::abort();
    return 0;
  }
  if (profile.ExcludeCredentials.empty()) std::abort();
  const std::string saved = format_profile(profile);
  for (const char c : saved) {
    if (static_cast<unsigned char>(c) > 0x7F) std::abort();  // the saved file is plain ASCII
  }
  if (parse_profile_text(saved) != profile) std::abort();
  return 0;
}
