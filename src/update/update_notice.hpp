#pragma once
// What the update check concludes, and the fixed facts it works with: the addresses of the version
// document and the download page, the deadline, the state file's name. Nothing here talks to the user:
// the desktop program turns an UpdateNotice into dialogs.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/timestamp.hpp"
#include "kelmora/build_settings.hpp"

namespace kelmora::update {

inline const std::string VERSION_URL =
    std::string("https://") + build::WEB_HOST + "/tervane-software/Kelmora/version.json";
inline const std::string UPDATE_PAGE_URL =
    std::string("https://") + build::WEB_HOST + "/tervane-software/Kelmora/";
inline constexpr int MANDATORY_AFTER_DAYS = 90;
inline constexpr std::string_view UPDATE_STATE_FILENAME = "update-state.json";
inline constexpr std::string_view USER_AGENT = "Kelmora-Update/1";
// The largest version document accepted, in bytes.
inline constexpr std::size_t MAX_PAYLOAD_BYTES = 65536;

// The result of evaluating the update state; notices with equal fields are equal.
struct UpdateNotice {
  // A version newer than the running one is known.
  bool newer_available = false;
  // That newer version (empty when none).
  std::string latest_version;
  // The download page to offer.
  std::string page_url = UPDATE_PAGE_URL;
  // Whole days left before the update becomes mandatory.
  int days_remaining = MANDATORY_AFTER_DAYS;
  // The deadline has passed: the desktop program tells the user and closes.
  bool blocked = false;
  // The online check has already run today.
  bool checked_today = false;
  // Non-empty when the last online check failed (a short name of the kind of failure).
  std::string error;

  friend bool operator==(const UpdateNotice&, const UpdateNotice&) = default;
};

// A calendar date (local). Only year, month and day of CivilTime are used.
using Date = timeutil::CivilTime;
// Today's date in the computer's local time zone.
Date local_today();

}  // namespace kelmora::update
