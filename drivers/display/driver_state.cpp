/*
 * Keeps the one driver-wide state and the one trace provider, each built on first use as a
 * function-local static.
 */
#include "drivers/display/driver_state.h"

namespace qelvdd {

// Clears value by value, so a concurrent reader may see old and new ones mixed. A counter added to
// Counters must be listed here too.
void DriverState::Reset() {
  modes2 = false;
  color = 0;
  for (auto* c : {&counters.plug, &counters.unplug, &counters.assigned, &counters.setDeviceFailed,
                  &counters.acquireFailed, &counters.hotUpdateOk, &counters.fallback, &counters.ioctlFailed,
                  &counters.lastAdapterInit, &counters.lastPlug, &counters.d0Entry, &counters.adapterInitFinished,
                  &counters.monitorCreated, &counters.monitorDestroyed, &counters.d0Exit, &counters.leaseExpired})
    c->store(0);
}

DriverState& Driver() {
  static DriverState state;
  return state;
}

platform::trace::Provider& Trace() {
  static platform::trace::Provider provider(kTraceProviderName, kTraceProviderGuid);
  return provider;
}

}  // namespace qelvdd
