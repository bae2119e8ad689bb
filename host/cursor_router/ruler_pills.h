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

#include "host/cursor_router/ruler_events.h"

namespace host {

// A monitor as the router sees it: desktop pixels and its panel and image in millimetres.
struct PillZone {
  int32_t l = 0, t = 0, r = 0, b = 0;
  double panL = 0, panT = 0, panW = 0, panH = 0;
  double imgL = 0, imgT = 0, imgW = 0, imgH = 0;
};

struct PillSegment {
  double fromMm = 0, toMm = 0;  // along the edge, in the panel plane
  RulerRect target;             // the neighbour's pixels
  std::u16string name;          // the neighbour's label, possibly empty
};

// One lit edge of an interactive monitor.
struct PillEdge {
  PillZone zone;
  RulerRect strip;  // the light's rectangle
  bool horizontal = false;  // top or bottom edge
  bool near = false;        // left or top edge
  std::vector<PillSegment> segments;
};

struct RulerPill {
  PillZone zone;
  RulerRect rect;
  bool horizontal = false;
  bool near = false;
  RulerRect target;
  std::u16string name;
};

// Width in pixels of a name in the pill font of the given pixel height.
using PillTextWidth = std::function<int(const std::u16string& name, int pixelHeight)>;

// Pixels per millimetre across the edge.
double PillAcrossScale(const PillEdge& edge);
// The pill font's pixel height for that scale.
int PillFontPixels(double across);

// The pills of one edge, one per shared stretch at least 4 mm long. band: pixels the monitor's
// work area gives up on this edge (a taskbar), 0 when none or unknown.
std::vector<RulerPill> PlacePills(const PillEdge& edge, int32_t band, const PillTextWidth& textWidth);

// The face used for pill text: the bundled IBM Plex Sans SemiBold, added to this process only
// on the first call (logged once), else the system's sans face.
QString PillFontFace();
// The text width measured with the pill font.
int MeasurePillText(const std::u16string& name, int pixelHeight);

// Draws the pill into a W x H premultiplied ARGB image (bytes blue, green, red, alpha); a null
// image when either size is below 1.
QImage DrawPill(const RulerPill& pill);

// The event a drag makes when the pointer has travelled `delta` pixels along the edge.
RulerEvent DragEvent(int32_t phase, const RulerRect& target, bool vertical, double scale, int32_t delta);
// Millimetres per pixel along the pill's edge.
double DragScale(const RulerPill& pill);
// Adds a wheel delta to the remainder; the event when at least one whole notch turned.
bool WheelEvent(const RulerPill& pill, int32_t delta, int32_t x, int32_t y, int32_t* remainder, RulerEvent* out);

}  // namespace host
