/*
 * Resolves the workspace and signing folder from an environment variable, then a build-time folder
 * if it exists, then a fallback, which for the signing folder is the workspace. Whether the
 * installed data folder stands beside the executable decides the bundle folder and whether the
 * development workspace is considered. No result is kept here, so a later call can answer
 * differently.
 */
#include "journal/locations.hpp"

#include <string>

#include "core/unicode.hpp"
#include "journal/executable_folder.hpp"
#include "journal/text_match.hpp"
#include "platform/platform.hpp"

namespace kelmora {

namespace {

// An environment variable's value trimmed; nullopt when unset or blank.
std::optional<fs::path> folder_from_env(std::string_view name) {
  const auto value = platform::get_env(name);
  if (!value) return std::nullopt;
  std::string trimmed;
  if (text::is_valid_utf8(*value)) {
    trimmed = journal_text::trim(*value);
  } else {
    // Bytes that are not UTF-8 lose only ASCII blanks (space, 0x09 to 0x0D) at the ends; the rest
    // stays byte for byte.
    std::string_view v = *value;
    while (!v.empty() && (v.front() == ' ' || (v.front() >= 0x09 && v.front() <= 0x0D))) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || (v.back() >= 0x09 && v.back() <= 0x0D))) v.remove_suffix(1);
    trimmed = std::string(v);
  }
  if (trimmed.empty()) return std::nullopt;
  return platform::path_from_text(trimmed);
}

bool is_folder(const fs::path& path) {
  // The error code overload turns a failed lookup into false instead of an exception.
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

fs::path application_data_folder() {
  const auto local = platform::get_env("LOCALAPPDATA");
  const fs::path base = local ? platform::path_from_text(*local) : platform::home_folder();
  return base / "TervaneSoftware" / "Kelmora";
}

bool is_packaged_run() {
  // An unknown executable folder counts as a development run.
  const auto folder = executable_folder();
  return folder && is_folder(*folder / build::INSTALLED_DATA_RELDIR);
}

fs::path bundle_folder_for(const fs::path& executable_dir) {
  // Folds the ".." as text: /opt/k/bin/../share/kelmora becomes /opt/k/share/kelmora.
  const fs::path installed = (executable_dir / build::INSTALLED_DATA_RELDIR).lexically_normal();
  if (is_folder(installed)) return installed;
  return platform::path_from_text(build::SOURCE_DATA_DIR);
}

fs::path bundle_folder() {
  const auto folder = executable_folder();
  return folder ? bundle_folder_for(*folder) : platform::path_from_text(build::SOURCE_DATA_DIR);
}

fs::path bundled_resource(std::string_view name) { return bundle_folder() / platform::path_from_text(name); }

fs::path default_workspace() {
  // Taken without checking that it exists, so a mistyped path is not replaced by a default.
  if (auto root = folder_from_env("KELMORA_ROOT")) return *root;
  const fs::path development = platform::path_from_text(DEVELOPMENT_ROOT);
  if (!is_packaged_run() && is_folder(development)) return development;
  return application_data_folder() / "data";
}

fs::path default_source_root(const std::optional<fs::path>& workspace) {
  if (auto root = folder_from_env("TERVANE_SIGNING_ROOT")) return *root;
  const fs::path central = platform::path_from_text(CENTRAL_SIGNING_ROOT);
  if (is_folder(central)) return central;
  return workspace ? *workspace : default_workspace();
}

}  // namespace kelmora
