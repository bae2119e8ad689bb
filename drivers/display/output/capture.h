#pragma once
// Render devices for the swap chains and the capture share: the texture,
// shared by name, into which every frame is copied while a capture is started.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/devices/vdd_interface.h"
#include "platform/gpu/device.h"
#include "platform/wdf/wdf.h"

namespace qelvdd {

struct RenderDevice {
  uint64_t luid = 0;
  std::shared_ptr<platform::gpu::Device> device;
};

class RenderDeviceCache {
 public:
  // The cached device for the LUID while it is not removed, else a new one; nullptr when none can be made.
  std::shared_ptr<RenderDevice> Get(uint64_t luid);
  // Forgets the device when it is the cached one.
  void Drop(const std::shared_ptr<RenderDevice>& device);
  void Clear();
  uint64_t LastRequested() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<RenderDevice> cached_;
  uint64_t lastLuid_ = 0;
};

// "Global\QelVddFrame_%08X_%u".
std::string CaptureTextureName(uint32_t token, uint32_t generation);
// SYSTEM and Administrators all access, the console user read and write.
std::string CaptureTextureSddl();
// QueryPerformanceCounter high ^ low ^ process id.
uint32_t TokenSeed();

class CaptureShare {
 public:
  NTSTATUS Start();
  NTSTATUS Stop();
  void Get(platform::vdd::VddCaptureInfo* reply);
  bool On() const { return on_; }
  // One acquired frame of a swap chain.
  void CopyFrame(const std::shared_ptr<RenderDevice>& device, platform::gpu::Texture2D* surface);
  // Closes the shared texture (monitor gone, unload).
  void ReleaseTexture();
  // Unload: capture off and texture closed.
  void End();
  // The generation counter's last value (the next texture takes the one after it).
  void SetGenerationCounter(uint32_t value);

 private:
  void ReleaseTextureLocked();
  std::atomic<bool> on_{false};
  uint64_t lastPoll_ = 0;  // under mu_
  std::mutex mu_;
  std::shared_ptr<RenderDevice> texDevice_;
  std::shared_ptr<platform::gpu::Texture2D> texture_;
  platform::gpu::KeyedMutex* keyedMutex_ = nullptr;
  std::unique_ptr<platform::gpu::SharedHandle> handle_;
  uint32_t gen_ = 0, width_ = 0, height_ = 0, format_ = 0;
  std::string name_;
  uint32_t token_ = 0;
  uint32_t genCounter_ = 0;
  uint64_t frames_ = 0, lastFrameQpc_ = 0;
  uint32_t droppedBusy_ = 0;
  platform::HResult lastError_ = 0;
  struct Failure {
    RenderDevice* device = nullptr;
    uint32_t width = 0, height = 0, format = 0;
    uint64_t tick = 0;
  };
  bool failed_ = false;
  Failure lastFailure_;
};

}  // namespace qelvdd
