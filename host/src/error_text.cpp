/*
 * Turns a plug-in's error object into text and releases it through the object's own table.
 */
#include "host/src/error_text.h"

namespace zor::host {

std::string error_display_text(const abi::ErrorObject& error) {
  abi::DynError view = error.ops->as_error(&error);
  std::string text;
  view.table->display(
      view.payload,
      [](void* context, const char* bytes, size_t length) {
        static_cast<std::string*>(context)->append(bytes, length);
      },
      &text);
  return text;
}

void OwnedError::reset() {
  // Cleared before the release, so a second reset finds null.
  abi::ErrorObject* e = std::exchange(error_, nullptr);
  if (e != nullptr) e->ops->release(e);
}

}  // namespace zor::host
