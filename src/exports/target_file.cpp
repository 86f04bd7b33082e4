/*
 * Passes an export's finished bytes to the atomic file writer, marked as going to a user-chosen
 * target.
 */
#include "exports/target_file.hpp"

#include "core/files.hpp"

namespace kelmora::exports::detail {

void write_target(const std::filesystem::path& target, std::string_view content) {
  files::write_file_atomic(target, content, files::WriteOptions{.user_chosen_target = true});
}

}  // namespace kelmora::exports::detail
