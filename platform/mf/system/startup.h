#pragma once
// Starting the media platform, its clock and the hosting process's package.
#include <cstdint>
#include <string>

#include "platform/mf/errors.h"

namespace platform::mf {

inline constexpr uint32_t MF_VERSION = 0x00020070;
inline constexpr uint32_t MFSTARTUP_FULL = 0;

// Counted: every successful MFStartup needs its MFShutdown. A version other than MF_VERSION
// gives MF_E_BAD_STARTUP_VERSION.
HResult MFStartup(uint32_t version, uint32_t flags = MFSTARTUP_FULL);
HResult MFShutdown();
// True between a successful MFStartup and its last MFShutdown.
bool MFStarted();

// The system time in 100 ns units, from the monotonic clock.
int64_t MFGetSystemTime();

// The package family name of the hosting process's app package. A process runs in a package
// when QEL_APP_PACKAGE_FAMILY_NAME names one; otherwise APPMODEL_ERROR_NO_PACKAGE.
HResult CurrentPackageFamilyName(std::string* name);

}  // namespace platform::mf
