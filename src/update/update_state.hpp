#pragma once
// The update state file (update-state.json in the application data folder): reading it, writing it,
// and what it means for a day.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_writer.hpp"
#include "update/update_notice.hpp"

namespace kelmora::update {

namespace fs = std::filesystem;

// update-state.json in the application data folder. Creates nothing.
fs::path default_update_state_file();

// The state map: a JSON object whose key order is kept. Unknown keys and values of any type are
// carried through unchanged.
using UpdateState = json::Value;

// Reads the state file; a missing, unreadable, non-UTF-8, non-JSON (a leading byte-order mark included)
// or non-object file yields an empty object. Never throws.
UpdateState load_update_state(const std::optional<fs::path>& path = std::nullopt);
// The same reading from the file's bytes.
UpdateState parse_update_state(std::string_view bytes);
// Writes the map (two-space JSON, non-ASCII as is, one line feed at the end) atomically, creating
// missing folders. Throws kelmora::Error when the file cannot be written.
void save_update_state(const UpdateState& state, const std::optional<fs::path>& path = std::nullopt);
// The exact bytes save_update_state writes.
std::string format_update_state(const UpdateState& state);

// The notice that the stored state means for `today` (default: the local date). Never throws.
UpdateNotice evaluate_update_state(const UpdateState& state, std::string_view current_version,
                                   const std::optional<Date>& today = std::nullopt);

}  // namespace kelmora::update
