// Wrapper lookup and the capture status derived from it and the journal.
#include "wrapper/capture_status.hpp"

#include "journal/normalise.hpp"

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>
#include <unordered_set>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/unicode.hpp"
#include "journal/locations.hpp"
#include "platform/platform.hpp"

namespace kelmora::wrapper {

namespace {

fs::path path_of(std::string_view text) { return platform::path_from_text(text); }

// Outside Windows a backslash is an ordinary file name character, so it must not be stripped
// there.
bool is_separator(char c) { return c == '/' || (platform::is_windows() && c == '\\'); }

// The platform's normal path form: "/" to "\" on Windows, no repeated separators or "." components,
// no trailing separator (a root such as "/" or "C:\" keeps its own).
std::string normal_form(std::string_view text) {
  std::string normal = platform::normal_path_text(text);
  // Strips trailing separators but stops at a root. On Windows "C:\tools\" becomes "C:\tools",
  // while "C:\" stays, because "C:" alone means the current folder of that drive. A lone "/" never
  // enters the loop.
  while (normal.size() > 1 && is_separator(normal.back())) {
    const bool drive_root = platform::is_windows() && normal.size() == 3 && normal[1] == ':';
    // True when the text consists of separators alone; stripping one would change which root it
    // names.
    const bool unc_or_root =
        normal.find_first_not_of(platform::is_windows() ? "\\/" : "/") == std::string::npos;
    if (drive_root || unc_or_root) break;
    normal.pop_back();
  }
  return normal;
}

bool is_wrapper_file(const fs::path& candidate) {
  std::error_code ec;
  // Follows symbolic links, so a link to a regular file counts as a wrapper. The type is tested
  // before ec because ec may be set for a missing file too.
  const fs::file_status status = fs::status(candidate, ec);
  if (status.type() == fs::file_type::not_found) return false;
  if (ec) {
    // Some further error codes also amount to "not there". Whatever remains, such as denied
    // access, is thrown, so that it is not mistaken for an absent wrapper.
    if (platform::means_absent(ec)) return false;
    throw FileError(platform::error_message(ec, candidate));
  }
  return status.type() == fs::file_type::regular;
}

// Replaces every occurrence from left to right. The search resumes behind the inserted value, so a
// value that contains the key is not expanded again. The key must not be empty, or the loop would
// not end.
std::string replace_all(std::string text, std::string_view key, std::string_view value) {
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

}  // namespace

std::string_view missing_message_de() {
  return "Kein Wrapper verwendet; deshalb sind noch keine Signaturdaten vorhanden.";
}

nlohmann::ordered_json CaptureStatus::to_json() const {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // output.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["state"] = state;
  j["installed"] = installed;
  j["has_data"] = has_data;
  j["wrapper_path"] = wrapper_path;
  j["direct_count"] = direct_count;
  j["converted_count"] = converted_count;
  j["message_de"] = message_de;
  j["message_en"] = message_en;
  return j;
}

fs::path bundled_file(std::string_view name) { return kelmora::bundle_folder() / path_of(name); }

fs::path wrapper_install_directory() {
  // LOCALAPPDATA is used as it stands when set, even when empty; the home folder stands in when unset.
  const auto local_app_data = platform::get_env("LOCALAPPDATA");
  const fs::path base = local_app_data ? path_of(*local_app_data) : platform::home_folder();
  return base / "TervaneSoftware" / "Kelmora" / "LocalWrapper";
}

fs::path installed_wrapper_path() { return wrapper_install_directory() / path_of(WRAPPER_FILENAME); }

std::vector<fs::path> wrapper_candidates(const std::optional<fs::path>& source_root) {
  // The order of insertion is the order of preference, since detect_wrapper_status() stops at the
  // first hit.
  std::vector<std::string> texts;
  if (const auto env = platform::get_env(WRAPPER_ENV)) {
    const std::string value = text::trim(*env);
    // A variable holding nothing but white space is treated like an unset one.
    if (!value.empty()) texts.push_back(value);
  }
  if (source_root) {
    texts.push_back(platform::path_text(*source_root / path_of(LEGACY_WRAPPER_FILENAME)));
    texts.push_back(platform::path_text(*source_root / path_of(WRAPPER_FILENAME)));
  }
  texts.push_back(platform::path_text(installed_wrapper_path()));

  std::vector<fs::path> candidates;
  std::unordered_set<std::string> seen;
  for (const auto& text : texts) {
    std::string normal = normal_form(text);
    // The folded text serves only for comparison: a duplicate is dropped, the earlier entry keeps
    // its rank, and the returned path keeps its own upper and lower case.
    if (!seen.insert(text::casefold(normal)).second) continue;
    candidates.push_back(path_of(normal));
  }
  return candidates;
}

CaptureStatus detect_wrapper_status(const std::optional<fs::path>& source_root, const RecordList& records) {
  CaptureStatus status;
  for (const auto& candidate : wrapper_candidates(source_root)) {
    // A FileError thrown here leaves the function at once, so later candidates are not tried after
    // an unreadable one.
    if (is_wrapper_file(candidate)) {
      status.installed = true;
      status.wrapper_path = platform::path_text(candidate);
      break;
    }
  }
  // Any record counts as data, whatever its capture mode, so has_data can be true while both
  // counters stay 0. Of five records with three direct, one converted and one of another mode, the
  // counts are 3 and 1.
  status.has_data = !records.empty();
  for (const auto& record : records) {
    const std::string_view mode = record[Field::CaptureMode];
    if (mode == CAPTURE_LOCAL_WRAPPER) {
      ++status.direct_count;
    } else if (mode == CAPTURE_CONVERTED) {
      ++status.converted_count;
    }
  }
  // The two flags alone choose among the four states; the counters only fill in the text of this
  // one.
  if (status.installed && status.has_data) {
    status.state = "active";
    const std::string direct = std::to_string(status.direct_count);
    const std::string converted = std::to_string(status.converted_count);
    status.message_de = replace_all(
        replace_all(
            "Lokaler Wrapper erkannt. {direct_count} Einträge wurden direkt erfasst; {converted_count} "
            "vorhandene Einträge werden beim Anzeigen wrapperkompatibel umgerechnet.",
            "{direct_count}", direct),
        "{converted_count}", converted);
    status.message_en = replace_all(
        replace_all(
            "Local wrapper detected. {direct_count} records were captured directly; {converted_count} "
            "existing records are converted to the wrapper-compatible view when displayed.",
            "{direct_count}", direct),
        "{converted_count}", converted);
  } else if (status.installed) {
    // No records exist in this branch, so both counters are 0.
    status.state = "ready";
    status.message_de = "Ein lokaler Wrapper ist vorhanden, hat aber noch keine Signaturdaten erfasst.";
    status.message_en = "A local wrapper is available, but it has not captured any signature data yet.";
  } else if (status.has_data) {
    // Direct captures may still be counted here, for instance when the wrapper was removed after
    // recording; the state reflects only that none is found now.
    status.state = "converted";
    status.message_de =
        "Kein installierter Wrapper erkannt. Vorhandene Signaturprotokolle werden nur für die Anzeige "
        "wrapperkompatibel umgerechnet; die Rohdaten bleiben unverändert.";
    status.message_en =
        "No installed wrapper was detected. Existing signing logs are converted only for the "
        "wrapper-compatible "
        "display; raw data remains unchanged.";
  } else {
    status.state = "missing";
    status.message_de = std::string(missing_message_de());
    status.message_en = "No wrapper is in use, so no signature data is available yet.";
  }
  return status;
}

}  // namespace kelmora::wrapper
