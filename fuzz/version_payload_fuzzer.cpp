// The version document as the server sends it, and the daily check that folds it into the state.
#include <unistd.h>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "update/update_check.hpp"

using namespace kelmora::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  static const std::filesystem::path state_file = std::filesystem::temp_directory_path() /
                                                  ("kelmora-fuzz-" + std::to_string(::getpid())) /
                                                  "update-state.json";
  std::error_code ignored;
  std::filesystem::remove(state_file, ignored);
  const Fetcher fetch = [&](const std::string&) { return parse_version_payload(body); };
  const UpdateNotice notice = check_for_update("0.1.5", "0f8fad5b-d9cb-469f-a165-70867728950e", state_file,
                                               Date{2026, 6, 1, 0, 0, 0}, fetch);
  const UpdateState state = load_update_state(state_file);
  if (state.value("last_check_date", "") != "2026-06-01") std::abort();
  // Either the answer was taken or a failure was recorded, never both.
  if (notice.error.empty() == state.contains("last_error")) std::abort();
  if (std::filesystem::exists(state_file.string() + ".tmp")) std::abort();
  return 0;
}
