#pragma once
// The system's notification states: small values published under a 64-bit state name for
// whoever subscribes (the shell reads the touch keyboard's setting from one). The publishing
// function is looked up by name in the native system library, as callers do; tests read what
// was published and can make the function missing or failing. Lives in the calling process.
#include <cstdint>
#include <vector>

#include "platform/base/win_error.h"

namespace platform::desktop {

// (state name, data, size, type id or null, explicit scope or null, change stamp)
using PublishStateDataFn = NtStatus (*)(uint64_t stateName, const void* typeId, const void* data, uint32_t size,
                                        const void* explicitScope, uint32_t matchingChangeStamp);

// The publishing function of the native library; null when the system lacks it.
PublishStateDataFn LookupPublishStateData();

// ---- tests ----

struct PublishedState {
  uint64_t stateName = 0;
  std::vector<uint8_t> data;
};
std::vector<PublishedState> TakePublishedStates();
// missing: the lookup finds nothing; status: what a publish returns (success by default).
void SetPublishStateFault(bool missing, NtStatus status);

}  // namespace platform::desktop
