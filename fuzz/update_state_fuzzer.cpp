// The state file: any bytes read as an object (or nothing), written back in a form that reads as the
// same value, and evaluated without failing.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "update/update_check.hpp"

using namespace kelmora::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const UpdateState state = parse_update_state(bytes);
  if (!state.is_object()) std::abort();
  const std::string written = format_update_state(state);
  if (parse_update_state(written) != state) std::abort();
  for (const auto& [key, value] : state.items()) (void)value_text(&value);
  const UpdateNotice notice = evaluate_update_state(state, "0.1.5", Date{2026, 6, 1, 0, 0, 0});
  if (notice.days_remaining < 0 || notice.days_remaining > MANDATORY_AFTER_DAYS) std::abort();
  return 0;
}
