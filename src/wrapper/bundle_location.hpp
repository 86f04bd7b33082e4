#pragma once
// Where the data files shipped with the program live: <bin>/../share/kelmora beside an installed
// program, otherwise the data folder of the source tree (a development run).
#include <filesystem>

namespace kelmora::wrapper::detail {

std::filesystem::path bundle_folder();

}  // namespace kelmora::wrapper::detail
