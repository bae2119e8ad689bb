/*
 * Encodes NV12 textures through AMD's AMF runtime, one packet wait per submitted frame. Init
 * builds context, component and properties in the order the runtime needs; Encode then copies the
 * frame into a pool texture, wraps it as a surface, submits it and lets WaitOutput hand the packet
 * to the sink. A pool slot stays taken until the runtime releases the surface and calls back into
 * the pool, possibly from another thread, which is why the pool has its own lock. Shutdown serves
 * failed starts and the destructor alike, and takes a separate path when the GPU device is lost.
 */
#include "host/cast/encode/amf/amf_direct_encoder.h"

#include <atomic>
#include <chrono>
#include <thread>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include "host/cast/encode/amf/amf_runtime.h"
#include "host/process_log.h"

namespace host {

using namespace ::amf;
using platform::gpu::Texture2D;

namespace {

// Process-wide, so the message about a full pool appears once, however many encoders run.
std::atomic<bool> gPoolFullLogged{false};

// Property names of one codec.
struct CodecNames {
  // The id given to CreateComponent. The other two are property names: outputType is read from
  // each output buffer, extraData from the component after Init.
  const wchar_t* component;
  const wchar_t* outputType;
  const wchar_t* extraData;
};

CodecNames NamesFor(VideoCodec codec) {
  switch (codec) {
    case kCodecH265: return {L"AMFVideoEncoderHW_HEVC", L"HevcOutputDataType", L"HevcExtraData"};
    case kCodecAv1: return {L"AMFVideoEncoderHW_AV1", L"Av1OutputFrameType", L"Av1ExtraData"};
    // H.264, and also the fallback for any other codec value.
    default: return {L"AMFVideoEncoderVCE_AVC", L"OutputDataType", L"ExtraData"};
  }
}

AmfVariant Int64Variant(int64_t v) {
  AmfVariant var;
  var.type = AMF_VARIANT_INT64;
  var.int64Value = v;
  return var;
}

// Drops the reference an interface value carries.
void ClearVariant(AmfVariant& v) {
  if (v.type == AMF_VARIANT_INTERFACE && v.interfaceValue) v.interfaceValue->Release();
  // Resetting the value after the release keeps a second call from releasing the same reference
  // again.
  v = AmfVariant();
}

// The output-type value as a 64-bit integer; false when it has no integer reading.
bool VariantToInt64(const AmfVariant& v, int64_t* out) {
  switch (v.type) {
    case AMF_VARIANT_EMPTY: *out = 0; return true;
    case AMF_VARIANT_BOOL: *out = v.boolValue ? 1 : 0; return true;
    case AMF_VARIANT_INT64: *out = v.int64Value; return true;
    case AMF_VARIANT_DOUBLE: *out = static_cast<int64_t>(v.doubleValue); return true;
    default: return false;
  }
}

}  // namespace

// A refused optional property is logged but still reported as success; only a refused mandatory
// one returns false.
bool SetAmfProperty(AmfPropertyStorage* storage, const wchar_t* name, const AmfVariant& value, bool mandatory) {
  const AmfResult res = storage->SetProperty(name, value);
  if (res == AMF_OK) return true;
  Log().Line("[amf] property '" + AmfNarrow(name) + "' " + (mandatory ? "THAT BAI " : "bo qua ") +
             AmfResultText(LoadAmfRuntime().trace, res));
  return !mandatory;
}

bool SetAmfProperty(AmfPropertyStorage* storage, const wchar_t* name, AmfRate value, bool mandatory) {
  AmfVariant v;
  v.type = AMF_VARIANT_RATE;
  v.rateValue = value;
  return SetAmfProperty(storage, name, v, mandatory);
}

bool SetAmfProperty(AmfPropertyStorage* storage, const wchar_t* name, AmfSize value, bool mandatory) {
  AmfVariant v;
  v.type = AMF_VARIANT_SIZE;
  v.sizeValue = value;
  return SetAmfProperty(storage, name, v, mandatory);
}

// Callers write int64_t{1} rather than 1, because a plain int converts equally well to this
// overload and to the bool one.
bool SetAmfProperty(AmfPropertyStorage* storage, const wchar_t* name, int64_t value, bool mandatory) {
  return SetAmfProperty(storage, name, Int64Variant(value), mandatory);
}

bool SetAmfProperty(AmfPropertyStorage* storage, const wchar_t* name, bool value, bool mandatory) {
  AmfVariant v;
  v.type = AMF_VARIANT_BOOL;
  v.boolValue = value;
  return SetAmfProperty(storage, name, v, mandatory);
}

// ---- surface pool ----

AmfDirectEncoder::SurfacePool::SurfacePool(std::shared_ptr<platform::gpu::Device> device, uint32_t width,
                                           uint32_t height)
    : device_(std::move(device)), width_(width), height_(height) {}

// Tries a free slot first, then a new texture while there are fewer than kMaxSlots, and only then
// waits. The slot is marked as taken before the lock is released, so two callers cannot get the
// same texture. Null means that creation failed or the wait ran out.
Texture2D* AmfDirectEncoder::SurfacePool::Acquire(int waitMs) {
  std::unique_lock lock(mu_);
  auto takeFree = [this]() -> Texture2D* {
    for (auto& s : slots_) {
      if (!s.inUse) {
        s.inUse = true;
        return s.texture.get();
      }
    }
    return nullptr;
  };
  if (Texture2D* t = takeFree()) return t;
  if (slots_.size() < kMaxSlots) {
    platform::gpu::TextureDesc d;
    d.width = width_;
    d.height = height_;
    d.mipLevels = 1;
    d.arraySize = 1;
    d.format = platform::gpu::FORMAT_NV12;
    d.sampleCount = 1;
    d.usage = platform::gpu::Usage::Default;
    d.bindFlags = platform::gpu::kBindShaderResource | platform::gpu::kBindRenderTarget;
    d.cpuAccessFlags = 0;
    d.miscFlags = 0;
    std::shared_ptr<Texture2D> tex;
    if (!device_ || device_->CreateTexture2D(d, nullptr, 0, &tex) != platform::S_OK || !tex) {
      Log().Line("[amf] CreateTexture2D NV12 pool that bai");
      return nullptr;
    }
    // Enters the pool already taken, since it goes straight to the caller.
    slots_.push_back({tex, true});
    return tex.get();
  }
  // Every slot is still the runtime's: reusing one would overwrite a frame it has not encoded yet.
  if (!gPoolFullLogged.exchange(true))
    Log().Line("[amf] pool texture day (" + std::to_string(slots_.size()) +
               ") — runtime khong bao tha surface, cho slot duoc tha (toi da " + std::to_string(waitMs) + " ms)");
  Texture2D* freed = nullptr;
  // The predicate claims the slot as well as testing for it, all under the lock. The wait gives up
  // the lock meanwhile, which lets Free mark a slot and wake this thread.
  released_.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return (freed = takeFree()) != nullptr; });
  if (!freed)
    Log().Line("[amf] khong co slot trong sau " + std::to_string(waitMs) + " ms (runtime giu ca " +
               std::to_string(slots_.size()) + " surface) -> bo khung");
  return freed;
}

// A texture that is not in the pool changes nothing, so a late release after Clear has no effect
// on the slots.
void AmfDirectEncoder::SurfacePool::Free(Texture2D* texture) {
  {
    std::lock_guard lock(mu_);
    for (auto& s : slots_)
      if (s.texture.get() == texture) s.inUse = false;
  }
  released_.notify_all();
}

// The runtime's notice that it is done with a surface. Plane 0 holds the native texture the
// surface was made from, and that pointer identifies the slot.
void AmfDirectEncoder::SurfacePool::OnSurfaceDataRelease(AmfSurface* surface) {
  if (!surface || surface->GetPlanesCount() == 0) return;
  AmfPlane* plane = surface->GetPlaneAt(0);
  if (!plane) return;
  Free(static_cast<Texture2D*>(plane->GetNative()));
}

void AmfDirectEncoder::SurfacePool::Clear() {
  std::lock_guard lock(mu_);
  slots_.clear();
}

size_t AmfDirectEncoder::SurfacePool::SlotCount() {
  std::lock_guard lock(mu_);
  return slots_.size();
}

// ---- encoder ----

AmfDirectEncoder::~AmfDirectEncoder() {
  // Must come before device_ is reset, because Shutdown asks the device whether it was lost.
  Shutdown();
  config_.clear();
  version_.clear();
  context_ = nullptr;
  device_.reset();
  component_.reset();
  amfContext_.reset();
}

// Shutdown cleans up whatever Init had built so far, so each failing step can simply return this.
// The error pointer may be null.
bool AmfDirectEncoder::Fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  Shutdown();
  return false;
}

// Each step depends on the one before: the context needs the device, the component needs the
// context, and the properties must be set before the component's own Init fixes the format and
// size.
bool AmfDirectEncoder::Init(std::shared_ptr<platform::gpu::Device> device, platform::gpu::DeviceContext* context,
                            int width, int height, int fps, int kbps, VideoCodec codec, std::string* error) {
  const AmfRuntime& rt = LoadAmfRuntime();
  if (!rt.factory) return Fail(error, rt.error);
  factory_ = rt.factory;
  trace_ = rt.trace;
  version_ = FormatAmfVersion(rt.version);
  device_ = std::move(device);
  context_ = context;
  // Created after device_ is set, as the pool takes its own shared reference to the device;
  // textures are made only when Acquire needs them.
  if (!pool_)
    pool_ = std::make_unique<SurfacePool>(device_, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  codec_ = codec;
  width_ = width;
  height_ = height;
  // The runtime's threads share the immediate context with the cast loop.
  if (device_) device_->SetMultithreadProtected(true);

  AmfResult res = factory_->CreateContext(amfContext_.put());
  if (res != AMF_OK || !amfContext_) return Fail(error, "CreateContext " + AmfResultText(trace_, res));
  res = amfContext_->InitDX11(device_.get(), AMF_DX11_1);
  // Falls back to the older DirectX 11 level if the runtime refuses 11.1.
  if (res != AMF_OK) res = amfContext_->InitDX11(device_.get(), AMF_DX11_0);
  if (res != AMF_OK) return Fail(error, "InitDX11 " + AmfResultText(trace_, res));
  res = factory_->CreateComponent(amfContext_.get(), NamesFor(codec_).component, component_.put());
  if (res != AMF_OK || !component_) return Fail(error, "CreateComponent " + AmfResultText(trace_, res));
  if (!Configure(fps, kbps)) return Fail(error, "property bat buoc (usage/framesize) khong dat duoc");
  res = component_->Init(AMF_SURFACE_NV12, width_, height_);
  if (res != AMF_OK)
    return Fail(error, "encoder Init(NV12 " + std::to_string(width_) + "x" + std::to_string(height_) + ") " +
                           AmfResultText(trace_, res));
  // Read only now because the parameter sets depend on the properties the encoder was initialised
  // with.
  ReadExtraData();
  return true;
}

// Sets the properties of the chosen codec, whose names differ by prefix. Usage and frame size
// decide the result; a driver that refuses others still gets used.
bool AmfDirectEncoder::Configure(int fps, int kbps) {
  if (fps < 1) fps = 60;
  const int64_t bitrate = int64_t{kbps} * 1000;
  // Room for three average frames: 20000 kbps at 60 fps gives 20000000 / 60 = 333333, times 3 =
  // 999999 bits.
  const int64_t vbv = bitrate / fps * 3;
  // Macroblocks to refresh per frame so that the whole picture is covered in about a second:
  // 1920x1080 has 120 * 68 = 8160 blocks, so 136 per frame at 60 fps. Only the H.264 branch uses
  // it.
  int64_t intraRefresh = int64_t{(width_ + 15) / 16} * ((height_ + 15) / 16) / fps;
  if (intraRefresh < 1) intraRefresh = 1;
  const AmfSize size{width_, height_};
  const AmfRate rate{static_cast<uint32_t>(fps), 1};
  AmfComponent* c = component_.get();
  bool ok = true;
  // The property is set before the lambda runs, so the second one is tried and logged even if the
  // first failed.
  auto mandatory = [&](bool set) { ok = ok && set; };
  switch (codec_) {
    case kCodecH265:
      mandatory(SetAmfProperty(c, L"HevcUsage", int64_t{1}, true));
      mandatory(SetAmfProperty(c, L"HevcFrameSize", size, true));
      SetAmfProperty(c, L"HevcFrameRate", rate, false);
      SetAmfProperty(c, L"HevcProfile", int64_t{1}, false);
      SetAmfProperty(c, L"HevcQualityPreset", int64_t{10}, false);
      SetAmfProperty(c, L"HevcRateControlMethod", int64_t{3}, false);
      SetAmfProperty(c, L"HevcTargetBitrate", bitrate, false);
      SetAmfProperty(c, L"HevcPeakBitrate", bitrate, false);
      SetAmfProperty(c, L"HevcVBVBufferSize", vbv, false);
      SetAmfProperty(c, L"HevcMaxNumRefFrames", int64_t{1}, false);
      SetAmfProperty(c, L"LowLatencyInternal", true, false);
      // At 60 fps 9999 frames last almost 167 seconds, so key frames in between come from Encode's
      // forceKey.
      SetAmfProperty(c, L"HevcGOPSize", int64_t{9999}, false);
      SetAmfProperty(c, L"HevcGOPSPerIDR", int64_t{1}, false);
      SetAmfProperty(c, L"HevcHeaderInsertionMode", int64_t{2}, false);
      SetAmfProperty(c, L"HevcInColorProfile", int64_t{1}, false);
      SetAmfProperty(c, L"HevcOutColorProfile", int64_t{1}, false);
      // Lets QueryOutput block for up to 50 ms. It is optional, so WaitOutput also copes with a
      // runtime that returns at once.
      SetAmfProperty(c, L"HevcQueryTimeout", int64_t{50}, false);
      break;
    case kCodecAv1:
      mandatory(SetAmfProperty(c, L"Av1Usage", int64_t{2}, true));
      mandatory(SetAmfProperty(c, L"Av1FrameSize", size, true));
      SetAmfProperty(c, L"Av1FrameRate", rate, false);
      SetAmfProperty(c, L"Av1QualityPreset", int64_t{100}, false);
      SetAmfProperty(c, L"Av1RateControlMethod", int64_t{3}, false);
      SetAmfProperty(c, L"Av1TargetBitrate", bitrate, false);
      SetAmfProperty(c, L"Av1PeakBitrate", bitrate, false);
      SetAmfProperty(c, L"Av1VBVBufferSize", vbv, false);
      SetAmfProperty(c, L"Av1MaxNumRefFrames", int64_t{1}, false);
      SetAmfProperty(c, L"Av1EncodingLatencyMode", int64_t{3}, false);
      SetAmfProperty(c, L"Av1GOPSize", int64_t{9999}, false);
      SetAmfProperty(c, L"Av1HeaderInsertionMode", int64_t{2}, false);
      SetAmfProperty(c, L"Av1AlignmentMode", int64_t{3}, false);
      SetAmfProperty(c, L"Av1InputColorProfile", int64_t{1}, false);
      SetAmfProperty(c, L"Av1OutputColorProfile", int64_t{1}, false);
      SetAmfProperty(c, L"Av1QueryTimeout", int64_t{50}, false);
      break;
    default:
      mandatory(SetAmfProperty(c, L"Usage", int64_t{1}, true));
      mandatory(SetAmfProperty(c, L"FrameSize", size, true));
      SetAmfProperty(c, L"FrameRate", rate, false);
      SetAmfProperty(c, L"Profile", int64_t{100}, false);
      SetAmfProperty(c, L"QualityPreset", int64_t{1}, false);
      SetAmfProperty(c, L"RateControlMethod", int64_t{1}, false);
      SetAmfProperty(c, L"TargetBitrate", bitrate, false);
      SetAmfProperty(c, L"PeakBitrate", bitrate, false);
      SetAmfProperty(c, L"VBVBufferSize", vbv, false);
      // Without B pictures no packet has to wait for a later frame, which matters because Encode
      // waits for output before the next frame is submitted.
      SetAmfProperty(c, L"BPicturesPattern", int64_t{0}, false);
      SetAmfProperty(c, L"MaxNumRefFrames", int64_t{1}, false);
      SetAmfProperty(c, L"IDRPeriod", int64_t{9999}, false);
      SetAmfProperty(c, L"IntraRefreshMBsNumberPerSlot", intraRefresh, false);
      SetAmfProperty(c, L"InColorProfile", int64_t{1}, false);
      SetAmfProperty(c, L"OutColorProfile", int64_t{1}, false);
      SetAmfProperty(c, L"OutColorTransferChar", int64_t{1}, false);
      SetAmfProperty(c, L"OutColorPrimaries", int64_t{1}, false);
      SetAmfProperty(c, L"QueryTimeout", int64_t{50}, false);
      break;
  }
  return ok;
}

// Fetches the parameter sets as a buffer interface and keeps a copy in config_. Failing is not an
// error for Init: the line is logged and the encoder relies on headers inside the stream.
void AmfDirectEncoder::ReadExtraData() {
  AmfVariant v;
  const AmfResult res = component_->GetProperty(NamesFor(codec_).extraData, &v);
  bool read = false;
  if (res == AMF_OK && v.type == AMF_VARIANT_INTERFACE && v.interfaceValue) {
    AmfBuffer* raw = nullptr;
    if (v.interfaceValue->QueryInterface(AmfBuffer::IID, reinterpret_cast<void**>(&raw)) == AMF_OK && raw) {
      AmfPtr<AmfBuffer> buffer(raw);
      const auto* bytes = static_cast<const uint8_t*>(buffer->GetNative());
      const size_t size = buffer->GetSize();
      if (bytes && size > 0) {
        // Copied, because the bytes belong to the runtime's buffer, which is released at the end
        // of this block.
        config_.assign(bytes, bytes + size);
        read = true;
      }
    }
  }
  // The variant holds its own reference to the buffer, apart from the one QueryInterface gave.
  if (res == AMF_OK) ClearVariant(v);
  if (!read) Log().Line("[amf] khong doc duoc ExtraData (SPS/PPS) — dua vao header in-band");
}

// Blocks the calling thread until a packet has gone to the sink or a step fails. False means that
// this call delivered no success; the reason is logged where the runtime or the pool refused.
bool AmfDirectEncoder::Encode(Texture2D* nv12, bool forceKey, int64_t frameIndex, const AmfPacketSink& sink) {
  if (!component_ || !nv12 || !pool_ || !context_) return false;
  Texture2D* slot = pool_->Acquire(kSlotWaitMs);
  if (!slot) return false;
  // The copy frees the caller to draw into nv12 again while the runtime is still reading the slot.
  context_->CopyResource(slot, nv12);
  // Sends the queued copy to the GPU before the runtime is given the texture.
  context_->Flush();
  AmfPtr<AmfSurface> surface;
  // Passing the pool as observer is what returns the slot later, through OnSurfaceDataRelease.
  AmfResult res = amfContext_->CreateSurfaceFromDX11Native(slot, surface.put(), pool_.get());
  if (res != AMF_OK || !surface) {
    surface.reset();
    // No surface exists that could report its release, so the slot is given back by hand.
    pool_->Free(slot);
    Log().Line("[amf] CreateSurfaceFromDX11Native " + AmfResultText(trace_, res));
    return false;
  }
  surface->SetPts(frameIndex * 10000);
  // WaitOutput falls back on this when the packet does not state its type; the first output is
  // assumed to be a key frame.
  expectKey_ = forceKey || outputs_ == 0;
  // These properties go on the surface, not the component, so they affect this frame only. H.264
  // and H.265 also ask for their headers to be repeated.
  if (forceKey) {
    switch (codec_) {
      case kCodecH265:
        SetAmfProperty(surface.get(), L"HevcForcePictureType", int64_t{2}, false);
        SetAmfProperty(surface.get(), L"HevcInsertHeader", true, false);
        break;
      case kCodecAv1: SetAmfProperty(surface.get(), L"Av1ForceFrameType", int64_t{1}, false); break;
      default:
        SetAmfProperty(surface.get(), L"ForcePictureType", int64_t{2}, false);
        SetAmfProperty(surface.get(), L"InsertSPS", true, false);
        SetAmfProperty(surface.get(), L"InsertPPS", true, false);
        break;
    }
  }
  res = component_->SubmitInput(surface.get());
  int inputFull = 0;
  for (;;) {
    if (res == AMF_OK || res == AMF_NEED_MORE_INPUT) {
      // Drops this side's reference before the wait, so it does not keep the slot taken once the
      // runtime has finished.
      surface.reset();
      const int got = WaitOutput(2000, sink);
      if (got == 1) return true;
      if (got == 0) Log().Line("[amf] QueryOutput khong ra goi sau 2 s");
      return false;
    }
    // A full input queue is relieved by taking a packet out and submitting the same surface again.
    // This happens at most nine times; the tenth full answer is logged as a failure. A timeout of
    // the 100 ms wait still leads to another try, only a real error ends it.
    if (res == AMF_INPUT_FULL && ++inputFull < 10) {
      if (WaitOutput(100, sink) < 0) return false;
      res = component_->SubmitInput(surface.get());
      continue;
    }
    Log().Line("[amf] SubmitInput " + AmfResultText(trace_, res));
    return false;
  }
}

// Returns 1 when a packet went to the sink, 0 on timeout and -1 on an error. It queries at least
// once, whatever the timeout.
int AmfDirectEncoder::WaitOutput(int timeoutMs, const AmfPacketSink& sink) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const CodecNames names = NamesFor(codec_);
  for (;;) {
    const auto asked = Clock::now();
    AmfPtr<AmfData> data;
    const AmfResult res = component_->QueryOutput(data.put());
    // AMF_REPEAT only means that nothing is ready yet, so it leads to another round.
    if (res != AMF_OK && res != AMF_REPEAT) {
      Log().Line("[amf] QueryOutput " + AmfResultText(trace_, res));
      return -1;
    }
    if (res == AMF_OK && data) {
      AmfBuffer* raw = nullptr;
      if (data->QueryInterface(AmfBuffer::IID, reinterpret_cast<void**>(&raw)) != AMF_OK || !raw) {
        Log().Line("[amf] QueryOutput tra ve khong phai AMFBuffer");
        return -1;
      }
      AmfPtr<AmfBuffer> buffer(raw);
      data.reset();
      bool key = expectKey_;
      AmfVariant type;
      if (buffer->GetProperty(names.outputType, &type) == AMF_OK) {
        int64_t value = -1;
        // Type 0 marks a key frame; a missing, unreadable or negative value leaves the expectation
        // from Encode in place.
        if (VariantToInt64(type, &value) && value >= 0) key = value == 0;
        ClearVariant(type);
      }
      ++outputs_;
      // The bytes belong to the buffer, which is released on return, so the sink has to copy what
      // it wants to keep.
      if (sink) sink(static_cast<const uint8_t*>(buffer->GetNative()), buffer->GetSize(), key);
      return 1;
    }
    const auto now = Clock::now();
    if (now - start >= std::chrono::milliseconds(timeoutMs)) return 0;
    // A query that came back within 500 µs did not block, so a short sleep prevents a busy loop.
    // After a blocking query the next one follows at once.
    if (now - asked < std::chrono::microseconds(500)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// May be called repeatedly: the pointers are empty after the first time, and each step checks for
// that.
void AmfDirectEncoder::Shutdown() {
  if (device_ && device_->GetDeviceRemovedReason() != platform::S_OK) {
    Log().Line(
        "[amf] Shutdown: GPU device mat -> KHONG Terminate (tranh sap trong driver AMD), bo roi component/context/pool "
        "co y");
    // Left alive on purpose: terminating them on a lost device can crash the driver.
    if (component_) component_->Acquire();
    // The extra references keep the resets below from bringing the counts to zero, so neither
    // object is destroyed.
    if (amfContext_) amfContext_->Acquire();
    component_.reset();
    amfContext_.reset();
    // The pool is given up without being deleted, since surfaces left alive in the runtime may
    // still call back into it.
    SurfacePool* abandoned = pool_.release();
#ifdef __SANITIZE_ADDRESS__
    __lsan_ignore_object(abandoned);  // not a leak: abandoned with the device
#endif
    (void)abandoned;
    return;
  }
  if (component_) {
    // The component goes before the context it was created from.
    component_->Terminate();
    component_.reset();
  }
  if (amfContext_) {
    amfContext_->Terminate();
    amfContext_.reset();
  }
  // Comes last because terminating the runtime objects can release surfaces, and those releases
  // still call into the pool.
  if (pool_) pool_->Clear();
  pool_.reset();
}

}  // namespace host
