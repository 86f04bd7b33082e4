#include "azure/profile.hpp"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "azure/profile_json.hpp"
#include "core/files.hpp"
#include "core/json_reader.hpp"
#include "core/unicode.hpp"
#include "platform/platform.hpp"

namespace kelmora::azure {

namespace {

std::array<std::string, 15> make_endpoints() {
  std::array<std::string, 15> out;
  for (std::size_t i = 0; i < AZURE_REGIONS.size(); ++i) {
    out[i] = "https://" + std::string(AZURE_REGIONS[i]) + "." + std::string(AZURE_SIGNING_DOMAIN);
  }
  return out;
}

const json::Value* member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

std::string trimmed(std::string_view text) {
  return text::is_valid_utf8(text) ? text::trim(text) : std::string(text);
}

bool is_ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool is_ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// ^[A-Za-z][A-Za-z0-9-]*[A-Za-z0-9]$ without "--", with a length in characters from `min` to `max`.
bool valid_name(const std::string& name, std::size_t min, std::size_t max) {
  if (!text::is_valid_utf8(name)) return false;
  const std::size_t length = text::length(name);
  if (length < min || length > max || name.size() < 2) return false;
  if (!is_ascii_alpha(name.front()) || !is_ascii_alnum(name.back())) return false;
  for (const char c : name) {
    if (!is_ascii_alnum(c) && c != '-') return false;
  }
  return name.find("--") == std::string::npos;
}

// True when the endpoint is an https URL whose host lies below the signing domain. Beyond the plain
// reading of the URL, characters on which URL readers disagree (back slashes, white space, control
// characters) and host names other than plain ASCII labels are refused, so that the signing client
// cannot be sent to a different host than the one checked here.
bool valid_endpoint(const std::string& endpoint) {
  for (const char ch : endpoint) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F || c == '\\') return false;
  }
  if (text::is_valid_utf8(endpoint)) {
    for (const char32_t cp : text::decode(endpoint)) {
      if (text::is_space(cp) || (cp >= 0x80 && cp <= 0x9F)) return false;
    }
  } else {
    return false;
  }
  const auto colon = endpoint.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  const std::string scheme = endpoint.substr(0, colon);
  std::string scheme_lower;
  for (const char c : scheme) scheme_lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (scheme_lower != "https") return false;
  const std::string_view rest = std::string_view(endpoint).substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  const std::string_view after = rest.substr(2);
  const std::string_view netloc = after.substr(0, after.find_first_of("/?#"));
  const auto at = netloc.rfind('@');
  const std::string_view hostinfo = at == std::string_view::npos ? netloc : netloc.substr(at + 1);
  if (hostinfo.find('[') != std::string_view::npos || hostinfo.find(']') != std::string_view::npos)
    return false;
  const std::string_view host = hostinfo.substr(0, hostinfo.find(':'));
  if (host.empty()) return false;
  std::string host_lower;
  for (const char c : host) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.') return false;
    host_lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  const std::string suffix = "." + std::string(AZURE_SIGNING_DOMAIN);
  return host_lower.size() > suffix.size() &&
         host_lower.compare(host_lower.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::vector<std::string> default_credentials() {
  return {AZURE_CLI_EXCLUDE_CREDENTIALS.begin(), AZURE_CLI_EXCLUDE_CREDENTIALS.end()};
}

std::string profile_error_prefix() { return "Die Azure-Metadatendatei ist nicht lesbar: "; }

}  // namespace

const std::array<std::string, 15> AZURE_ENDPOINTS = make_endpoints();

json::Value AzureProfile::to_json() const {
  json::Value out = json::Value::object();
  out["Endpoint"] = Endpoint;
  out["CodeSigningAccountName"] = CodeSigningAccountName;
  out["CertificateProfileName"] = CertificateProfileName;
  out["ExcludeCredentials"] = ExcludeCredentials;
  return out;
}

fs::path local_app_root() {
  const auto local = platform::get_env("LOCALAPPDATA");
  const fs::path base = local ? platform::path_from_text(*local) : platform::home_folder();
  return base / "TervaneSoftware" / "Kelmora";
}

fs::path user_profile_path() { return local_app_root() / "Azure" / std::string(AZURE_PROFILE_FILENAME); }

std::vector<fs::path> profile_candidates(const std::optional<fs::path>& source_root) {
  std::vector<fs::path> candidates;
  if (const auto env = platform::get_env(AZURE_PROFILE_ENV)) {
    const std::string value = trimmed(*env);
    if (!value.empty()) candidates.push_back(platform::path_from_text(value));
  }
  if (source_root) {
    for (const char* name :
         {"TervaneSoftwarePublic.metadata.json", "artifact-signing.metadata.json", "metadata.json"}) {
      candidates.push_back(*source_root / name);
    }
  }
  candidates.push_back(user_profile_path());

  std::vector<fs::path> unique;
  std::vector<std::string> seen;
  for (auto& candidate : candidates) {
    const std::string text = platform::path_text(candidate);
    const std::string key = text::is_valid_utf8(text) ? text::casefold(text) : text;
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    unique.push_back(std::move(candidate));
  }
  return unique;
}

std::string detail::clean_text(const json::Value* value) {
  if (value == nullptr || json::is_falsy(*value)) return {};
  const std::string text = value->is_string() ? value->get_ref<const std::string&>() : compact_text(*value);
  return trimmed(text);
}

AzureProfile validate_profile(const json::Value& raw) {
  AzureProfile profile;

  std::string endpoint = detail::clean_text(member(raw, "Endpoint"));
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  if (!valid_endpoint(endpoint)) {
    throw ProfileValidationError("Der Endpoint muss eine HTTPS-Adresse unter " +
                                 std::string(AZURE_SIGNING_DOMAIN) + " sein.");
  }
  profile.Endpoint = std::move(endpoint);

  profile.CodeSigningAccountName = detail::clean_text(member(raw, "CodeSigningAccountName"));
  if (!valid_name(profile.CodeSigningAccountName, 3, 24)) {
    throw ProfileValidationError("Der Code-Signing-Kontoname ist nicht gültig.");
  }
  profile.CertificateProfileName = detail::clean_text(member(raw, "CertificateProfileName"));
  if (!valid_name(profile.CertificateProfileName, 5, 100)) {
    throw ProfileValidationError("Der Zertifikatsprofilname ist nicht gültig.");
  }

  const json::Value* kinds = member(raw, "ExcludeCredentials");
  if (kinds != nullptr) {
    if (!kinds->is_array()) throw ProfileValidationError("ExcludeCredentials muss eine Liste sein.");
    for (const auto& entry : *kinds) {
      if (!entry.is_string()) continue;
      const auto& kind = entry.get_ref<const std::string&>();
      if (std::find(AZURE_CLI_EXCLUDE_CREDENTIALS.begin(), AZURE_CLI_EXCLUDE_CREDENTIALS.end(), kind) !=
          AZURE_CLI_EXCLUDE_CREDENTIALS.end()) {
        profile.ExcludeCredentials.push_back(kind);
      }
    }
  }
  if (profile.ExcludeCredentials.empty()) profile.ExcludeCredentials = default_credentials();
  return profile;
}

AzureProfile parse_profile_text(std::string_view bytes) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  if (const auto bad = text::first_invalid_utf8(bytes)) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned>(static_cast<unsigned char>(bytes[*bad])));
    throw ProfileValidationError("Die Azure-Metadatendatei ist kein gültiges UTF-8 (Byte " +
                                 std::string(hex) + " an Position " + std::to_string(*bad) + ").");
  }
  json::Value value;
  try {
    value = json::read(bytes);
  } catch (const json::ReadError& e) {
    throw ProfileValidationError(profile_error_prefix() + e.what());
  }
  if (!value.is_object())
    throw ProfileValidationError("Die Azure-Metadatendatei muss ein JSON-Objekt enthalten.");

  json::Value kept = json::Value::object();
  for (const auto& [key, entry] : value.items()) {
    if (looks_like_credential(key)) {
      throw ProfileValidationError(
          "Kennwörter, Secrets und Tokens dürfen nicht in der Metadatendatei stehen.");
    }
  }
  for (const auto& [key, entry] : value.items()) {
    if (std::find(PROFILE_KEYS.begin(), PROFILE_KEYS.end(), key) != PROFILE_KEYS.end()) kept[key] = entry;
  }
  return validate_profile(kept);
}

AzureProfile read_profile_file(const fs::path& path) {
  std::string bytes;
  try {
    bytes = files::read_file(path);
  } catch (const std::exception& e) {
    throw ProfileValidationError(profile_error_prefix() + e.what());
  }
  return parse_profile_text(bytes);
}

AzureProfileStatus detect_azure_profile(const std::optional<fs::path>& source_root) {
  std::string first_error;
  for (const auto& candidate : profile_candidates(source_root)) {
    if (!files::is_regular_file(candidate)) continue;
    try {
      AzureProfile profile = read_profile_file(candidate);
      return AzureProfileStatus{"readable", true, platform::path_text(candidate), std::move(profile), {}};
    } catch (const std::exception& e) {
      if (first_error.empty()) first_error = platform::path_text(candidate) + ": " + e.what();
    }
  }
  if (!first_error.empty()) return AzureProfileStatus{"invalid", false, {}, std::nullopt, first_error};
  return AzureProfileStatus{"missing", false, {}, std::nullopt, std::string(PROFILE_MISSING_TEXT)};
}

std::string format_profile(const AzureProfile& profile) {
  json::WriteOptions options;
  options.indent = 2;
  options.ensure_ascii = true;
  options.newline = "\n";
  return json::write(profile.to_json(), options) + "\n";
}

fs::path save_user_profile(std::string_view endpoint, std::string_view account_name,
                           std::string_view certificate_profile_name) {
  json::Value raw = json::Value::object();
  raw["Endpoint"] = std::string(endpoint);
  raw["CodeSigningAccountName"] = std::string(account_name);
  raw["CertificateProfileName"] = std::string(certificate_profile_name);
  raw["ExcludeCredentials"] = default_credentials();
  const AzureProfile profile = validate_profile(raw);

  const fs::path target = user_profile_path();
  files::create_directories(target.parent_path());
  files::write_file_atomic(target, format_profile(profile), files::WriteOptions{.owner_only = true});
  return target;
}

fs::path import_user_profile(const fs::path& path) {
  const AzureProfile profile = read_profile_file(path);
  return save_user_profile(profile.Endpoint, profile.CodeSigningAccountName, profile.CertificateProfileName);
}

}  // namespace kelmora::azure
