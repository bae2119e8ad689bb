#pragma once
// Outputs of the graphics adapters and desktop duplication of the desktop's displays.
// An adapter's outputs are the active displays it renders, in topology order. A
// duplication shows one display (DisplayFrames): on the stand-in desktop the compositor
// paints the test desktop (PaintDesktop, with a frame counter) into the duplication's
// texture at the display's refresh rate while the desktop is not still, once more for
// every redraw request; on X the server's pixels after damage; on GNOME the pictures
// mutter sends (a screen-cast recording of the monitor from the duplication's start to its
// end). It reports pointer moves and new pointer shapes. A change of the display's mode,
// rotation, colour mode, place or presence loses the duplication (DXGI_ERROR_ACCESS_LOST).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/win_error.h"
#include "platform/display/topology.h"
#include "platform/gpu/device.h"

namespace platform::display {

inline constexpr HResult DXGI_ERROR_ACCESS_LOST = static_cast<HResult>(0x887A0026u);
inline constexpr HResult DXGI_ERROR_WAIT_TIMEOUT = static_cast<HResult>(0x887A0027u);
inline constexpr HResult DXGI_ERROR_MORE_DATA = static_cast<HResult>(0x887A0003u);
inline constexpr HResult DXGI_ERROR_NOT_CURRENTLY_AVAILABLE = static_cast<HResult>(0x887A0022u);

// Mode rotation of a duplication: 0 unspecified, 1 identity, 2 90°, 3 180°, 4 270°.
struct OutputDesc {
  std::u16string deviceName;  // GDI name
  Rect desktopCoordinates;
  bool attachedToDesktop = false;
  uint32_t rotation = 1;
};

// DXGI_ERROR_NOT_FOUND past the adapter's last output.
HResult EnumOutputs(uint64_t adapterLuid, uint32_t index, OutputDesc* out);

struct DuplicationDesc {
  uint32_t width = 0, height = 0;  // the desktop's size (as oriented)
  gpu::Format format = gpu::FORMAT_B8G8R8A8_UNORM;
  uint32_t rotation = 1;
};

struct PointerPosition {
  int32_t x = 0, y = 0;
  bool visible = false;
};

struct FrameInfo {
  int64_t lastPresentTime = 0;  // 0: no new desktop image (pointer only)
  int64_t lastMouseUpdateTime = 0;
  uint32_t accumulatedFrames = 0;
  PointerPosition pointerPosition;
  uint32_t totalMetadataBufferSize = 0;
  uint32_t pointerShapeBufferSize = 0;
};

struct PointerShapeInfo {
  uint32_t type = 0;  // 1 monochrome, 2 colour, 4 masked colour
  uint32_t width = 0, height = 0, pitch = 0;
  int32_t hotX = 0, hotY = 0;
};

class OutputDuplication {
 public:
  virtual ~OutputDuplication() = default;
  virtual DuplicationDesc GetDesc() const = 0;
  // S_OK with the frame's texture (the image unrotated, as the display scans it out),
  // DXGI_ERROR_WAIT_TIMEOUT, DXGI_ERROR_ACCESS_LOST, DXGI_ERROR_DEVICE_REMOVED, or
  // DXGI_ERROR_INVALID_CALL while the previous frame is not released.
  virtual HResult AcquireNextFrame(uint32_t timeoutMs, FrameInfo* info, std::shared_ptr<gpu::Texture2D>* frame) = 0;
  // The held frame's changed rectangles (the desktop's damage on X, the whole display on the
  // stand-in); DXGI_ERROR_MORE_DATA with *requiredBytes when too small.
  virtual HResult GetFrameDirtyRects(uint32_t bufferBytes, Rect* rects, uint32_t* requiredBytes) = 0;
  // The held frame's pointer shape; DXGI_ERROR_MORE_DATA with *requiredBytes when too small.
  virtual HResult GetFramePointerShape(uint32_t bufferBytes, void* buffer, uint32_t* requiredBytes,
                                       PointerShapeInfo* info) = 0;
  virtual HResult ReleaseFrame() = 0;
};

// Duplicates the output named outputName on the device's adapter. formats: the formats the
// caller takes, in preference order (null: B8G8R8A8_UNORM only); R16G16B16A16_FLOAT (linear
// scRGB) is given only for a display in advanced colour. E_INVALIDARG for an output of another adapter or
// no acceptable format, DXGI_ERROR_NOT_FOUND when the output is gone, DXGI_ERROR_UNSUPPORTED
// for a display not attached to the desktop, DXGI_ERROR_NOT_CURRENTLY_AVAILABLE when the desktop
// refused to give its frames. Blocks on the desktop: off the window's thread.
HResult DuplicateOutput(const std::shared_ptr<gpu::Device>& device, const std::u16string& outputName,
                        const std::vector<gpu::Format>* formats, std::unique_ptr<OutputDuplication>* out);

}  // namespace platform::display
