/*
 * Runs the daily check as load, ask, save and evaluate. A state already stamped with today's date
 * goes straight to evaluation. Otherwise the date is stamped, apply_online_answer works on a copy,
 * and the copy replaces the state only on success. A failure therefore keeps the earlier findings
 * and adds last_error, so a deadline that has begun goes on counting while the computer is
 * offline.
 */
#include "update/update_check.hpp"

#include <nlohmann/json.hpp>

#include "core/unicode.hpp"
#include "update/calendar_date.hpp"

namespace kelmora::update {

namespace {

std::string member_text(const json::Value& object, const char* key) {
  const auto it = object.find(key);
  return value_text(it == object.end() ? nullptr : &*it);
}

// The kind of failure recorded in last_error.
std::string failure_kind(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const FetchError& e) {
    return std::string(failure_name(e.kind()));
  } catch (const InvalidVersion&) {
    return "invalid_version";
  } catch (const json::Value::exception&) {
    return std::string(failure_name(FetchFailure::json));
  } catch (...) {
    return "error";
  }
}

// The online step: fetch the document and fold its answer into the state. Throws on every failure,
// leaving the state as it was.
void apply_online_answer(UpdateState& state, std::string_view current_version,
                         std::string_view installation_id, const std::string& today_text,
                         const Fetcher& fetch) {
  const std::string url = build_version_request_url(installation_id, current_version);
  const json::Value payload = fetch ? fetch(url) : fetch_version_payload(url);
  // A fetcher passed in by the caller may return any JSON value, so the check is needed here as
  // well as in parse_version_payload.
  if (!payload.is_object()) throw FetchError(FetchFailure::not_object, "Versionsantwort ist kein Objekt");
  const std::string version = text::trim(member_text(payload, "version"));
  // Called for its exception alone. Everything that can reject the answer comes before the first
  // change to the state.
  version_tuple(version);  // throws for an invalid (or missing) version
  const bool newer = is_newer(version, current_version);

  state.erase("last_error");
  if (newer) {
    // The first detection date stays when a still newer version replaces latest_version, so a
    // series of releases does not restart the deadline.
    if (member_text(state, "detected_date").empty()) state["detected_date"] = today_text;
    state["latest_version"] = version;
    std::string page_url = member_text(payload, "page_url");
    state["page_url"] = page_url.empty() ? UPDATE_PAGE_URL : page_url;
  } else {
    // With nothing newer on offer the detection date goes too, and the next release starts a full
    // period of its own.
    state.erase("latest_version");
    state.erase("detected_date");
    state.erase("page_url");
  }
}

}  // namespace

UpdateNotice check_for_update(std::string_view current_version, std::string_view installation_id,
                              const std::optional<fs::path>& state_path, const std::optional<Date>& today,
                              const Fetcher& fetch) {
  // The day is fixed once, so a check that runs past midnight stamps and evaluates the same date.
  const Date day = today ? *today : local_today();
  const std::string today_text = calendar::date_text(day.year, day.month, day.day);

  UpdateState state = load_update_state(state_path);
  if (member_text(state, "last_check_date") == today_text)
    return evaluate_update_state(state, current_version, day);

  // Recorded before the request, so that a failed check is not repeated on the same day.
  state["last_check_date"] = today_text;
  UpdateState answered = state;
  try {
    apply_online_answer(answered, current_version, installation_id, today_text, fetch);
    state = std::move(answered);
  } catch (const FetchError& e) {
    // Leaves before the save, so today's stamp is not written and the next start can ask again.
    if (e.kind() == FetchFailure::aborted) throw UpdateCheckAborted();
    state["last_error"] = std::string(failure_name(e.kind()));
  } catch (...) {
    state["last_error"] = failure_kind(std::current_exception());
  }
  save_update_state(state, state_path);
  return evaluate_update_state(state, current_version, day);
}

}  // namespace kelmora::update
