#pragma once
// The framing pass on the CPU, as the full-screen triangle rasterises it: each output pixel's
// centre t = ((x + 0.5) / W, (y + 0.5) / H) is mapped by the framing constants to a source
// coordinate, sampled bilinearly with clamp addressing, converted and stored as B8G8R8A8 with
// alpha 1.
#include <cstdint>

#include "host/media/camera/gpu/camera_framing.h"

namespace host {

class RowWorkers;

struct PlaneView {
  const uint8_t* data = nullptr;
  uint32_t pitch = 0;
  uint32_t width = 0;  // in texels
  uint32_t height = 0;
};

struct TargetView {
  uint8_t* data = nullptr;
  uint32_t pitch = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// True when the constants map the output's axes onto the source's (every framing does).
bool AxisAligned(const FramingConstants& k);

// NV12 (R8 luma, R8G8 chroma sampled at the same coordinate) to RGB, BT.709 limited range to
// full range, saturated. False, drawing nothing, for constants that are not axis-aligned or
// empty planes.
bool DrawNv12Framed(const FramingConstants& k, const PlaneView& luma, const PlaneView& chroma, const TargetView& out,
                    RowWorkers* workers);
// B8G8R8A8 source, colour kept.
bool DrawBgraFramed(const FramingConstants& k, const PlaneView& bgra, const TargetView& out, RowWorkers* workers);

}  // namespace host
