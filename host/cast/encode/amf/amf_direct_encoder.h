#pragma once
// The AMD encoder driven through the AMF runtime directly: the GPU's NV12
// texture is copied into a small pool of NV12 textures on the same device and
// handed to the encoder component as surfaces, without leaving the GPU.
//
// Made, initialised, used and shut down by one EncoderHW on the cast loop's
// thread. The runtime (LoadAmfRuntime) outlives every encoder. The surface
// pool is also the runtime's release observer: the runtime may call it from
// its own threads until the component and context are terminated.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/cast/encode/amf/amf_interfaces.h"
#include "host/cast/encode/video_encoder.h"
#include "platform/gpu/device.h"

namespace host {

// (bytes, length, key flag), called synchronously inside AmfDirectEncoder::Encode.
using AmfPacketSink = std::function<void(const uint8_t*, size_t, bool)>;

// Sets one property; a refused one is logged and fails only when mandatory.
bool SetAmfProperty(::amf::AmfPropertyStorage* storage, const wchar_t* name, const ::amf::AmfVariant& value,
                    bool mandatory);
bool SetAmfProperty(::amf::AmfPropertyStorage* storage, const wchar_t* name, ::amf::AmfRate value, bool mandatory);
bool SetAmfProperty(::amf::AmfPropertyStorage* storage, const wchar_t* name, ::amf::AmfSize value, bool mandatory);
bool SetAmfProperty(::amf::AmfPropertyStorage* storage, const wchar_t* name, int64_t value, bool mandatory);
bool SetAmfProperty(::amf::AmfPropertyStorage* storage, const wchar_t* name, bool value, bool mandatory);

class AmfDirectEncoder {
 public:
  // How long a frame waits for the runtime to give back a surface when every slot is held.
  static constexpr int kSlotWaitMs = 200;

  class SurfacePool final : public ::amf::AmfSurfaceObserver {
   public:
    static constexpr size_t kMaxSlots = 8;
    SurfacePool(std::shared_ptr<platform::gpu::Device> device, uint32_t width, uint32_t height);
    // A slot's texture, marked in use: the first free one, else a new one while
    // there are fewer than 8, else the first one the runtime gives back within
    // waitMs. Null when a texture cannot be made or no slot came free.
    platform::gpu::Texture2D* Acquire(int waitMs);
    // Clears the slot of a texture no surface was made for.
    void Free(platform::gpu::Texture2D* texture);
    void OnSurfaceDataRelease(::amf::AmfSurface* surface) override;
    // Releases every slot texture and empties the list.
    void Clear();
    size_t SlotCount();

   private:
    std::shared_ptr<platform::gpu::Device> device_;
    uint32_t width_, height_;
    std::mutex mu_;
    std::condition_variable released_;
    struct Slot {
      std::shared_ptr<platform::gpu::Texture2D> texture;
      bool inUse = false;
    };
    std::vector<Slot> slots_;
  };

  AmfDirectEncoder() = default;
  ~AmfDirectEncoder();
  AmfDirectEncoder(const AmfDirectEncoder&) = delete;
  AmfDirectEncoder& operator=(const AmfDirectEncoder&) = delete;

  // On failure *error names the first failing step and the encoder is already shut down.
  bool Init(std::shared_ptr<platform::gpu::Device> device, platform::gpu::DeviceContext* context, int width,
            int height, int fps, int kbps, VideoCodec codec, std::string* error);
  // Encodes one NV12 texture of the encode size; every output buffer goes to sink.
  bool Encode(platform::gpu::Texture2D* nv12, bool forceKey, int64_t frameIndex, const AmfPacketSink& sink);
  void Shutdown();

  const std::vector<uint8_t>& ConfigBytes() const { return config_; }
  const std::string& RuntimeVersion() const { return version_; }
  int32_t OutputCount() const { return outputs_; }

 private:
  // False when a mandatory property was refused.
  bool Configure(int fps, int kbps);
  void ReadExtraData();
  // 1: a buffer was delivered, 0: none within timeoutMs, -1: error.
  int WaitOutput(int timeoutMs, const AmfPacketSink& sink);
  bool Fail(std::string* error, const std::string& text);

  ::amf::AmfFactory* factory_ = nullptr;
  ::amf::AmfTrace* trace_ = nullptr;
  ::amf::AmfPtr<::amf::AmfContext> amfContext_;
  ::amf::AmfPtr<::amf::AmfComponent> component_;
  std::shared_ptr<platform::gpu::Device> device_;
  platform::gpu::DeviceContext* context_ = nullptr;
  VideoCodec codec_ = kCodecH264;
  int32_t width_ = 0, height_ = 0;
  std::string version_;
  std::vector<uint8_t> config_;
  std::unique_ptr<SurfacePool> pool_;
  int32_t outputs_ = 0;
  bool expectKey_ = false;
};

}  // namespace host
