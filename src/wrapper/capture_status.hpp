#pragma once
// Wrapper support: whether a SignTool wrapper is in use, the capture status derived from it and the
// journal, and the installation of the shipped wrapper files into the user's profile.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "journal/record.hpp"

namespace kelmora::wrapper {

namespace fs = std::filesystem;

inline constexpr std::string_view WRAPPER_FILENAME = "Kelmora-SignTool-Wrapper.ps1";
inline constexpr std::string_view WRAPPER_HELP_FILENAME = "WRAPPER-EINRICHTUNG.txt";
inline constexpr std::string_view AZURE_HELP_FILENAME = "AZURE-EINRICHTUNG.txt";
// Wrapper name of the older signing set-up, looked for in the source root before WRAPPER_FILENAME.
inline constexpr std::string_view LEGACY_WRAPPER_FILENAME = "sign-with-tervanesoftware.ps1";
inline constexpr std::string_view WRAPPER_ENV = "KELMORA_WRAPPER";

inline constexpr std::string_view MISSING_FILES_MESSAGE = "Die mitgelieferten Wrapper-Dateien fehlen.";

// The capture status; to_json() gives the map with its eight keys in this order.
struct CaptureStatus {
  std::string state;  // "active", "ready", "converted" or "missing"
  bool installed = false;
  bool has_data = false;
  std::string wrapper_path;  // platform path form; empty when no wrapper was found
  std::int64_t direct_count = 0;
  std::int64_t converted_count = 0;
  std::string message_de;
  std::string message_en;

  nlohmann::ordered_json to_json() const;
  friend bool operator==(const CaptureStatus&, const CaptureStatus&) = default;
};

// The German sentence of the "missing" state; also the desktop's text for an empty journal.
std::string_view missing_message_de();

// Path of a file shipped with the program in the bundle folder.
fs::path bundled_file(std::string_view name);
// %LOCALAPPDATA%\TervaneSoftware\Kelmora\LocalWrapper (home folder when LOCALAPPDATA is unset).
fs::path wrapper_install_directory();
fs::path installed_wrapper_path();

// KELMORA_WRAPPER, then (with a source root) the legacy wrapper and WRAPPER_FILENAME in it, then the
// installed wrapper; in the platform's normal path form, de-duplicated by case-folded text.
std::vector<fs::path> wrapper_candidates(const std::optional<fs::path>& source_root = std::nullopt);

// The first candidate that is an existing regular file is the wrapper. Errors other than "not there"
// (e.g. access denied) raise kelmora::FileError.
CaptureStatus detect_wrapper_status(const std::optional<fs::path>& source_root, const RecordList& records);

// Copies the wrapper script and its two guides from the bundle folder into the install directory,
// keeping modification times and permission bits, and returns the installed script's path. When a
// shipped file is missing, raises kelmora::FileError(MISSING_FILES_MESSAGE) and creates nothing.
fs::path install_wrapper_files();
// The same with an explicit bundle folder and install directory.
fs::path install_wrapper_files(const fs::path& bundle_folder, const fs::path& install_directory);

}  // namespace kelmora::wrapper
