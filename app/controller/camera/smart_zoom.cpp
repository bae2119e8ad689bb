/*
 * Picks the smallest offered size whose long side covers the base long side times the zoom, after
 * filtering the offers and thinning them to a ladder of clearly different steps.
 */
#include "app/controller/camera/smart_zoom.h"

#include <algorithm>
#include <cmath>

namespace app {
namespace {

int longSide(const QPair<int, int>& s) { return std::max(s.first, s.second); }
int shortSide(const QPair<int, int>& s) { return std::min(s.first, s.second); }
// Widened before multiplying, so large sizes can't overflow int.
qint64 area(const QPair<int, int>& s) { return qint64(s.first) * qint64(s.second); }

}  // namespace

std::optional<QPair<int, int>> pickSmartZoomSize(int baseW, int baseH, int curW, int curH, int maxW, int maxH,
                                                 double zoom, const QList<QPair<int, int>>& sizes) {
  if (baseW <= 0 || baseH <= 0 || curW <= 0 || curH <= 0) return std::nullopt;
  const QPair<int, int> base{baseW, baseH};
  const QPair<int, int> cur{curW, curH};
  const double aspect = double(longSide(base)) / double(shortSide(base));
  const double z = std::max(zoom, 1.0);
  const double target = double(longSide(base)) * z;

  QList<QPair<int, int>> candidates;
  for (const auto& s : sizes) {
    if (s.first <= 0 || s.second <= 0) continue;
    const double ratio = double(longSide(s)) / double(shortSide(s));
    // A 2% tolerance admits padded sizes: 1920x1088 (1.765) passes for a 1920x1080 base (1.778).
    if (std::fabs(ratio - aspect) > 0.02 * aspect) continue;
    if (longSide(s) < longSide(base)) continue;
    if (maxW > 0 && maxH > 0 && area(s) > qint64(maxW) * qint64(maxH)) continue;
    candidates.append(s);
  }
  if (candidates.isEmpty()) return std::nullopt;

  auto byArea = [](const QPair<int, int>& a, const QPair<int, int>& b) { return area(a) < area(b); };
  std::stable_sort(candidates.begin(), candidates.end(), byArea);
  QList<QPair<int, int>> ladder{candidates.first()};
  for (qsizetype i = 1; i < candidates.size(); ++i) {
    // Rungs grow by at least 20%, so small zoom changes don't switch sizes: after 1280, 1440 is
    // skipped (below 1536) and 1920 kept.
    if (double(longSide(candidates[i])) >= 1.2 * double(longSide(ladder.last()))) ladder.append(candidates[i]);
  }
  // Thinning may have dropped the current size; without it back on the ladder, it could never be
  // chosen and kept.
  if (!ladder.contains(cur) && candidates.contains(cur)) {
    ladder.append(cur);
    std::stable_sort(ladder.begin(), ladder.end(), byArea);
  }

  // Stays the largest rung when none reaches the target.
  QPair<int, int> choice = ladder.last();
  for (const auto& s : ladder) {
    if (double(longSide(s)) >= target) {
      choice = s;
      break;
    }
  }
  if (choice == cur) return std::nullopt;
  if (longSide(choice) >= longSide(cur)) return choice;
  // Stepping down needs a 15% margin, against flipping back and forth: from 1920, the target must
  // fall to about 1669.
  if (target * 1.15 > double(longSide(cur))) return std::nullopt;
  return choice;
}

}  // namespace app
