/*
 * Supplies fallbacks for optional context entries: a shared empty list when no records callback is
 * set, and the default settings path.
 */
#include "app/dialogs/dialog_context.hpp"

#include "azure/quota.hpp"

namespace kelmora::app {

const RecordList& DialogContext::current_records() const {
  static const RecordList none;
  return records ? records() : none;
}

std::filesystem::path DialogContext::settings_file() const {
  return quota_settings_file.empty() ? azure::default_settings_file() : quota_settings_file;
}

}  // namespace kelmora::app
