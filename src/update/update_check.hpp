#pragma once
// The once-a-day update check and the update deadline. Nothing here talks to the user: the result is
// an UpdateNotice that the desktop program turns into dialogs. The parts it is made of have headers of
// their own (the notice, version numbers, the state file, the request); this one includes them all.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "update/update_notice.hpp"
#include "update/update_state.hpp"
#include "update/value_text.hpp"
#include "update/version_number.hpp"
#include "update/version_request.hpp"

namespace kelmora::update {

namespace fs = std::filesystem;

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
