/*
 * Keeps the check's memory as a JSON object on disk and derives the notice from it. Reading is
 * forgiving, since anything unusable becomes an empty object, while saving lets errors through to
 * the caller. evaluate_update_state compares the stored version with the running one and counts
 * the days since detection. It changes nothing, so it can be called with or without an online
 * check before it.
 */
#include "update/update_state.hpp"

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/json_reader.hpp"
#include "core/unicode.hpp"
#include "identity/installation_identity.hpp"
#include "platform/platform.hpp"
#include "update/calendar_date.hpp"
#include "update/value_text.hpp"
#include "update/version_number.hpp"

namespace kelmora::update {

Date local_today() {
  const std::tm local = platform::local_calendar_time(std::time(nullptr)).value_or(std::tm{});
  Date d;
  // std::tm counts years from 1900 and months from 0: 124 and 0 mean January 2024.
  d.year = local.tm_year + 1900;
  d.month = local.tm_mon + 1;
  d.day = local.tm_mday;
  return d;
}

fs::path default_update_state_file() {
  return identity::app_data_folder() / std::string(UPDATE_STATE_FILENAME);
}

UpdateState parse_update_state(std::string_view bytes) {
  try {
    UpdateState value = json::read(bytes);
    return value.is_object() ? value : UpdateState::object();
  } catch (const json::ReadError&) {
    return UpdateState::object();
  }
}

UpdateState load_update_state(const std::optional<fs::path>& path) {
  try {
    return parse_update_state(files::read_file(path ? *path : default_update_state_file()));
  } catch (const std::exception&) {
    // An empty state has no last_check_date and no latest_version, so the next check asks online
    // and no deadline is running.
    return UpdateState::object();
  }
}

std::string format_update_state(const UpdateState& state) {
  json::WriteOptions options;
  options.indent = 2;
  options.ensure_ascii = false;
  options.newline = "\n";
  return json::write(state, options) + "\n";
}

void save_update_state(const UpdateState& state, const std::optional<fs::path>& path) {
  const fs::path target = path ? *path : default_update_state_file();
  const std::string content = format_update_state(state);
  // A bare file name has no parent folder to create.
  if (target.has_parent_path()) files::create_directories(target.parent_path());
  files::write_file_atomic(target, content);
}

namespace {

std::string field_text(const UpdateState& state, const char* key) {
  // evaluate_update_state accepts any JSON value, so a state that is not an object reads as having
  // no fields.
  if (!state.is_object()) return {};
  const auto it = state.find(key);
  return value_text(it == state.end() ? nullptr : &*it);
}

}  // namespace

UpdateNotice evaluate_update_state(const UpdateState& state, std::string_view current_version,
                                   const std::optional<Date>& today) {
  const Date day = today ? *today : local_today();
  const std::string today_text = calendar::date_text(day.year, day.month, day.day);
  const std::int64_t today_number = calendar::day_number(day.year, day.month, day.day);

  const std::string last_check = field_text(state, "last_check_date");
  const bool checked_today = !last_check.empty() && last_check == today_text;
  const std::string error = field_text(state, "last_error");
  const std::string latest = field_text(state, "latest_version");

  bool newer = false;
  if (!latest.empty()) {
    try {
      // Compared again on each evaluation: once the stored version is installed it is no longer
      // newer, and the notice ends without a new request.
      newer = is_newer(latest, current_version);
    } catch (const InvalidVersion&) {
      newer = false;
    }
  }
  // The remaining fields keep their defaults: no version, the standard page, the full 90 days and
  // not blocked.
  if (!newer) return {.checked_today = checked_today, .error = error};

  const auto detected = calendar::parse_iso_date(field_text(state, "detected_date"));
  // A missing or unreadable detection date counts as today, and one in the future is held at 0
  // elapsed days. Both leave the full period.
  const std::int64_t elapsed = std::max<std::int64_t>(0, today_number - detected.value_or(today_number));
  // Detected on 2024-01-01, the update has 1 day left on 2024-03-30 (89 elapsed) and blocks on
  // 2024-03-31 (90 elapsed, 0 left).
  const std::int64_t remaining = std::max<std::int64_t>(0, MANDATORY_AFTER_DAYS - elapsed);
  std::string page_url = field_text(state, "page_url");
  if (page_url.empty()) page_url = UPDATE_PAGE_URL;
  return {
      .newer_available = true,
      .latest_version = latest,
      .page_url = std::move(page_url),
      .days_remaining = static_cast<int>(remaining),
      .blocked = elapsed >= MANDATORY_AFTER_DAYS,
      .checked_today = checked_today,
      .error = error,
  };
}

}  // namespace kelmora::update
