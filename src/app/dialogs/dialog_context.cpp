#include "app/dialogs/dialog_context.hpp"

namespace kelmora::app {

const RecordList& DialogContext::current_records() const {
  static const RecordList none;
  return records ? records() : none;
}

}  // namespace kelmora::app
