/*
 * Serves the method channel and turns its calls into one receiving session. startReceiver takes
 * the key, the peer and the codec, then has the GPU stage, the decoder and the texture made before
 * reception_ may run. From then on opened payloads reach DecodePacket on the worker, go into a
 * running recording still compressed, and then to the decoder, whose pictures OnPicture uploads
 * and announces to the view. Framing, geometry and feed settings live in atomics, so values set
 * before a start are kept and applied by it. StopReceiver ends the worker before it takes away
 * what the worker uses.
 */
#include "host/media/camera/receiver/camera_receiver_plugin.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "host/links/mux/mux_link.h"
#include "host/media/camera/capture/jpeg_snapshot.h"
#include "host/media/camera/capture/recording_session.h"
#include "host/media/camera/gpu/camera_gpu.h"
#include "host/media/camera/receiver/camera_payload.h"
#include "host/media/camera/vcam/vcam_feed.h"
#include "host/process_log.h"
#include "platform/base/utf16.h"
#include "platform/stores/registry.h"

namespace host {

namespace {

using engine::EncodableMap;
using engine::EncodableValue;

constexpr const char* kServerKey =
    "SOFTWARE\\Classes\\CLSID\\{A1B2C3D4-5E6F-4A7B-8C9D-E0F1A2B3C4D5}\\InprocServer32";
// The value is read into 520 bytes: 259 UTF-16 units and the terminator.
constexpr size_t kServerPathUnits = 259;

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// startReceiver sends this map through Success, not Error, so a caller learns of a port, GPU or
// decoder failure by looking for the error entry.
EncodableMap ErrorMap(const std::string& text) { return {{EncodableValue("error"), EncodableValue(text)}}; }

// Installed means that the registry names a server file which exists. The length is counted in
// UTF-16 units: 259 pass, 260 count as not installed. The error_code overload of exists turns a
// file system failure into false instead of an exception.
bool VirtualCameraInstalled() {
  const auto path = platform::ReadString(platform::Hive::LocalMachine, kServerKey, "");
  if (!path || path->empty() || platform::Utf8ToUtf16(*path).size() > kServerPathUnits) return false;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(*path), ec);
}

}  // namespace

// The handler gets a raw pointer taken before the plugin moves to the registrar; moving the
// unique_ptr leaves the object where it is. The plugin owns channel_, so the handler and its
// target belong together.
void CameraReceiverPlugin::Register(engine::PluginRegistrar* registrar) {
  auto plugin = std::make_unique<CameraReceiverPlugin>(registrar->texture_registrar());
  plugin->channel_ = std::make_unique<engine::MethodChannel>(registrar->messenger(), "com.qel/camera_receiver");
  auto* raw = plugin.get();
  plugin->channel_->SetMethodCallHandler(
      [raw](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
        raw->HandleMethodCall(call, std::move(result));
      });
  registrar->AddPlugin(std::move(plugin));
}

CameraReceiverPlugin::CameraReceiverPlugin(engine::TextureRegistrar* textures, MuxLink* mux)
    : textures_(textures),
      mux_(mux ? mux : &MuxLink::Instance()),
      reception_([this](const uint8_t* data, size_t length) { DecodePacket(data, length); }) {}

CameraReceiverPlugin::~CameraReceiverPlugin() {
  StopReceiver();
  std::lock_guard lock(recordingMu_);
  recording_.reset();  // stops a recording still running
}

void CameraReceiverPlugin::HandleMethodCall(const engine::MethodCall& call,
                                            std::unique_ptr<engine::MethodResult> result) {
  const EncodableMap& args = call.ArgumentMap();
  const std::string& m = call.method;
  if (m == "startReceiver") {
    const int64_t port = engine::GetInt(args, "port").value_or(kCameraDefaultPort);
    const bool usb = engine::GetString(args, "transport").value_or("") == "usb";
    const std::vector<uint8_t>* key = engine::GetBytes(args, "key");
    const std::string peer = engine::GetString(args, "peerIp").value_or("");
    const bool h265 = engine::GetString(args, "codec").value_or("") == "h265";
    if (!key || key->size() != kMediaKeyBytes) {
      std::fprintf(stderr, "[camera] startReceiver THIEU khoa ma hoa -> tu choi\n");
      std::fflush(stderr);
      return result->Error("no_key", "startReceiver can key (32 byte)");
    }
    // The codec changes only with an accepted start.
    if (engine::AsMap(call.arguments)) h265_ = h265;
    reception_.SetKey(key->data());
    allowedPeer_ = usb ? "" : peer;
    // The 64-bit value is tested before it is narrowed: 4294975480 would otherwise wrap to 8184, a
    // valid port. Whatever lies outside 0..65535 is passed on as -1.
    return result->Success(EncodableValue(StartReceiver(port < 0 || port > 65535 ? -1 : int(port), usb)));
  }
  if (m == "resetDecoder") {
    // Only a flag is set, because the worker is using the decoder; DecodePacket reopens it at the
    // next payload.
    resetRequested_ = true;
    return result->Success();
  }
  if (m == "stopReceiver") {
    StopReceiver();
    return result->Success();
  }
  if (m == "isReceiving") return result->Success(EncodableValue(running_.load()));
  if (m == "enableVirtualCamera") {
    const bool on = engine::GetBool(args, "enabled").value_or(true);
    feedEnabled_ = on;
    if (gpu_) gpu_->SetVirtualCameraEnabled(on);
    return result->Success(EncodableValue(on));
  }
  if (m == "virtualCameraStatus") return result->Success(VirtualCameraStatusMap());
  if (m == "setVirtualCameraFlip") {
    feedFlipH_ = engine::GetBool(args, "flipH").value_or(false);
    feedFlipV_ = engine::GetBool(args, "flipV").value_or(false);
    return result->Success();
  }
  if (m == "capturePhoto") {
    std::vector<uint8_t> pixels;
    int w = 0, h = 0, stride = 0;
    if (!gpu_ || !gpu_->ReadFront(&pixels, &w, &h, &stride))
      return result->Error("no_frame", "Chua co khung camera de chup");
    std::vector<uint8_t> jpeg;
    std::string error;
    if (!JpegSnapshot(pixels.data(), w, h, stride, 0.92f, &jpeg, &error)) return result->Error("jpeg", error);
    Log().Line("[photo] chup " + std::to_string(w) + "x" + std::to_string(h) + " -> " + std::to_string(jpeg.size()) +
               "B");
    return result->Success(EncodableValue(EncodableMap{{EncodableValue("jpeg"), EncodableValue(std::move(jpeg))},
                                                       {EncodableValue("width"), EncodableValue(int32_t(w))},
                                                       {EncodableValue("height"), EncodableValue(int32_t(h))}}));
  }
  if (m == "knownFolders") {
    return result->Success(
        EncodableValue(EncodableMap{{EncodableValue("pictures"), EncodableValue(KnownFolderPath(KnownFolder::Pictures))},
                                    {EncodableValue("videos"), EncodableValue(KnownFolderPath(KnownFolder::Videos))}}));
  }
  if (m == "startRecording") {
    const std::string path = engine::GetString(args, "path").value_or("");
    const int fps = int(engine::GetInt(args, "fps").value_or(30));
    if (path.empty()) return result->Error("record", "thieu duong dan");
    std::string error;
    bool ok;
    {
      std::lock_guard lock(recordingMu_);
      // The session object is made once and used again for later recordings. The size is 0x0 while
      // no picture has been decoded; DecodePacket supplies it later through SetSize. The worker
      // takes the same lock, so a payload that arrives while Start runs waits for it.
      if (!recording_) recording_ = std::make_unique<RecordingSession>();
      ok = recording_->Start(path, quarterTurns_, flipH_, flipV_, lastWidth_, lastHeight_, h265_, fps, &error);
    }
    if (!ok) return result->Error("record", error);
    return result->Success(EncodableValue(true));
  }
  if (m == "pauseRecording") {
    const bool paused = engine::GetBool(args, "paused").value_or(false);
    std::lock_guard lock(recordingMu_);
    if (recording_) recording_->SetPaused(paused);
    return result->Success();
  }
  if (m == "stopRecording") {
    RecordingResult r;
    {
      std::lock_guard lock(recordingMu_);
      if (recording_)
        r = recording_->Stop();
      else
        r.error = "khong ghi";
    }
    return result->Success(EncodableValue(EncodableMap{{EncodableValue("ok"), EncodableValue(r.ok)},
                                                       {EncodableValue("path"), EncodableValue(r.path)},
                                                       {EncodableValue("durationMs"), EncodableValue(r.durationMs)},
                                                       {EncodableValue("bytes"), EncodableValue(r.bytes)},
                                                       {EncodableValue("error"), EncodableValue(r.error)}}));
  }
  if (m == "setFraming") {
    zoom_ = float(engine::GetDouble(args, "zoom").value_or(1.0));
    panX_ = float(engine::GetDouble(args, "panX").value_or(0.0));
    panY_ = float(engine::GetDouble(args, "panY").value_or(0.0));
    // Without a session the values just wait in the atomics for StartReceiver. A missing argument
    // goes back to its default, zoom 1 and no pan, not to the previous value.
    if (gpu_) gpu_->SetFraming(zoom_, panX_, panY_);
    return result->Success();
  }
  if (m == "setGeometry") {
    quarterTurns_ = int(engine::GetInt(args, "quarterTurns").value_or(0));
    flipH_ = engine::GetBool(args, "flipH").value_or(false);
    flipV_ = engine::GetBool(args, "flipV").value_or(false);
    if (gpu_) gpu_->SetGeometry(quarterTurns_, flipH_, flipV_);
    return result->Success();
  }
  result->NotImplemented();
}

EncodableValue CameraReceiverPlugin::VirtualCameraStatusMap() {
  const VirtualCameraStatus s = ReadVirtualCameraStatus();
  return EncodableValue(EncodableMap{
      {EncodableValue("installed"), EncodableValue(VirtualCameraInstalled())},
      {EncodableValue("enabled"), EncodableValue(feedEnabled_.load())},
      {EncodableValue("active"), EncodableValue(s.active)},
      {EncodableValue("wantW"), EncodableValue(int32_t(s.wantW))},
      {EncodableValue("wantH"), EncodableValue(int32_t(s.wantH))},
      {EncodableValue("readCount"), EncodableValue(int64_t(s.readCount))},
      {EncodableValue("readRealCount"), EncodableValue(int64_t(s.readRealCount))},
      {EncodableValue("lastWriteAgeMs"), EncodableValue(int64_t(s.lastWriteAgeMs))},
  });
}

EncodableMap CameraReceiverPlugin::StartReceiver(int port, bool usb) {
  if (running_) {
    StopReceiver();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // The port is had before anything else is made, so its failure is the reply.
  if (!usb) {
    std::string error;
    if (!reception_.Listen(port, &error)) return ErrorMap("Failed to listen on camera port: " + error);
  }
  auto fail = [&](const char* text) {
    reception_.Stop();
    return ErrorMap(text);
  };
  gpu_ = std::make_unique<CameraGpu>();
  if (!gpu_->Init()) {
    gpu_.reset();
    return fail("Failed to init GPU present");
  }
  reopenPending_ = false;
  if (!OpenDecoder()) {
    gpu_->Release();
    gpu_.reset();
    return fail("Failed to init decoder");
  }
  gpu_->SetVirtualCameraEnabled(feedEnabled_);
  gpu_->SetVirtualCameraFlip(feedFlipH_, feedFlipV_);
  gpu_->SetFraming(zoom_, panX_, panY_);
  gpu_->SetGeometry(quarterTurns_, flipH_, flipV_);

  CameraGpu* gpu = gpu_.get();
  // The view calls this on its own thread. Clearing framePending_ first lets the worker mark again
  // for a picture that arrives during the fetch. The descriptor is copied to a member because the
  // returned pointer has to outlive the call.
  textureId_ = textures_->RegisterGpuSurfaceTexture(
      [this, gpu](size_t, size_t) -> const engine::GpuSurfaceDescriptor* {
        framePending_ = false;
        const auto d = gpu->SurfaceDescriptor();
        if (!d) return nullptr;
        std::lock_guard lock(descriptorMu_);
        descriptor_ = *d;
        return &descriptor_;
      });
  running_ = true;
  framePending_ = false;
  lastMarkNs_ = 0;
  usb_ = usb;
  // The worker starts last, since its first payload may reach OnPicture at once, which needs gpu_,
  // the decoder and textureId_ in place.
  if (usb)
    reception_.StartUsb(*mux_);
  else
    reception_.StartTcp(allowedPeer_);
  // The port the device is to dial (0 on the mux).
  return {{EncodableValue("textureId"), EncodableValue(textureId_)},
          {EncodableValue("port"), EncodableValue(int32_t(usb ? 0 : reception_.boundPort()))}};
}

void CameraReceiverPlugin::StopReceiver() {
  {
    // The recording is stopped while the worker still runs, hence the lock on both sides; payloads
    // that come later find no recording running and are only decoded.
    std::lock_guard lock(recordingMu_);
    if (recording_ && recording_->recording()) recording_->Stop();
  }
  running_ = false;
  reception_.Stop();  // ends every loop, joins the worker, empties the queue
  usb_ = false;
  // The texture callback holds a raw CameraGpu pointer, so the texture is unregistered before gpu_
  // is released.
  if (textureId_ >= 0) {
    textures_->UnregisterTexture(textureId_);
    textureId_ = -1;
  }
  decoder_.Close();
  if (gpu_) {
    gpu_->Release();
    gpu_.reset();
  }
  lastWidth_ = 0;
  lastHeight_ = 0;
}

bool CameraReceiverPlugin::OpenDecoder() {
  return decoder_.Open(h265_, gpu_ && gpu_->device() != nullptr);
}

// Handles one payload on the worker: reopen if asked, record, decode. A reset reopens the decoder
// at once, on a key frame or not; if that fails, reopenPending_ waits through the payloads that
// are not key frames, and the next key frame tries again.
void CameraReceiverPlugin::DecodePacket(const uint8_t* data, size_t length) {
  if (!data || length == 0) return;
  // An open decoder's own codec counts, because startReceiver stores the new h265_ before the old
  // session's worker is stopped. h265_ decides only while the decoder is closed.
  const bool h265 = decoder_.IsOpen() ? decoder_.h265() : h265_.load();
  const bool key = IsCameraKeyFrame(data, length, h265);
  // The exchange stands first so that the request is used up even when a retry is due; in the
  // other order a due retry would leave it set, and the next payload would reopen the decoder
  // again.
  if (resetRequested_.exchange(false) || (reopenPending_ && key)) {
    reopenPending_ = !OpenDecoder();
    if (reopenPending_) Log().Line("[CameraReceiver] mo lai bo giai ma that bai -> thu lai o khung khoa sau");
    lastWidth_ = 0;
    lastHeight_ = 0;
  }
  if (!decoder_.IsOpen()) return;
  {
    // The compressed payload is queued before it is decoded, so a picture that fails to decode is
    // still recorded. The size is therefore that of an earlier picture, and none is passed until
    // one has been decoded.
    std::lock_guard lock(recordingMu_);
    if (recording_ && recording_->recording()) {
      if (lastWidth_ > 0) recording_->SetSize(lastWidth_, lastHeight_);
      recording_->Enqueue(data, length, key);
    }
  }
  decoder_.Decode(data, length, key, CameraDecoder::PictureSink([this](int w, int h, const CameraDecoder::ScaleTo& scale) {
                    return OnPicture(w, h, scale);
                  }));
}

bool CameraReceiverPlugin::OnPicture(int width, int height, const CameraDecoder::ScaleTo& scale) {
  lastWidth_ = width;
  lastHeight_ = height;
  // Scaled straight into the preview's upload rows.
  if (!gpu_ || !gpu_->UploadBgraRows(width, height, scale)) return false;
  if (textureId_ < 0) return true;
  const int64_t now = SteadyNs();
  // Marks are at least 8 ms apart: at 240 pictures a second, 4.2 ms apart, every second one may be
  // marked; at 60 a second the spacing holds none back.
  if (now - lastMarkNs_ >= kTextureMarkSpacingNs) {
    bool expected = false;
    // One mark is outstanding at a time; the texture callback clears the flag. lastMarkNs_ moves
    // only with a real mark, so a refused one does not hold back the next picture.
    if (framePending_.compare_exchange_strong(expected, true)) {
      lastMarkNs_ = now;
      textures_->MarkTextureFrameAvailable(textureId_);
    }
  }
  return true;
}

}  // namespace host
