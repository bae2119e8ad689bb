#pragma once
// Frame source over the virtual display driver's own capture: the driver copies each
// presented frame of the virtual monitor into a texture shared by name and hands it over
// by a keyed mutex (it writes under key 0 and releases with key 1; this source reads under
// key 1 and releases with key 0). The cursor comes from the driver when it shares one,
// else from the system cursor.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/cast/capture/capture_common.h"
#include "host/cast/capture/frame_source.h"
#include "platform/devices/device_io.h"
#include "platform/devices/vdd_cursor_state.h"
#include "platform/devices/vdd_interface.h"
#include "platform/display/topology.h"

namespace host {

// GDI name of the first attached display that belongs to the virtual display adapter or
// shows the virtual monitor; empty when none.
std::u16string FindVirtualDisplayName();
// Quarter turns of the display's current settings (0 when they carry none); -1 on failure.
int DisplayOrientation(const std::u16string& displayName);
// The first present control interface of the virtual display driver; null when there is none.
std::shared_ptr<platform::DeviceHandle> OpenVddControl();
// A GET_CURSOR_SHAPE reply of size bytes: none unless width and height are set, a row holds
// the width, the byte count is at most 64 KiB and covers the rows, the rows arrived, and the
// type is 1 (masked colour, given as type 4) or 2 (colour).
std::optional<CursorShape> ParseDriverCursorShape(const uint8_t* reply, size_t size);

class CaptureDriver final : public FrameSourceState {
 public:
  CaptureDriver() = default;
  ~CaptureDriver() override;

  const char* Name() const override { return "driver"; }
  bool Initialize(bool verbose) override;
  bool Reinitialize(int timeoutMs) override;
  int AcquireFrame(int timeoutMs) override;
  std::shared_ptr<platform::gpu::Texture2D> GetTexture() override { return local_; }
  int DirtyPercent() const override { return 0; }
  std::u16string DisplayDeviceName() const override { return displayName_; }
  bool IsVirtualMonitor() const override { return true; }
  bool TakeCursorShape(CursorShape* out) override;
  bool ResendCursorShape() override;
  bool PollDriverCursor(bool* visible, int* x, int* y) override;
  platform::gpu::Device* Device() const override { return device_.get(); }
  platform::gpu::DeviceContext* Context() const override { return device_ ? device_->ImmediateContext() : nullptr; }
  int BlackEdgePercent() override;
  bool SourceFlagB() const override { return false; }

  uint32_t Generation() const { return generation_; }

 private:
  using Clock = std::chrono::steady_clock;

  bool FindVirtualMonitor(bool verbose);
  bool CreateDeviceForLuid(uint64_t luid, bool verbose);
  bool OpenSharedFrame(const platform::vdd::VddCaptureInfo& info, bool verbose);
  std::optional<platform::vdd::VddCaptureInfo> GetCapture();
  bool IsCaptureCurrent();
  bool SendStart();
  void NudgeRepaint();
  void StopDriverCapture();
  bool FetchDriverCursorShape(uint32_t shapeId);
  std::shared_ptr<platform::DeviceHandle> Control();

  std::mutex controlMu_;
  std::shared_ptr<platform::DeviceHandle> control_;
  bool started_ = false;
  std::shared_ptr<platform::gpu::Device> device_;
  uint64_t luid_ = 0;
  std::shared_ptr<platform::gpu::Texture2D> shared_;
  platform::gpu::KeyedMutex* keyedMutex_ = nullptr;
  std::shared_ptr<platform::gpu::Texture2D> local_;
  BlackEdgeMeter blackEdge_{3, false};
  uint32_t generation_ = 0;
  Clock::time_point lastCaptureRead_{};
  std::u16string displayName_;
  bool monitorFound_ = false;
  platform::display::Rect monitorRect_;
  int orientation_ = 0;
  Clock::time_point orientationCheck_{};

  std::mutex cursorMu_;
  int cursorMode_ = 0;  // 0 unknown, 1 the driver shares the cursor, -1 it does not
  bool cursorVisible_ = false;
  bool resend_ = false;
  uint32_t driverShapeId_ = 0;
  bool newShape_ = false;
  std::optional<CursorShape> driverShape_;
  uint32_t systemCursorId_ = 0;
  std::optional<CursorShape> systemShape_;
  std::vector<uint8_t> shapeReply_;
  // The driver's cursor state in shared memory (under cursorMu_); tried: its name was looked for.
  std::unique_ptr<platform::vdd::CursorStateReader> cursorState_;
  bool cursorStateTried_ = false;
};

}  // namespace host
