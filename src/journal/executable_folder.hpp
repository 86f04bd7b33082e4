#pragma once
// Folder of the running program's executable file: the platform layer's (platform::executable_folder),
// under the name the journal's callers use. nullopt when the system cannot tell.
#include "platform/platform.hpp"

namespace kelmora {

using platform::executable_folder;

}  // namespace kelmora
