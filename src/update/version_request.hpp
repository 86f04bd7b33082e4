#pragma once
// The version request: its address, the HTTPS client (libcurl) and the reading of the answer.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "update/update_notice.hpp"

namespace kelmora::update {

namespace fs = std::filesystem;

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

}  // namespace kelmora::update
