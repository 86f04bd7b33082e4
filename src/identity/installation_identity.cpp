/*
 * Keeps one installation identifier in two stores, a text file and the registry, and brings them
 * into agreement. ensure_installation_id reads both, prefers the registry, then the file, then a
 * fresh random UUID, and writes only the stores that differ from that choice. Values read pass
 * through detail::valid_uuid, so damaged text counts as missing and comparisons use canonical
 * forms. Off Windows, the default registry is a stateless substitute, which leaves the file as the
 * lasting store.
 */
#include "identity/installation_identity.hpp"

#include <array>
#include <cstdint>
#include <system_error>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/unicode.hpp"
#include "identity/uuid_text.hpp"

namespace kelmora::identity {

namespace {

// Stands in for the registry where there is none: reads as absent, writes nothing.
class NoRegistry final : public platform::Registry {
 public:
  std::optional<std::string> read_string(std::string_view, std::string_view) override { return std::nullopt; }
  void write_string(std::string_view, std::string_view, std::string_view) override {}
};

platform::Registry& default_registry() {
  if (platform::is_windows()) return platform::user_registry();
  // Static, so the returned reference stays valid after the call.
  static NoRegistry none;
  return none;
}

}  // namespace

fs::path app_data_folder() {
  const auto local = platform::get_env("LOCALAPPDATA");
  const fs::path base = local ? platform::path_from_text(*local) : platform::home_folder();
  return base / "TervaneSoftware" / "Kelmora";
}

fs::path default_identity_file() { return app_data_folder() / std::string(IDENTITY_FILENAME); }

std::optional<std::string> detail::valid_uuid(std::optional<std::string_view> value) {
  const auto parsed = parse_uuid_text(value.value_or(std::string_view{}));
  if (!parsed || !parsed->is_random()) return std::nullopt;
  return parsed->canonical();
}

std::string new_installation_id() {
  std::array<std::uint8_t, 16> bytes{};
  crypto::random_bytes(bytes.data(), bytes.size());
  // Keeps the low four bits and sets the high four to 4: 0xAB becomes 0x4B. The next line fixes
  // only the top two bits: 0xFF becomes 0xBF. Without both, detail::valid_uuid would reject the
  // identifier when it is read back.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return Uuid::from_bytes(bytes).canonical();
}

std::optional<std::string> detail::read_file(const fs::path& path) {
  std::string bytes;
  try {
    bytes = files::read_file(path);
  } catch (const std::exception&) {
    // A file that exists but cannot be read counts as missing too, so ensure_installation_id will
    // try to rewrite it.
    return std::nullopt;
  }
  for (const char c : bytes) {
    if (static_cast<unsigned char>(c) > 0x7F) return std::nullopt;
  }
  return detail::valid_uuid(bytes);
}

void detail::write_file(const fs::path& path, std::string_view identifier) {
  // A bare file name has no parent, so there is no folder to create.
  if (path.has_parent_path()) files::create_directories(path.parent_path());
  std::string content(identifier);
  content += '\n';
  files::write_file_atomic(path, content);
}

std::optional<std::string> detail::read_registry(platform::Registry& registry, std::string_view subkey,
                                                 std::string_view value_name) {
  const auto stored = registry.read_string(subkey, value_name);
  if (!stored) return std::nullopt;
  return detail::valid_uuid(*stored);
}

void detail::write_registry(platform::Registry& registry, std::string_view subkey,
                            std::string_view value_name, std::string_view identifier) {
  try {
    registry.write_string(subkey, value_name, identifier);
  } catch (const std::system_error&) {
    throw Error(
        "Die Installationskennung konnte nicht in der Registrierung gespeichert werden: HKEY_CURRENT_USER\\" +
        std::string(subkey) + "\\" + std::string(value_name));
  }
}

std::string ensure_installation_id(platform::Registry& registry, const std::optional<fs::path>& identity_file,
                                   std::string_view registry_subkey, std::string_view registry_value) {
  const fs::path path = identity_file ? *identity_file : default_identity_file();
  const auto from_registry = detail::read_registry(registry, registry_subkey, registry_value);
  const auto from_file = detail::read_file(path);

  // An empty optional is unequal to any string, so the tests below catch missing and differing
  // stores alike. With A in the registry and B in the file, A is chosen and only the file is
  // rewritten.
  const std::string chosen = from_registry ? *from_registry : from_file ? *from_file : new_installation_id();
  // The file first: when the registry write fails afterwards, the next start repairs it from the file.
  if (from_file != chosen) detail::write_file(path, chosen);
  if (from_registry != chosen) detail::write_registry(registry, registry_subkey, registry_value, chosen);
  return chosen;
}

std::string ensure_installation_id(const std::optional<fs::path>& identity_file,
                                   std::string_view registry_subkey, std::string_view registry_value) {
  return ensure_installation_id(default_registry(), identity_file, registry_subkey, registry_value);
}

}  // namespace kelmora::identity
