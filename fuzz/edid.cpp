// A monitor's EDID and display-path block from any bytes: parsing never reads past the data,
// and every size derived from what parses is finite and not negative.
#include "app/link/display/physical_display.h"
#include "fuzz/fuzz_support.h"

#include <cmath>

namespace {

// One NaN or infinite edge is enough to fail, which is what a division by a zero width or height
// would produce.
bool finite(const app::PhysRect& r) {
  return std::isfinite(r.left) && std::isfinite(r.top) && std::isfinite(r.right) && std::isfinite(r.bottom);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  app::DisplayCcd ccd;
  // Each field chooses separately between a small range, with zero and a few negatives, and the
  // full 64-bit range, so plausible and extreme values meet in one block.
  for (qint64* field : {&ccd.sourceW, &ccd.sourceH, &ccd.regionL, &ccd.regionT, &ccd.regionR, &ccd.regionB,
                        &ccd.targetW, &ccd.targetH, &ccd.scaling, &ccd.rotation})
    *field = in.ConsumeBool() ? in.ConsumeIntegralInRange<qint64>(-4, 8192) : in.ConsumeIntegral<qint64>();
  FUZZ_CHECK(finite(ccd.imageFraction()));
  const qint64 w = in.ConsumeIntegralInRange<qint64>(0, 1 << 20);
  const qint64 h = in.ConsumeIntegralInRange<qint64>(0, 1 << 20);
  const bool portrait = in.ConsumeBool();

  // The provider takes integers and booleans from the end of the input, so the EDID is the front
  // part of it and keeps its offsets whatever the fields above consumed.
  const auto edid = app::parseEdid(fuzz::bytes(in.ConsumeRemainingBytesAsString()));
  if (!edid) return 0;
  FUZZ_CHECK(edid->manufacturer.size() == 3);
  FUZZ_CHECK(edid->name.size() <= 13);
  FUZZ_CHECK(edid->key().startsWith(QStringLiteral("edid:")));
  if (const auto mm = edid->panelMm()) FUZZ_CHECK(mm->width >= 20 && mm->height >= 20);
  // Each EDID is resolved twice, without a value for inches and with 24.0, and both results must
  // hold. A size of zero passes.
  for (std::optional<double> inches : {std::optional<double>(), std::optional<double>(24.0)}) {
    const app::DisplayPhysical p = app::resolveMonitorPhysical(ccd, w, h, edid, inches, portrait);
    FUZZ_CHECK(std::isfinite(p.sizeMm.width) && std::isfinite(p.sizeMm.height));
    FUZZ_CHECK(p.sizeMm.width >= 0 && p.sizeMm.height >= 0);
    FUZZ_CHECK(finite(p.imageMm));
  }
  return 0;
}
