#include "app/dialogs/desktop.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include "core/error.hpp"
#include "platform/platform.hpp"

namespace kelmora::app::desktop {

void open_url(std::string_view url) {
  try {
    platform::open_url(url);
  } catch (const platform::OsError& e) {
    if (e.code() == std::make_error_code(std::errc::invalid_argument))
      throw Error("Keine unterstützte Adresse: " + std::string(url));
    throw Error(e.what());
  }
}

void open_folder(const std::filesystem::path& folder) {
  try {
    platform::open_folder(folder);
  } catch (const platform::OsError& e) {
    // The platform's own refusal outside Windows; Windows names that case with a system code of its own.
    if (e.code() == std::error_code(ENOTDIR, std::generic_category()))
      throw Error("Ordner nicht gefunden: " + platform::path_text(e.path()));
    throw Error(e.what());
  }
}

}  // namespace kelmora::app::desktop
