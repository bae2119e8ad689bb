// The module the driver host loads: only the entry is exported.
#include "drivers/display/vdd_driver.h"

extern "C" __attribute__((visibility("default"))) NTSTATUS FxDriverEntryUm(PDRIVER_OBJECT driverObject,
                                                                           const char* registryPath) {
  return VddDriverEntry(driverObject, registryPath);
}
