#pragma once
// The cast loop's source of screen frames. A source owns a GPU device on the adapter
// that shows the captured monitor, delivers one texture per frame, reports the
// monitor's geometry and hands the cursor image to the cursor thread.
//
// Threads: Initialize, Reinitialize, AcquireFrame, BlackEdgePercent and the texture and
// device getters run on the cast-loop thread; TakeCursorShape, ResendCursorShape,
// PollDriverCursor and the desktop getters on the cursor thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "platform/gpu/device.h"

namespace host {

// A cursor image in the desktop duplication's pointer-shape conventions: type 1
// monochrome (AND mask above XOR mask, 1 bit per pixel, height twice the cursor's),
// 2 colour (BGRA with alpha), 4 masked colour (BGR, alpha 0 = replace, 0xFF = XOR).
struct CursorShape {
  std::vector<uint8_t> bytes;
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t hotX = 0;
  int32_t hotY = 0;
  uint32_t type = 0;
  uint32_t pitch = 0;
};

// Results of AcquireFrame.
inline constexpr int kFrameCopied = 0;
inline constexpr int kFrameTimeout = 1;
inline constexpr int kFramePathLost = -1;
inline constexpr int kFrameDeviceLost = -2;

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual const char* Name() const = 0;
  virtual void SetClientRotates(bool clientRotates) = 0;
  virtual void SetWantFp16(bool want) = 0;
  virtual bool IsFp16() const = 0;
  virtual bool Initialize(bool verbose) = 0;
  virtual bool Reinitialize(int timeoutMs) = 0;
  virtual int AcquireFrame(int timeoutMs) = 0;
  virtual std::shared_ptr<platform::gpu::Texture2D> GetTexture() = 0;
  virtual int DesktopWidth() const = 0;
  virtual int DesktopHeight() const = 0;
  virtual int DesktopLeft() const = 0;
  virtual int DesktopTop() const = 0;
  virtual int FrameWidth() const = 0;
  virtual int FrameHeight() const = 0;
  virtual int Rotation() const = 0;
  virtual bool FrameWasUpdated() const = 0;
  virtual int DirtyPercent() const = 0;
  virtual std::u16string DisplayDeviceName() const = 0;
  virtual bool IsVirtualMonitor() const = 0;
  virtual bool TakeCursorShape(CursorShape* out) = 0;
  virtual bool ResendCursorShape() = 0;
  virtual bool PollDriverCursor(bool* visible, int* x, int* y) = 0;
  virtual platform::gpu::Device* Device() const = 0;
  virtual platform::gpu::DeviceContext* Context() const = 0;
  virtual int BlackEdgePercent() = 0;
  virtual bool SourceFlagB() const = 0;
};

// A wait of a source's set-up: sleeps for the time; false when casting stopped meanwhile, and
// the set-up then ends at once.
using CapturePause = std::function<bool(std::chrono::milliseconds)>;

// What both sources keep the same way: the session's switches and the geometry of the last frame.
class FrameSourceState : public FrameSource {
 public:
  // The waits of Initialize and Reinitialize (a plain sleep by default).
  void SetPause(CapturePause pause) { pause_ = std::move(pause); }
  void SetClientRotates(bool v) override { clientRotates_ = v; }
  void SetWantFp16(bool v) override { wantFp16_ = v; }
  bool IsFp16() const override { return isFp16_; }
  int DesktopWidth() const override { return desktopWidth_.load(); }
  int DesktopHeight() const override { return desktopHeight_.load(); }
  int DesktopLeft() const override { return desktopLeft_.load(); }
  int DesktopTop() const override { return desktopTop_.load(); }
  int FrameWidth() const override { return frameWidth_; }
  int FrameHeight() const override { return frameHeight_; }
  int Rotation() const override { return rotation_; }
  bool FrameWasUpdated() const override { return updated_; }

 protected:
  bool Pause(std::chrono::milliseconds time) {
    if (pause_) return pause_(time);
    std::this_thread::sleep_for(time);
    return true;
  }

  bool clientRotates_ = false, wantFp16_ = false, isFp16_ = false, updated_ = false;
  std::atomic<int32_t> desktopWidth_{0}, desktopHeight_{0}, desktopLeft_{0}, desktopTop_{0};
  int frameWidth_ = 0, frameHeight_ = 0, rotation_ = 0;

 private:
  CapturePause pause_;
};

// Log line sink of the capture code; by default the process log.
using CaptureLogSink = void (*)(const std::string& line);
void SetCaptureLogSink(CaptureLogSink sink);
void CaptureLog(const std::string& line);

}  // namespace host
