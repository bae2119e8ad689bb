#pragma once
// The open-source components and their licence texts, for the licences dialog: the entries of
// the engine's licence registry (application packages, icon sets, fonts) joined with the notices
// of the main program's native components, shipped as text assets.
#include <qcoro/qcorotask.h>

#include <vector>

#include "app/services/licenses/license_notices.h"

namespace engine {
class AssetBundle;
class LicenseRegistry;
}  // namespace engine

namespace app {

// Where the groups come from. Both are owned by the engine and outlive every load the
// application layer starts.
struct LicenseSources {
  const engine::LicenseRegistry* registry = nullptr;
  const engine::AssetBundle* assets = nullptr;
  // Time allowed for reading the notice assets off the event loop.
  qint64 readLimitMs = 10'000;

  // The program's own, set once by the application entry; none until then.
  static void use(const engine::LicenseRegistry* registry, const engine::AssetBundle* assets);
  static LicenseSources current();
};

// The registry's groups and the native notices, merged. A failure to read the notices drops
// only the native groups (and prints a line to the debug output).
QCoro::Task<std::vector<LicenseGroup>> loadLicenseGroups(LicenseSources sources);
QCoro::Task<std::vector<LicenseGroup>> loadLicenseGroups();

}  // namespace app
