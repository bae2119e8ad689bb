/*
 * Counts platform starts under a mutex, so MFStarted can tell whether one is still open, and reads
 * the monotonic clock and the package name from the environment.
 */
#include "platform/mf/system/startup.h"

#include <cstdlib>
#include <ctime>
#include <mutex>

namespace platform::mf {

namespace {
std::mutex g_mutex;
int g_starts = 0;
}  // namespace

HResult MFStartup(uint32_t version, uint32_t flags) {
  if (version != MF_VERSION) return MF_E_BAD_STARTUP_VERSION;
  std::lock_guard lock(g_mutex);
  ++g_starts;
  return S_OK;
}

HResult MFShutdown() {
  std::lock_guard lock(g_mutex);
  // An unmatched shutdown leaves the count at zero, so the next start still brings it to one.
  if (g_starts > 0) --g_starts;
  return S_OK;
}

bool MFStarted() {
  std::lock_guard lock(g_mutex);
  return g_starts > 0;
}

int64_t MFGetSystemTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // 2 s and 345 ns give 20,000,003 units; the odd 45 ns are dropped.
  return int64_t(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100;
}

HResult CurrentPackageFamilyName(std::string* name) {
  if (!name) return E_POINTER;
  const char* v = std::getenv("QEL_APP_PACKAGE_FAMILY_NAME");
  if (!v || !*v) return APPMODEL_ERROR_NO_PACKAGE;
  *name = v;
  return S_OK;
}

}  // namespace platform::mf
