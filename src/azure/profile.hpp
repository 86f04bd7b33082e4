#pragma once
// The user's Azure Artifact Signing metadata file: finding it, checking it, reading it without ever
// taking a credential from it, and writing a cleaned copy into the application data folder. The file
// holds identifiers only; a file with any key that looks like a password, secret or token is refused.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "kelmora/build_settings.hpp"

namespace kelmora::azure {

namespace fs = std::filesystem;

inline constexpr std::string_view AZURE_PROFILE_FILENAME = "metadata.json";
inline constexpr std::string_view AZURE_PROFILE_ENV = "KELMORA_AZURE_METADATA";
inline constexpr std::string_view AZURE_SIGNING_DOMAIN = build::AZURE_SIGNING_DOMAIN;

// The regional endpoints offered to the user: "https://<region>." AZURE_SIGNING_DOMAIN.
inline constexpr std::array<std::string_view, 15> AZURE_REGIONS = {"brs",  "cus", "eus", "jpe",  "krc",
                                                                   "ncus", "neu", "plc", "scus", "swn",
                                                                   "wcus", "weu", "wus", "wus2", "wus3"};
extern const std::array<std::string, 15> AZURE_ENDPOINTS;

// Credential kinds the signing client may skip; also the default list, in this order. The Azure
// command-line login is not among them, so the client falls back to it.
inline constexpr std::array<std::string_view, 9> AZURE_CLI_EXCLUDE_CREDENTIALS = {
    "EnvironmentCredential",      "ManagedIdentityCredential",   "WorkloadIdentityCredential",
    "SharedTokenCacheCredential", "VisualStudioCredential",      "VisualStudioCodeCredential",
    "AzurePowerShellCredential",  "AzureDeveloperCliCredential", "InteractiveBrowserCredential"};

// The only keys read from or written to a metadata file (compared exactly, letter case included).
inline constexpr std::array<std::string_view, 4> PROFILE_KEYS = {
    "Endpoint", "ExcludeCredentials", "CertificateProfileName", "CodeSigningAccountName"};

// Validated signing metadata.
struct AzureProfile {
  std::string Endpoint;                         // trimmed, without trailing slashes
  std::string CodeSigningAccountName;           // trimmed
  std::string CertificateProfileName;           // trimmed
  std::vector<std::string> ExcludeCredentials;  // kinds from AZURE_CLI_EXCLUDE_CREDENTIALS, never empty

  // The four entries in this order.
  json::Value to_json() const;
  friend bool operator==(const AzureProfile&, const AzureProfile&) = default;
};

// The result of looking for a metadata file.
struct AzureProfileStatus {
  std::string state;                    // "readable", "invalid" or "missing"
  bool readable = false;                // state == "readable"
  std::string path;                     // the file that was read; empty otherwise
  std::optional<AzureProfile> profile;  // set exactly when readable
  std::string error;                    // empty when readable; "<path>: <message>" or the missing text
};

inline constexpr std::string_view PROFILE_MISSING_TEXT =
    "Keine lesbare Azure-Artifact-Signing-Metadatendatei gefunden.";

// A bad metadata file or value; what() is the German message shown to the user unchanged.
class ProfileValidationError : public Error {
 public:
  using Error::Error;
};

// %LOCALAPPDATA%\TervaneSoftware\Kelmora (the home folder when LOCALAPPDATA is unset).
fs::path local_app_root();
// Azure\metadata.json in the application data folder: the only file written here.
fs::path user_profile_path();

// Where to look, in order: KELMORA_AZURE_METADATA (trimmed, when not empty), the three names in the
// source root, then user_profile_path(). Paths equal after case folding appear once.
std::vector<fs::path> profile_candidates(const std::optional<fs::path>& source_root = std::nullopt);

// Checks the raw entries (a JSON object; missing keys count as absent). Throws ProfileValidationError.
AzureProfile validate_profile(const json::Value& raw);
// Reads and checks a file. Throws ProfileValidationError.
AzureProfile read_profile_file(const fs::path& path);
// The same from the file's bytes (a leading byte-order mark is skipped).
AzureProfile parse_profile_text(std::string_view bytes);

// Tries every candidate; never throws because of a candidate's content.
AzureProfileStatus detect_azure_profile(const std::optional<fs::path>& source_root = std::nullopt);

// The exact bytes save_user_profile writes: the four keys, two-space indentation, non-ASCII escaped.
std::string format_profile(const AzureProfile& profile);
// Validates the three identifiers with the full default credential list and writes user_profile_path()
// atomically; the temporary file is created owner-only (0600), so the profile is never readable by
// others, not even for a moment. Returns the path written. Throws ProfileValidationError or kelmora::Error.
fs::path save_user_profile(std::string_view endpoint, std::string_view account_name,
                           std::string_view certificate_profile_name);
// Reads a file and saves its three identifiers (always with all nine credential kinds).
fs::path import_user_profile(const fs::path& path);

// ---- internals ------------------------------------------------------------------------------
// The single steps, reachable for the tests and fuzzers; callers outside this subsystem use the
// functions above.
namespace detail {

// Empty for absent, null, false, 0, "", [] and {}; text unchanged; other values in a text form; then
// trimmed.
std::string clean_text(const json::Value* value);

}  // namespace detail

}  // namespace kelmora::azure
