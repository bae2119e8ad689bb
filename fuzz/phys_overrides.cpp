// The stored diagonals from any text: what loads is a finite positive size of at most 1000
// inches, resolves to a finite panel, and a save of it reads back unchanged.
#include "app/link/display/physical_layout_store.h"
#include "fuzz/fuzz_support.h"

#include <cmath>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const app::SavedPhysOverrides saved = app::readPhysOverrides(fuzz::text(data, size));
  if (saved.error) {
    FUZZ_CHECK(saved.inches.empty());
    return 0;
  }
  const app::TabletPhys panel{264, 264, 2560, 1600, {0, 0, 2560, 1600}};
  for (const auto& [key, inches] : saved.inches) {
    FUZZ_CHECK(std::isfinite(inches) && inches > 0 && inches <= 1000);
    const app::DisplayPhysical p = app::resolveTabletPhysical(panel, inches);
    FUZZ_CHECK(std::isfinite(p.sizeMm.width) && std::isfinite(p.sizeMm.height) && p.sizeMm.width > 0);
  }
  const app::SavedPhysOverrides again = app::readPhysOverrides(app::writePhysOverrides(saved.inches, saved.kept));
  FUZZ_CHECK(!again.error && again.inches == saved.inches);
  return 0;
}
