#pragma once
// The writer's side of the webcam's shared frame: takes each published preview picture as NV12,
// reads it back and writes it into the shared section, but only while a camera application is
// reading (the reader's stamp in the header is fresh). Owned by CameraGpu; every call runs under
// CameraGpu's mutex except the atomics' setters.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/gpu/device.h"

namespace host {

class VCamFeed {
 public:
  VCamFeed();
  ~VCamFeed();
  VCamFeed(const VCamFeed&) = delete;
  VCamFeed& operator=(const VCamFeed&) = delete;

  // Switching off also clears the header's writerActive when a view is mapped (the view stays).
  void SetEnabled(bool on);
  bool enabled() const { return enabled_.load(); }
  void SetFlip(bool flipH, bool flipV);

  // True when a frame of this size may be written now.
  bool OpenForWrite(int width, int height);
  // Reads the NV12 texture back and writes it.
  void FeedNV12(platform::gpu::Device* device, platform::gpu::DeviceContext* context,
                platform::gpu::Texture2D* nv12, int width, int height);
  // Writes the packed buffer (width * height * 3 / 2 bytes, pitch = width) into the section.
  void WriteFrame(int width, int height);
  // Leaves the section (writerActive 0) and drops the staging texture.
  void Close();

 private:
  // Publishes a frame whose rows (luma, then chroma) lie pitch bytes apart, applying the flips.
  void Publish(int width, int height, const uint8_t* rows, size_t pitch);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> enabled_{true};
};

struct VirtualCameraStatus {
  bool active = false;
  uint32_t wantW = 0;
  uint32_t wantH = 0;
  uint32_t readCount = 0;
  uint32_t readRealCount = 0;
  int64_t lastWriteAgeMs = -1;
};
// The header's consumer figures; the empty status when the section is missing or not valid.
VirtualCameraStatus ReadVirtualCameraStatus();

}  // namespace host
