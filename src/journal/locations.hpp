#pragma once
// Where things are found before anything is read: the application data folder, the default workspace
// and signing folder, and the folder of the data files shipped with the program. Nothing here throws;
// a folder that does not exist is answered with the next default, never with an error.
//
// Development run versus packaged build: the program counts as packaged when the folder
// <folder of the running executable>/../share/kelmora exists (the layout `cmake --install` and the
// installer produce); that folder is then the bundle folder. Every other run is a development run: the
// bundle folder is the source tree's data/ folder (kelmora::build::SOURCE_DATA_DIR), and only a
// development run considers DEVELOPMENT_ROOT as the default workspace.
#include <filesystem>
#include <optional>
#include <string_view>

#include "kelmora/build_settings.hpp"

namespace kelmora {

namespace fs = std::filesystem;

// Build settings (KELMORA_DEVELOPMENT_ROOT, KELMORA_CENTRAL_SIGNING_ROOT).
inline constexpr std::string_view DEVELOPMENT_ROOT = build::DEVELOPMENT_ROOT;
inline constexpr std::string_view CENTRAL_SIGNING_ROOT = build::CENTRAL_SIGNING_ROOT;

// %LOCALAPPDATA%\TervaneSoftware\Kelmora (LOCALAPPDATA untrimmed, even when empty; the home folder
// when it is unset).
fs::path application_data_folder();

// KELMORA_ROOT (trimmed), else DEVELOPMENT_ROOT in a development run when that folder exists, else
// the folder "data" of the application data folder.
fs::path default_workspace();
// TERVANE_SIGNING_ROOT (trimmed), else CENTRAL_SIGNING_ROOT when that folder exists, else the
// workspace (the default workspace when none is given).
fs::path default_source_root(const std::optional<fs::path>& workspace = std::nullopt);

// True when the running program is the packaged build (see the comment at the top).
bool is_packaged_run();
// The folder of the data files shipped with the program.
fs::path bundle_folder();
// The bundle folder a program at `executable_folder` uses: the installed share/kelmora folder when it
// exists, else the source tree's data folder.
fs::path bundle_folder_for(const fs::path& executable_folder);
// Path of a shipped file by name inside the bundle folder.
fs::path bundled_resource(std::string_view name);

}  // namespace kelmora
