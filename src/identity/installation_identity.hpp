#pragma once
// The installation identifier: one random version-4 UUID per machine and user account, kept in a small
// text file in the application data folder and mirrored into the current user's registry hive. Either
// store restores the other when one of them is lost or damaged.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace kelmora::identity {

namespace fs = std::filesystem;

inline constexpr std::string_view REGISTRY_SUBKEY = "Software\\TervaneSoftware\\Kelmora";
inline constexpr std::string_view REGISTRY_VALUE = "_f3a91c7e";
inline constexpr std::string_view IDENTITY_FILENAME = "installation-id.txt";

// %LOCALAPPDATA%\TervaneSoftware\Kelmora; the home folder stands in for LOCALAPPDATA when that is
// unset, and an empty LOCALAPPDATA is used as it is (the path is then relative). Creates nothing.
fs::path app_data_folder();

// installation-id.txt in the application data folder. Creates nothing.
fs::path default_identity_file();

// Makes sure both stores hold a valid identifier and returns it (36 lower-case characters). The
// registry's identifier wins over the file's; when neither is valid a new one is drawn from the
// system's random source. A store that already holds the chosen identifier in another accepted form is
// left untouched. Failures to write the file or the registry value are thrown (kelmora::Error).
std::string ensure_installation_id(const std::optional<fs::path>& identity_file = std::nullopt,
                                   std::string_view registry_subkey = REGISTRY_SUBKEY,
                                   std::string_view registry_value = REGISTRY_VALUE);
// The same with the registry passed in (tests use an in-memory one).
std::string ensure_installation_id(platform::Registry& registry,
                                   const std::optional<fs::path>& identity_file = std::nullopt,
                                   std::string_view registry_subkey = REGISTRY_SUBKEY,
                                   std::string_view registry_value = REGISTRY_VALUE);

// ---- the single steps ------------------------------------------------------------------------

// A new random identifier in canonical form.
std::string new_installation_id();

// ---- internals ------------------------------------------------------------------------------
// The single steps, reachable for the tests and fuzzers; callers outside this subsystem use the
// functions above.
namespace detail {

// The canonical form of a random (RFC 4122 variant, version 4) UUID given in any of the textual forms
// that Python's uuid.UUID accepts (surrounding white space removed first), or nullopt. An absent value
// counts as empty text.
std::optional<std::string> valid_uuid(std::optional<std::string_view> value);
// The file's identifier; nullopt when the file is missing, unreadable, holds any non-ASCII byte or no
// valid identifier.
std::optional<std::string> read_file(const fs::path& path);
// Writes the identifier and one line feed (37 bytes) atomically, creating missing folders. Throws.
void write_file(const fs::path& path, std::string_view identifier);
// The registry value's identifier, or nullopt (absent, not a string, not valid, or no registry).
std::optional<std::string> read_registry(platform::Registry& registry, std::string_view subkey,
                                         std::string_view value_name);
// Sets the value (REG_SZ). Throws kelmora::Error when the registry refuses.
void write_registry(platform::Registry& registry, std::string_view subkey, std::string_view value_name,
                    std::string_view identifier);

}  // namespace detail

}  // namespace kelmora::identity
