// The module the driver host loads: only the entry is exported.
#include "drivers/audio/audio_driver.h"

extern "C" __attribute__((visibility("default"))) NTSTATUS FxDriverEntryUm(PDRIVER_OBJECT driverObject,
                                                                           const char* registryPath) {
  return qelaudio::AudioDriverEntry(driverObject, registryPath);
}
