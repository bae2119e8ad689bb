#include "platform/security/identity.h"
#include "platform/wdf/framework_internal.h"

namespace platform::wdf::internal {

bool CallerAdmitted(const std::string& security, const CallerIdentity& caller) {
  if (security.empty()) return true;  // a device without a descriptor admits everyone
  // Clients open the control interface for reading and writing.
  security::Identity who;
  who.sids = caller.sids;
  return security::AccessAllowed(security, who, security::kGenericRead | security::kGenericWrite);
}

}  // namespace platform::wdf::internal
