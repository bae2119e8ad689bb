#pragma once
// The ruler's label pills: where each pill goes on an interactive monitor's lit edge, how it
// looks (a black stadium with a white rim, a double arrow and the neighbour's name, drawn into a
// premultiplied BGRA image), and the events a drag or a wheel turn over it makes.
// Pure functions; the pill windows that use them live on the hook thread (ruler_pill_windows.h).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <QImage>
#include <QString>

#include "host/cursor_router/core/cursor_layout.h"
#include "host/cursor_router/lights/edge_lights.h"
#include "host/cursor_router/ruler/ruler_events.h"

namespace host {

struct RulerPill {
  CursorZone zone;
  PixelRect rect;
  bool horizontal = false;
  bool near = false;
  PixelRect target;
  std::u16string name;
};

// Width in pixels of a name in the pill font of the given pixel height.
using PillTextWidth = std::function<int(const std::u16string& name, int pixelHeight)>;

// Pixels per millimetre across the edge.
double PillAcrossScale(const EdgeLight& edge);
// The pill font's pixel height for that scale.
int PillFontPixels(double across);

// The pills of one lit edge, one per shared stretch at least 4 mm long. band: pixels the monitor's
// work area gives up on this edge (a taskbar), 0 when none or unknown.
std::vector<RulerPill> PlacePills(const EdgeLight& edge, int32_t band, const PillTextWidth& textWidth);

// The face used for pill text: the bundled IBM Plex Sans SemiBold, added to this process only
// on the first call (logged once), else the system's sans face.
QString PillFontFace();
// The text width measured with the pill font.
int MeasurePillText(const std::u16string& name, int pixelHeight);

// Draws the pill into a W x H premultiplied ARGB image (bytes blue, green, red, alpha); a null
// image when either size is below 1.
QImage DrawPill(const RulerPill& pill);

// The event a drag makes when the pointer has travelled `delta` pixels along the edge.
RulerEvent DragEvent(int32_t phase, const PixelRect& target, bool vertical, double scale, int32_t delta);
// Millimetres per pixel along the pill's edge.
double DragScale(const RulerPill& pill);
// Adds a wheel delta to the remainder; the event when at least one whole notch turned.
bool WheelEvent(const RulerPill& pill, int32_t delta, int32_t x, int32_t y, int32_t* remainder, RulerEvent* out);

}  // namespace host
