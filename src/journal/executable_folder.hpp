#pragma once
// Folder of the running program's executable file.
#include <filesystem>
#include <optional>

namespace kelmora {

// nullopt when the system cannot tell.
std::optional<std::filesystem::path> executable_folder();

}  // namespace kelmora
