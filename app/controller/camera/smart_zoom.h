#pragma once
// Smart zoom: the source size to ask the device for when the user zooms in digitally, so the
// crop keeps its detail; back to a smaller size when the user zooms out again.
#include <QList>
#include <QPair>

#include <optional>

namespace app {

// base: the size the user chose; cur: the size the device sends now; max: the lens's limit
// (none when either is 0); sizes: the device's offered sizes. None: keep the current size.
std::optional<QPair<int, int>> pickSmartZoomSize(int baseW, int baseH, int curW, int curH, int maxW, int maxH,
                                                 double zoom, const QList<QPair<int, int>>& sizes);

}  // namespace app
