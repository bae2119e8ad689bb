#pragma once
// Desktop-duplication frame source. Prefers the virtual monitor: its adapters are
// scanned first, for 2.5 s, before any other output is accepted (unless only the
// virtual monitor may be captured). Rotation on the GPU goes through a rotator made
// by the factory given to SetRotatorFactory.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/cast/capture/capture_common.h"
#include "host/cast/capture/frame_source.h"
#include "platform/display/output_duplication.h"

namespace host {

// Draws the duplicated (native) image rotated into the frame texture.
class IFrameRotator {
 public:
  virtual ~IFrameRotator() = default;
  virtual bool Init(platform::gpu::Device* device, platform::gpu::DeviceContext* context, int nativeWidth,
                    int nativeHeight, int width, int height, int rotation, platform::gpu::Texture2D* frame) = 0;
  virtual bool Draw(platform::gpu::Texture2D* native) = 0;
};
using FrameRotatorFactory = std::function<std::unique_ptr<IFrameRotator>()>;

struct CaptureAdapter {
  platform::gpu::AdapterDesc1 adapter;
  bool hasVirtualMonitor = false;
};

// Hardware adapters with at least one output, those showing the virtual monitor first.
std::vector<CaptureAdapter> EnumerateCaptureAdapters();
// The device id of the display's first monitor whose id contains "QEL", else of monitor 0.
std::string MonitorIdForDisplay(const std::u16string& displayName);
// PCI vendor id of the first capture adapter; 0 when there is none.
unsigned CaptureGpuVendorId();

class CaptureDXGI final : public FrameSourceState {
 public:
  CaptureDXGI() = default;
  ~CaptureDXGI() override;

  // Set before Initialize: capture only the virtual monitor.
  void SetRequireVirtual(bool require) { requireVirtual_ = require; }
  void SetRotatorFactory(FrameRotatorFactory factory) { rotatorFactory_ = std::move(factory); }

  const char* Name() const override { return "DXGI"; }
  bool Initialize(bool verbose) override;
  bool Reinitialize(int timeoutMs) override;
  int AcquireFrame(int timeoutMs) override;
  std::shared_ptr<platform::gpu::Texture2D> GetTexture() override { return frame_; }
  int DirtyPercent() const override { return dirtyPercent_; }
  std::u16string DisplayDeviceName() const override { return displayName_; }
  bool IsVirtualMonitor() const override { return virtualSelected_; }
  bool TakeCursorShape(CursorShape* out) override;
  bool ResendCursorShape() override;
  bool PollDriverCursor(bool*, int*, int*) override { return false; }
  platform::gpu::Device* Device() const override { return device_.get(); }
  platform::gpu::DeviceContext* Context() const override { return device_ ? device_->ImmediateContext() : nullptr; }
  int BlackEdgePercent() override;
  bool SourceFlagB() const override { return false; }

 private:
  bool CreateDeviceOnAdapter(const platform::gpu::AdapterDesc1* adapter, bool verbose);
  bool OpenOutput(bool verbose);
  bool ProbeDuplication(bool verbose);
  bool TryAdapter(const platform::gpu::AdapterDesc1* adapter, bool virtualOnly, bool verbose);
  void ReleaseDuplication();
  void ReleaseDevice();

  std::shared_ptr<platform::gpu::Device> device_;
  uint64_t luid_ = 0;
  std::string adapterName_;
  std::unique_ptr<platform::display::OutputDuplication> dupl_;
  std::shared_ptr<platform::gpu::Texture2D> frame_;
  std::unique_ptr<IFrameRotator> rotator_;
  std::shared_ptr<platform::gpu::Texture2D> native_;
  FrameRotatorFactory rotatorFactory_;
  BlackEdgeMeter blackEdge_{15, true};
  bool requireVirtual_ = false;
  int dirtyPercent_ = 0;
  std::vector<platform::display::Rect> rects_;
  uint32_t failures_ = 0;
  std::u16string displayName_;
  bool virtualSelected_ = false;
  std::mutex cursorMu_;
  CursorShape cursor_;
  bool cursorCached_ = false;
  bool pending_ = false;
};

}  // namespace host
