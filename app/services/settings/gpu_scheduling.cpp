/*
 * Reads the mode from the machine-wide registry hive on each call, keeping a failed read distinct
 * from 0.
 */
#include "app/services/settings/gpu_scheduling.h"

#include "platform/stores/registry.h"

namespace app {

std::optional<int> GpuScheduling::hwSchMode() {
  const auto value = platform::ReadDword(platform::Hive::LocalMachine, kKey, kValue);
  if (!value) return std::nullopt;
  return static_cast<int>(*value);
}

}  // namespace app
