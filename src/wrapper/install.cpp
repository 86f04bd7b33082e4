// Copies the shipped wrapper script and its two guides into the user's profile.
#include <array>
#include <system_error>

#include "core/error.hpp"
#include "core/files.hpp"
#include "journal/locations.hpp"
#include "platform/platform.hpp"
#include "wrapper/capture_status.hpp"

namespace kelmora::wrapper {

namespace {

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Replaces `to` with a copy of `from` and takes over the source's modification time and permission bits.
// The copy is written beside the target and renamed over it, so a link planted under the name is
// replaced, never written through.
void copy_keeping_metadata(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // Windows refuses to rename over an earlier copy of a read-only shipped file; make it writable first.
  // The name itself is looked at, never what a link under it points to.
  const fs::file_status existing = fs::symlink_status(to, ec);
  if (!ec && fs::is_regular_file(existing) &&
      (existing.permissions() & fs::perms::owner_write) == fs::perms::none) {
    fs::permissions(to, fs::perms::owner_write, fs::perm_options::add, ec);
  }
  files::copy_file_atomic(from, to);
  const auto modified = fs::last_write_time(from, ec);
  if (ec) throw FileError(platform::error_message(ec, from));
  const fs::perms permissions = fs::status(from, ec).permissions();
  if (ec) throw FileError(platform::error_message(ec, from));
  // The time first: a file that becomes read-only may refuse a new time on some systems.
  fs::last_write_time(to, modified, ec);
  if (ec) throw FileError(platform::error_message(ec, to));
  fs::permissions(to, permissions & fs::perms::mask, fs::perm_options::replace, ec);
  if (ec) throw FileError(platform::error_message(ec, to));
}

}  // namespace

fs::path install_wrapper_files(const fs::path& bundle_folder, const fs::path& install_directory) {
  const std::array<std::string_view, 3> names = {WRAPPER_FILENAME, WRAPPER_HELP_FILENAME,
                                                 AZURE_HELP_FILENAME};
  for (auto name : names) {
    if (!is_regular(bundle_folder / platform::path_from_text(name)))
      throw FileError(std::string(MISSING_FILES_MESSAGE));
  }
  std::error_code ec;
  fs::create_directories(install_directory, ec);
  if (ec) throw FileError(platform::error_message(ec, install_directory));
  for (auto name : names) {
    const fs::path file = platform::path_from_text(name);
    copy_keeping_metadata(bundle_folder / file, install_directory / file);
  }
  return install_directory / platform::path_from_text(WRAPPER_FILENAME);
}

fs::path install_wrapper_files() {
  return install_wrapper_files(kelmora::bundle_folder(), wrapper_install_directory());
}

}  // namespace kelmora::wrapper
