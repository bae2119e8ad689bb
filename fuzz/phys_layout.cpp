// The stored millimetre layout from any text: what loads is finite, bounded and of positive
// size, a save of it reads back to the same keys, and a desk laid out from it stays finite.
#include "app/link/display/physical_layout_store.h"
#include "app/link/display/pixel_placement.h"
#include "fuzz/fuzz_support.h"

#include <cmath>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const app::SavedPhysLayout saved = app::readPhysLayout(fuzz::text(data, size));
  if (saved.error) {
    FUZZ_CHECK(saved.rects.empty());
    return 0;
  }
  QList<QString> keys;
  for (const auto& [key, r] : saved.rects) {
    FUZZ_CHECK(std::isfinite(r.left) && std::isfinite(r.top) && std::isfinite(r.right) && std::isfinite(r.bottom));
    FUZZ_CHECK(r.width() > 0 && r.height() > 0);
    FUZZ_CHECK(std::abs(r.left) <= app::kMaxPhysMm && std::abs(r.top) <= app::kMaxPhysMm);
    keys.append(key);
  }
  const app::SavedPhysLayout again = app::readPhysLayout(app::writePhysLayout(saved.rects, saved.kept));
  FUZZ_CHECK(!again.error);
  for (const auto& key : keys) FUZZ_CHECK(again.rects.contains(key) || again.kept.contains(key.toStdString()));

  // The first two entries as the saved places of a desk monitor and a tablet on its right.
  if (keys.size() < 2) return 0;
  const QList<app::PhysMonitor> mons{
      {QStringLiteral("A"), keys[0], {0, 0, 1920, 1080}, {527, 296}, {0, 0, 527, 296}, true},
      {QStringLiteral("B"), keys[1], {1920, 0, 3200, 800}, {260, 163}, {0, 0, 260, 163}, false}};
  const app::PhysReconcile r = app::reconcilePhysicalLayout(mons, saved.rects);
  FUZZ_CHECK(r.layout.contains(QStringLiteral("A")) && r.layout.contains(QStringLiteral("B")));
  const app::DisplayPositions placed = app::pixelsFromPhysical(mons, r.layout);
  FUZZ_CHECK(placed.size() == 2);
  for (const auto& [id, p] : placed) FUZZ_CHECK(std::abs(p.x) <= 10000 && std::abs(p.y) <= 10000);
  return 0;
}
