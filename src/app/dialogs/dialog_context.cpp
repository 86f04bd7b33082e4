#include "app/dialogs/dialog_context.hpp"

#include "app/dialogs/dialog_provider.hpp"

namespace kelmora::app {

DialogProvider& DialogContext::provider() const { return dialogs != nullptr ? *dialogs : standard_dialogs(); }

const RecordList& DialogContext::current_records() const {
  static const RecordList none;
  return records ? records() : none;
}

}  // namespace kelmora::app
