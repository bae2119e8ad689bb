// A tablet's panel metrics line from any text: a result has finite, usable values whose sizes
// stay finite, and its text form reads back, to the same text form.
#include "app/link/display/physical_display.h"
#include "fuzz/fuzz_support.h"

#include <cmath>

namespace {

bool finite(const app::PhysRect& r) {
  return std::isfinite(r.left) && std::isfinite(r.top) && std::isfinite(r.right) && std::isfinite(r.bottom);
}

bool finite(const app::PhysSize& s) { return std::isfinite(s.width) && std::isfinite(s.height); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto t = app::TabletPhys::parse(fuzz::text(data, size));
  if (!t) return 0;
  FUZZ_CHECK(t->xdpi > 0 && t->ydpi > 0 && std::isfinite(t->xdpi) && std::isfinite(t->ydpi));
  FUZZ_CHECK(t->panelW > 0 && t->panelH > 0);
  FUZZ_CHECK(t->image.right > t->image.left && t->image.bottom > t->image.top);
  FUZZ_CHECK(finite(t->panelMm()) && t->panelMm().width > 0 && t->panelMm().height > 0);
  FUZZ_CHECK(finite(t->imageMm()));
  t->plausible();
  for (double inches : {0.0, 10.5}) {
    const app::DisplayPhysical p = app::resolveTabletPhysical(*t, inches);
    FUZZ_CHECK(finite(p.sizeMm) && finite(p.imageMm) && std::isfinite(p.diagonalInch()));
  }
  const QString encoded = t->encode();
  // What is accepted is stored as its text form and must read back from it.
  const auto again = app::TabletPhys::parse(encoded);
  FUZZ_CHECK(again && again->encode() == encoded);
  return 0;
}
