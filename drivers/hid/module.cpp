// The module the driver host loads: only the entry is exported.
#include "drivers/hid/hid_driver.h"

extern "C" __attribute__((visibility("default"))) NTSTATUS FxDriverEntryUm(PDRIVER_OBJECT driverObject,
                                                                           const char* registryPath) {
  return qelhid::HidDriverEntry(driverObject, registryPath);
}
