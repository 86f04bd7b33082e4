#pragma once
// The once-a-day update check and the update deadline. Nothing here talks to the user: the result is
// an UpdateNotice that the desktop program turns into dialogs.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "core/timestamp.hpp"
#include "kelmora/build_settings.hpp"

namespace kelmora::update {

namespace fs = std::filesystem;

inline const std::string VERSION_URL =
    std::string("https://") + build::WEB_HOST + "/tervane-software/Kelmora/version.json";
inline const std::string UPDATE_PAGE_URL =
    std::string("https://") + build::WEB_HOST + "/tervane-software/Kelmora/";
inline constexpr int MANDATORY_AFTER_DAYS = 90;
inline constexpr std::string_view UPDATE_STATE_FILENAME = "update-state.json";
inline constexpr std::string_view USER_AGENT = "Kelmora-Update/1";
// The largest version document accepted, in bytes.
inline constexpr std::size_t MAX_PAYLOAD_BYTES = 65536;

// The result of evaluating the update state. Immutable: all fields are set at construction; notices
// with equal fields are equal.
class UpdateNotice {
 public:
  explicit UpdateNotice(bool newer_available = false, std::string latest_version = {},
                        std::string page_url = UPDATE_PAGE_URL, int days_remaining = MANDATORY_AFTER_DAYS,
                        bool blocked = false, bool checked_today = false, std::string error = {})
      : newer_available_(newer_available),
        latest_version_(std::move(latest_version)),
        page_url_(std::move(page_url)),
        days_remaining_(days_remaining),
        blocked_(blocked),
        checked_today_(checked_today),
        error_(std::move(error)) {}

  // A version newer than the running one is known.
  bool newer_available() const { return newer_available_; }
  // That newer version (empty when none).
  const std::string& latest_version() const { return latest_version_; }
  // The download page to offer.
  const std::string& page_url() const { return page_url_; }
  // Whole days left before the update becomes mandatory.
  int days_remaining() const { return days_remaining_; }
  // The deadline has passed: the desktop program tells the user and closes.
  bool blocked() const { return blocked_; }
  // The online check has already run today.
  bool checked_today() const { return checked_today_; }
  // Non-empty when the last online check failed (a short name of the kind of failure).
  const std::string& error() const { return error_; }

  friend bool operator==(const UpdateNotice&, const UpdateNotice&) = default;

 private:
  bool newer_available_;
  std::string latest_version_;
  std::string page_url_;
  int days_remaining_;
  bool blocked_;
  bool checked_today_;
  std::string error_;
};

// A calendar date (local). Only year, month and day of CivilTime are used.
using Date = timeutil::CivilTime;
// Today's date in the computer's local time zone.
Date local_today();

// update-state.json in the application data folder. Creates nothing.
fs::path default_update_state_file();

// ---- versions --------------------------------------------------------------------------------

// One part of a version number: its decimal digits in ASCII without leading zeros ("0" for zero), so
// parts of any size compare correctly.
using VersionPart = std::string;
using VersionTuple = std::vector<VersionPart>;

// Thrown for a version text that is not one or more dot-separated runs of decimal digits (any Unicode
// decimal digit counts). what() is "Ungueltige Versionsnummer".
class InvalidVersion : public Error {
 public:
  InvalidVersion() : Error("Ungueltige Versionsnummer") {}
};

// The parts of a version text after trimming white space. Throws InvalidVersion.
VersionTuple version_tuple(std::string_view text);
// True when `candidate` is newer than `current` (shorter sequences are padded with zeros). Throws
// InvalidVersion when either is invalid.
bool is_newer(std::string_view candidate, std::string_view current);

// ---- state file ------------------------------------------------------------------------------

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

// The text form in which the update check reads a state or document value: empty for a missing value
// and for null, false, 0, 0.0, "", [] and {}; strings as they are; other values as Python prints them.
std::string value_text(const json::Value* value);

// ---- the request -----------------------------------------------------------------------------

// VERSION_URL?installation_id=...&version=... in form encoding.
std::string build_version_request_url(std::string_view installation_id, std::string_view version);

// Why a version request failed. The name of each kind (failure_name) is what the state file records
// in last_error.
enum class FetchFailure {
  connection,   // name resolution, refused or broken connection, protocol errors
  timeout,      // no connection or no new byte within the time-out
  certificate,  // the server's certificate or host name did not verify
  http_status,  // the final answer was not a success status
  too_large,    // more than MAX_PAYLOAD_BYTES
  encoding,     // the body is not UTF-8
  json,         // the body is not JSON
  not_object,   // the JSON value is not an object
  aborted,      // the caller asked to stop
};
std::string_view failure_name(FetchFailure kind);

class FetchError : public Error {
 public:
  FetchError(FetchFailure kind, const std::string& message) : Error(message), kind_(kind) {}
  FetchFailure kind() const { return kind_; }

 private:
  FetchFailure kind_;
};

struct FetchOptions {
  // Trust only this certificate authority file (tests); empty: the system's store.
  std::optional<fs::path> ca_file;
  // Applies to connecting and to every wait for the next bytes.
  std::chrono::milliseconds timeout{10000};
  // Polled several times a second during the request; returning true stops it at once with
  // FetchFailure::aborted.
  std::function<bool()> should_abort;
};

// HTTPS GET with certificate and host-name checks, redirects followed, User-Agent "Kelmora-Update/1".
// Returns the decoded JSON object; throws FetchError for every problem.
json::Value fetch_version_payload(const std::string& url, const FetchOptions& options = {});
// The decoding step alone: at most MAX_PAYLOAD_BYTES of UTF-8 JSON holding an object. Throws FetchError.
json::Value parse_version_payload(std::string_view body);

// Any operation that takes the request address and returns the decoded version document.
using Fetcher = std::function<json::Value(const std::string& url)>;

// Thrown by check_for_update when the fetcher stopped with FetchFailure::aborted (the program is
// closing): the state file is then left as it was.
class UpdateCheckAborted : public Error {
 public:
  UpdateCheckAborted() : Error("Update-Pruefung abgebrochen") {}
};

// The daily check: at most one request per calendar day, recorded in the state file. Every failure of
// the online step is recorded in last_error and never thrown; a failure to write the state file is
// thrown (kelmora::Error), as is UpdateCheckAborted.
UpdateNotice check_for_update(std::string_view current_version, std::string_view installation_id,
                              const std::optional<fs::path>& state_path = std::nullopt,
                              const std::optional<Date>& today = std::nullopt, const Fetcher& fetch = {});

}  // namespace kelmora::update
