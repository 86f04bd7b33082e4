// Helper of the crash-safety test: rewrites one of Kelmora's state files in a loop, alternating between
// two known contents, until it is killed. Usage:
//   kelmora_crash_writer installation-id|update-state|azure-profile <target file> <count>
// <count> 0 writes forever; 1 writes version A once; 2 writes A and then B. The Azure profile goes to
// its fixed place below LOCALAPPDATA; <target file> is ignored for it.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "azure/profile.hpp"
#include "identity/installation_identity.hpp"
#include "update/update_check.hpp"

namespace {

void write_version(const std::string& kind, const std::filesystem::path& target, bool second) {
  if (kind == "installation-id") {
    kelmora::identity::detail::write_file(
        target, second ? "6f1c2a9e-3b4d-4e5f-8a6b-7c8d9e0f1a2b" : "0a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d");
  } else if (kind == "update-state") {
    kelmora::json::Value state = kelmora::json::Value::object();
    state["last_check_date"] = second ? "2026-12-16" : "2026-12-15";
    state["latest_version"] = second ? "0.2.0" : "0.1.5";
    // Large enough that a kill often lands in the middle of writing.
    state["notes"] = std::string(second ? 300000 : 200000, second ? 'b' : 'a');
    kelmora::update::save_update_state(state, target);
  } else if (kind == "azure-profile") {
    kelmora::azure::save_user_profile("https://weu.codesigning.azure.net",
                                      second ? "kelmora-zwei" : "kelmora-eins",
                                      second ? "profil-zwei" : "profil-eins");
  } else {
    throw std::runtime_error("unknown kind " + kind);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: kelmora_crash_writer KIND TARGET COUNT\n";
    return 2;
  }
  try {
    const std::string kind = argv[1];
    const std::filesystem::path target = argv[2];
    const long count = std::strtol(argv[3], nullptr, 10);
    for (long i = 0; count == 0 || i < count; ++i) write_version(kind, target, i % 2 == 1);
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
  return 0;
}
