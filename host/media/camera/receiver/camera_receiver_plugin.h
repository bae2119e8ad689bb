#pragma once
// The main program's end of the device's camera stream, channel "com.qel/camera_receiver":
// receives the sealed camera frames, decodes them, frames them on the GPU into the preview
// texture (and the webcam feed), records them to MP4 and takes photos of the preview.
//
// Calls arrive on the platform thread. While receiving, one worker thread reads (TCP) or takes
// the mux queue (USB) and decodes; the recording has its writer thread; the view fetches the
// preview surface on its own thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine/engine.h"
#include "engine/textures.h"
#include "host/media/camera/receiver/camera_decoder.h"
#include "host/media/camera/receiver/camera_reception.h"

namespace host {

class CameraGpu;
class MuxLink;
class RecordingSession;

inline constexpr int kCameraDefaultPort = 8184;
inline constexpr int64_t kTextureMarkSpacingNs = 8'000'000;

class CameraReceiverPlugin : public engine::Plugin {
 public:
  static void Register(engine::PluginRegistrar* registrar);

  // mux: the link whose channel 3 carries the camera on USB (the process's link by default).
  explicit CameraReceiverPlugin(engine::TextureRegistrar* textures, MuxLink* mux = nullptr);
  ~CameraReceiverPlugin() override;
  CameraReceiverPlugin(const CameraReceiverPlugin&) = delete;
  CameraReceiverPlugin& operator=(const CameraReceiverPlugin&) = delete;

  void HandleMethodCall(const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result);

  engine::EncodableMap StartReceiver(int port, bool usb);
  void StopReceiver();
  // The worker's entry for each opened payload.
  void DecodePacket(const uint8_t* data, size_t length);

  // The TCP port listened on while receiving (0 otherwise).
  int boundPort() const { return reception_.boundPort(); }

 private:
  bool OpenDecoder();
  bool OnPicture(int width, int height, const CameraDecoder::ScaleTo& scale);
  engine::EncodableValue VirtualCameraStatusMap();

  engine::TextureRegistrar* textures_;
  MuxLink* mux_;
  std::unique_ptr<engine::MethodChannel> channel_;

  std::unique_ptr<CameraGpu> gpu_;
  int64_t textureId_ = -1;
  std::mutex descriptorMu_;
  engine::GpuSurfaceDescriptor descriptor_;

  std::atomic<bool> running_{false};
  std::atomic<bool> resetRequested_{false};
  // The last reopen failed: tried again at the next key frame.
  bool reopenPending_ = false;
  std::atomic<bool> h265_{false};
  std::atomic<bool> framePending_{false};
  std::atomic<int64_t> lastMarkNs_{0};
  std::atomic<int> lastWidth_{0};
  std::atomic<int> lastHeight_{0};
  bool usb_ = false;
  std::string allowedPeer_;

  std::atomic<bool> feedEnabled_{true};
  std::atomic<bool> feedFlipH_{false};
  std::atomic<bool> feedFlipV_{false};
  std::atomic<float> zoom_{1.0f};
  std::atomic<float> panX_{0.0f};
  std::atomic<float> panY_{0.0f};
  std::atomic<int> quarterTurns_{0};
  std::atomic<bool> flipH_{false};
  std::atomic<bool> flipV_{false};

  CameraDecoder decoder_;
  std::mutex recordingMu_;
  std::unique_ptr<RecordingSession> recording_;

  // Last: its worker calls DecodePacket, so it goes first at destruction (the opener wipes
  // its key with it).
  CameraReception reception_;
};

}  // namespace host
