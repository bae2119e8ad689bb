#include "platform/wdf/framework_internal.h"

namespace platform::wdf::internal {

bool CallerAdmitted(const std::string& security, const CallerIdentity& caller) {
  // A device without a descriptor admits everyone; descriptors are evaluated
  // once callers carry their identity.
  return security.empty();
}

}  // namespace platform::wdf::internal
