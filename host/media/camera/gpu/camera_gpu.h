#pragma once
// The camera preview on the GPU. Decoded pictures (NV12 on this device from a hardware decoder,
// or tightly packed BGRA rows from software decoding) are framed (zoom, pan, quarter turns,
// mirroring) in one pass into one of four shared BGRA surfaces; the newest finished one is
// offered to the view by its shared handle, fed to the virtual camera and read back for photos.
//
// Lifetime: the camera receiver makes and Init's one per running stream and Release's and
// destroys it at stop. One mutex guards every member, so any thread may call any operation.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/textures.h"
#include "platform/gpu/device.h"

namespace host {

class VCamFeed;

class CameraGpu {
 public:
  CameraGpu();
  ~CameraGpu();
  CameraGpu(const CameraGpu&) = delete;
  CameraGpu& operator=(const CameraGpu&) = delete;

  bool Init();
  void Release();

  // Hardware path: slice `slice` of the decoder's NV12 texture (on this device).
  bool ConvertNV12(platform::gpu::Texture2D* decoderTexture, uint32_t slice, int width, int height);
  // Software path: rows of width * 4 bytes.
  bool UploadBgra(const uint8_t* pixels, int width, int height);
  // The same, the rows written by fill straight into the upload texture (pitch bytes apart);
  // nothing is drawn when fill returns false.
  bool UploadBgraRows(int width, int height, const std::function<bool(uint8_t* rows, uint32_t pitch)>& fill);

  // zoom is raised to 1, pans clamped to -1..1; quarter turns taken modulo 4 into 0..3.
  void SetFraming(float zoom, float panX, float panY);
  void SetGeometry(int quarterTurns, bool flipH, bool flipV);

  void SetVirtualCameraEnabled(bool on);
  // The webcam's own mirroring (applied by the feed, not the preview).
  void SetVirtualCameraFlip(bool flipH, bool flipV);

  // The front surface for the view; none before the first picture since the surfaces were made.
  std::optional<engine::GpuSurfaceDescriptor> SurfaceDescriptor();
  // The front surface read back: BGRA rows of width * 4 bytes; false when there is none.
  bool ReadFront(std::vector<uint8_t>* pixels, int* width, int* height, int* stride);

  // The device the decoder may share (null before Init).
  std::shared_ptr<platform::gpu::Device> device() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace host
