// A stand-in AMF runtime: a shared library exporting AMFQueryVersion and
// AMFInit, whose encoder components encode with libavcodec (libx264, libx265,
// libaom) and answer as the script in QelFakeAmfControl() says.
#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include "platform/gpu/device.h"
#include "tests/cast_amf/fake_runtime/fake_amf_control.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

using namespace amf;

namespace {

fake_amf::Control gControl;

// Every runtime object alive now, so that objects a caller abandons on purpose can be named.
std::mutex gLiveMu;
// Guarded by gLiveMu. Init creates a buffer while it holds gControl.mu, so the lock order is
// gControl.mu first and gLiveMu second; nothing may lock gControl.mu while holding gLiveMu.
std::set<const void*> gLive;

// Held as a member initialised with the owner's this, so an address is listed from the owner's
// construction to its destruction without any call from the owner.
struct LiveObject {
  explicit LiveObject(const void* p) : p_(p) {
    std::lock_guard lock(gLiveMu);
    gLive.insert(p_);
  }
  ~LiveObject() {
    std::lock_guard lock(gLiveMu);
    gLive.erase(p_);
  }
  // A copy would list the same address again, and its destructor would strike out the entry of the
  // object still alive.
  LiveObject(const LiveObject&) = delete;
  LiveObject& operator=(const LiveObject&) = delete;
  const void* p_;
};

// Keeps the low byte of each character, which is exact for the ASCII property names and ids used
// here. A null pointer gives an empty string.
std::string Narrow(const wchar_t* w) {
  std::string s;
  for (; w && *w; ++w) s += static_cast<char>(*w);
  return s;
}

// Text form for the record, so tests can compare plain strings: a rate of 60 over 1 becomes 60/1,
// a size becomes 1920x1080, and a double gets six decimals. Interface values give a fixed word,
// because a pointer would differ from run to run.
std::string ValueText(const AmfVariant& v) {
  switch (v.type) {
    case AMF_VARIANT_BOOL: return v.boolValue ? "true" : "false";
    case AMF_VARIANT_INT64: return std::to_string(v.int64Value);
    case AMF_VARIANT_DOUBLE: return std::to_string(v.doubleValue);
    case AMF_VARIANT_SIZE: return std::to_string(v.sizeValue.width) + "x" + std::to_string(v.sizeValue.height);
    case AMF_VARIANT_RATE: return std::to_string(v.rateValue.num) + "/" + std::to_string(v.rateValue.den);
    case AMF_VARIANT_INTERFACE: return "interface";
    default: return "empty";
  }
}

// Reads the script, so the caller must hold gControl.mu.
bool Refused(const std::string& name) {
  const auto& r = gControl.script.refusedProperties;
  return std::find(r.begin(), r.end(), name) != r.end();
}

template <class Derived, class Base>
class Counted : public Base {
 public:
  // The count starts at 1, so whoever creates the object owns the first reference and must release
  // it.
  long Acquire() override { return ++refs_; }
  long Release() override {
    // The new count is kept in a local because the object, refs_ included, is gone once Destroy
    // has run.
    const long r = --refs_;
    if (r == 0) static_cast<Derived*>(this)->Destroy();
    return r;
  }
  // Deletes through the derived type, so the interface classes need no virtual destructor for
  // this.
  void Destroy() { delete static_cast<Derived*>(this); }

 private:
  std::atomic<long> refs_{1};
};

// Property values, holding a reference of every interface value.
class Props {
 public:
  ~Props() {
    for (auto& [k, v] : values_)
      if (v.type == AMF_VARIANT_INTERFACE && v.interfaceValue) v.interfaceValue->Release();
  }
  void Set(const wchar_t* name, const AmfVariant& v) {
    // The new value is acquired before the old one is released. Setting the same interface again
    // could otherwise drop its last reference in between.
    if (v.type == AMF_VARIANT_INTERFACE && v.interfaceValue) v.interfaceValue->Acquire();
    auto it = values_.find(name);
    if (it != values_.end() && it->second.type == AMF_VARIANT_INTERFACE && it->second.interfaceValue)
      it->second.interfaceValue->Release();
    values_[name] = v;
  }
  // A missing name leaves the output untouched. An interface value goes out with a reference of
  // its own, which the caller must release.
  AmfResult Get(const wchar_t* name, AmfVariant* out) const {
    auto it = values_.find(name);
    if (it == values_.end()) return fake_amf::kFail;
    *out = it->second;
    if (out->type == AMF_VARIANT_INTERFACE && out->interfaceValue) out->interfaceValue->Acquire();
    return AMF_OK;
  }
  // Falls back both when the name is missing and when the value has another type; a bool or double
  // is not converted.
  int64_t Int(const wchar_t* name, int64_t fallback) const {
    auto it = values_.find(name);
    return it != values_.end() && it->second.type == AMF_VARIANT_INT64 ? it->second.int64Value : fallback;
  }
  // Tells only that the name was set, whatever its type or value.
  bool Has(const wchar_t* name) const { return values_.count(name) > 0; }

 private:
  std::map<std::wstring, AmfVariant> values_;
};

// Owns its bytes, so the pointer from GetNative stays valid for the buffer's life, long after the
// encoder's packet was unreferenced. Serves for encoded output and for the codec header alike.
class FakeBuffer final : public Counted<FakeBuffer, AmfBuffer> {
 public:
  explicit FakeBuffer(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  LiveObject live_{this};
  AmfResult QueryInterface(const AmfGuid& iid, void** out) override {
    if (!(iid == AmfBuffer::IID)) return fake_amf::kNotSupported;
    // The pointer handed out counts as a new reference.
    Acquire();
    *out = static_cast<AmfBuffer*>(this);
    return AMF_OK;
  }
  AmfResult SetProperty(const wchar_t* name, const AmfVariant& v) override {
    props_.Set(name, v);
    return AMF_OK;
  }
  AmfResult GetProperty(const wchar_t* name, AmfVariant* v) override { return props_.Get(name, v); }
  void SetPts(int64_t pts) override { pts_ = pts; }
  int64_t GetPts() override { return pts_; }
  void* GetNative() override { return bytes_.data(); }
  size_t GetSize() override { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
  Props props_;
  int64_t pts_ = 0;
};

class FakeSurface;
// One entry per living surface, not per texture. Two surfaces over the same texture make two
// entries, and releasing one must leave the other.
std::multiset<platform::gpu::Texture2D*> gLiveTextures;  // under gControl.mu

// Wraps a texture without owning it; the observer is how the texture's owner learns that it is
// free again. It counts for itself instead of using Counted because reaching zero takes more steps
// than a delete, and the private destructor leaves Release as the only way to destroy it.
class FakeSurface final : public AmfSurface {
 public:
  FakeSurface(platform::gpu::Texture2D* texture, AmfSurfaceObserver* observer)
      : plane_(this, texture), observer_(observer) {}
  LiveObject live_{this};
  long Acquire() override { return ++refs_; }
  long Release() override {
    const long r = --refs_;
    if (r == 0) {
      // The runtime forgets the texture before it tells the owner it may reuse it.
      {
        // The lock ends with this block, before the observer runs, so the observer may call into
        // code that locks gControl.mu.
        std::lock_guard lock(gControl.mu);
        // Erasing through the iterator removes one entry; erasing by value would also drop those
        // of other surfaces over the same texture.
        gLiveTextures.erase(gLiveTextures.find(plane_.texture));
      }
      // The surface can still be read during this call, but its count is already zero, so the
      // observer must not take a reference to it.
      if (observer_) observer_->OnSurfaceDataRelease(this);
      delete this;
    }
    return r;
  }
  AmfResult QueryInterface(const AmfGuid& iid, void** out) override {
    if (!(iid == AmfSurface::IID)) return fake_amf::kNotSupported;
    Acquire();
    *out = static_cast<AmfSurface*>(this);
    return AMF_OK;
  }
  AmfResult SetProperty(const wchar_t* name, const AmfVariant& v) override {
    std::lock_guard lock(gControl.mu);
    // Noted before the refusal check, so the list also shows sets that were refused. It reaches
    // the record only when the surface is submitted.
    set_.emplace_back(Narrow(name), ValueText(v));
    if (Refused(Narrow(name))) return fake_amf::kFail;
    props_.Set(name, v);
    return AMF_OK;
  }
  AmfResult GetProperty(const wchar_t* name, AmfVariant* v) override { return props_.Get(name, v); }
  void SetPts(int64_t pts) override { pts_ = pts; }
  int64_t GetPts() override { return pts_; }
  size_t GetPlanesCount() override { return 1; }
  // One plane stands for the whole NV12 texture; ReadNv12 finds the chroma rows below the luma
  // rows itself.
  AmfPlane* GetPlaneAt(size_t i) override { return i == 0 ? &plane_ : nullptr; }

  platform::gpu::Texture2D* Texture() const { return plane_.texture; }
  const Props& Properties() const { return props_; }
  const std::vector<std::pair<std::string, std::string>>& SetList() const { return set_; }

 private:
  // Lives inside its surface and passes counting on to it, so a caller that holds only the plane
  // keeps the surface alive.
  struct Plane final : AmfPlane {
    Plane(FakeSurface* s, platform::gpu::Texture2D* t) : surface(s), texture(t) {}
    long Acquire() override { return surface->Acquire(); }
    long Release() override { return surface->Release(); }
    AmfResult QueryInterface(const AmfGuid&, void**) override { return fake_amf::kNotSupported; }
    void* GetNative() override { return texture; }
    FakeSurface* surface;
    platform::gpu::Texture2D* texture;
  };
  ~FakeSurface() = default;
  std::atomic<long> refs_{1};
  Plane plane_;
  AmfSurfaceObserver* observer_;
  Props props_;
  std::vector<std::pair<std::string, std::string>> set_;
  int64_t pts_ = 0;
};

// Each entry owns one reference, taken over from the delivered output.
std::vector<FakeSurface*> gHeld;  // under gControl.mu

void ReleaseHeldSurfaces() {
  std::vector<FakeSurface*> held;
  {
    std::lock_guard lock(gControl.mu);
    held.swap(gHeld);
  }
  for (FakeSurface* s : held) s->Release();
}

enum class Codec { H264, H265, Av1 };

// Owns a codec context, a frame that is refilled for every input, and a packet. Init builds them
// from the properties set so far, and Drop frees them on Terminate or destruction.
class FakeComponent final : public Counted<FakeComponent, AmfComponent> {
 public:
  explicit FakeComponent(Codec codec) : codec_(codec) {}
  LiveObject live_{this};
  ~FakeComponent() { Drop(); }

  AmfResult QueryInterface(const AmfGuid&, void**) override { return fake_amf::kNotSupported; }
  AmfResult SetProperty(const wchar_t* name, const AmfVariant& v) override {
    std::lock_guard lock(gControl.mu);
    // Recorded before the refusal check, so tests also see attempts that failed.
    gControl.record.componentProperties.emplace_back(Narrow(name), ValueText(v));
    if (Refused(Narrow(name))) return fake_amf::kFail;
    props_.Set(name, v);
    return AMF_OK;
  }
  AmfResult GetProperty(const wchar_t* name, AmfVariant* v) override { return props_.Get(name, v); }

  // Reads the component's properties once, to configure the encoder; one set after this call is
  // stored but no longer changes the encoding. The scripted result comes first, before any codec
  // is looked up.
  AmfResult Init(AmfSurfaceFormat format, int32_t width, int32_t height) override {
    {
      std::lock_guard lock(gControl.mu);
      if (gControl.script.componentInitResult != AMF_OK) return gControl.script.componentInitResult;
    }
    if (format != AMF_SURFACE_NV12 || width <= 0 || height <= 0) return fake_amf::kFail;
    const char* name = codec_ == Codec::H264 ? "libx264" : codec_ == Codec::H265 ? "libx265" : "libaom-av1";
    const AVCodec* c = avcodec_find_encoder_by_name(name);
    if (!c) return fake_amf::kNotSupported;
    ctx_ = avcodec_alloc_context3(c);
    AmfVariant rate;
    const bool hasRate = props_.Get(Key(L"FrameRate"), &rate) == AMF_OK && rate.type == AMF_VARIANT_RATE;
    // Whole frames per second by integer division: 60/1 gives 60, 30000/1001 gives 29. A missing
    // rate or a zero denominator gives 60.
    const int fps = hasRate && rate.rateValue.den ? static_cast<int>(rate.rateValue.num / rate.rateValue.den) : 60;
    ctx_->width = width;
    ctx_->height = height;
    ctx_->time_base = {1, fps};
    ctx_->framerate = {fps, 1};
    ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
    // Without a property the interval is so long that periodic key frames hardly occur, and tests
    // see mainly the first and the forced ones.
    ctx_->gop_size = static_cast<int>(props_.Int(codec_ == Codec::H264 ? L"IDRPeriod" : Key(L"GOPSize"), 9999));
    // Packets must come out in input order, and at once, because SubmitInput pairs each packet
    // with the surface it has just sent. B-frames would reorder them.
    ctx_->max_b_frames = 0;
    ctx_->bit_rate = props_.Int(Key(L"TargetBitrate"), 2000000);
    // Puts the stream headers into extradata instead of the key frames. SubmitInput can then
    // prepend them only where the caller asks.
    ctx_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // The output colour description as the encoder was told (1: BT.709, limited range).
    if (props_.Int(codec_ == Codec::Av1 ? L"Av1OutputColorProfile" : Key(L"OutColorProfile"), 0) == 1) {
      ctx_->colorspace = AVCOL_SPC_BT709;
      ctx_->color_range = AVCOL_RANGE_MPEG;
    }
    if (codec_ == Codec::H264 && props_.Int(L"OutColorPrimaries", 0) == 1) ctx_->color_primaries = AVCOL_PRI_BT709;
    if (codec_ == Codec::H264 && props_.Int(L"OutColorTransferChar", 0) == 1) ctx_->color_trc = AVCOL_TRC_BT709;
    if (codec_ == Codec::H264) {
      av_opt_set(ctx_->priv_data, "preset", "ultrafast", 0);
      av_opt_set(ctx_->priv_data, "tune", "zerolatency", 0);
    } else if (codec_ == Codec::H265) {
      av_opt_set(ctx_->priv_data, "preset", "ultrafast", 0);
      av_opt_set(ctx_->priv_data, "tune", "zerolatency", 0);
      av_opt_set(ctx_->priv_data, "x265-params", "log-level=none", 0);
      av_opt_set_int(ctx_->priv_data, "forced-idr", 1, 0);
    } else {
      av_opt_set(ctx_->priv_data, "usage", "realtime", 0);
      av_opt_set_int(ctx_->priv_data, "cpu-used", 8, 0);
      // No lookahead, so every frame sent yields its packet right away.
      av_opt_set_int(ctx_->priv_data, "lag-in-frames", 0, 0);
    }
    if (avcodec_open2(ctx_, c, nullptr) < 0) {
      // Also nulls ctx_, so a later SubmitInput answers kFail instead of using an unopened
      // encoder.
      avcodec_free_context(&ctx_);
      return fake_amf::kFail;
    }
    frame_ = av_frame_alloc();
    frame_->format = AV_PIX_FMT_YUV420P;
    frame_->width = width;
    frame_->height = height;
    av_frame_get_buffer(frame_, 0);
    packet_ = av_packet_alloc();
    extra_.assign(ctx_->extradata, ctx_->extradata + ctx_->extradata_size);
    std::lock_guard lock(gControl.mu);
    // Recorded even when the script withholds the property, so a test can still compare against
    // the real header.
    gControl.record.extraData = extra_;
    if (!gControl.script.noExtraData && !extra_.empty()) {
      auto* buffer = new FakeBuffer(extra_);
      AmfVariant v;
      v.type = AMF_VARIANT_INTERFACE;
      v.interfaceValue = buffer;
      props_.Set(Key(L"ExtraData"), v);
      // The property store took its own reference, so the creator's is dropped here and the store
      // is the only owner.
      buffer->Release();
    }
    return AMF_OK;
  }

  // Scripted answers come before the surface is touched, so a caller told INPUT_FULL still has it
  // intact and can submit it again. With inputFullAnswers at 2, the first two calls are turned
  // away and the third goes on to encode. The submit count includes those turned away.
  AmfResult SubmitInput(AmfData* data) override {
    FakeSurface* surface = nullptr;
    {
      std::lock_guard lock(gControl.mu);
      ++gControl.record.submits;
      if (gControl.script.inputFullAnswers > 0) {
        --gControl.script.inputFullAnswers;
        return AMF_INPUT_FULL;
      }
      if (gControl.script.submitResult != AMF_OK) return gControl.script.submitResult;
    }
    // ctx_ is null before Init, after a failed one and after Terminate.
    if (!ctx_ || !data) return fake_amf::kFail;
    AmfSurface* s = nullptr;
    // Refuses data that is not a surface, such as a buffer, which makes the cast below valid.
    // Success also takes a reference, which every path from here on must release.
    if (data->QueryInterface(AmfSurface::IID, reinterpret_cast<void**>(&s)) != AMF_OK) return fake_amf::kFail;
    surface = static_cast<FakeSurface*>(s);  // the runtime's reference until the frame is out
    {
      std::lock_guard lock(gControl.mu);
      // Noted before the pixels are read, so a surface of the wrong size or format leaves its
      // entry too.
      gControl.record.surfaceProperties.push_back(surface->SetList());
      gControl.record.pts.push_back(surface->GetPts());
    }
    if (!ReadNv12(surface->Texture())) {
      surface->Release();
      return fake_amf::kFail;
    }
    const bool force = ForcedKey(surface->Properties());
    // Only presence counts, not the value. The two names are the H.264 and the HEVC one.
    const bool header = surface->Properties().Has(L"InsertSPS") || surface->Properties().Has(L"HevcInsertHeader");
    // The scaled value, for example 16 for 166667, goes only to the encoder. The output buffer
    // takes its time from the surface, so the caller gets back the exact pts.
    frame_->pts = surface->GetPts() / 10000;
    frame_->pict_type = force ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(ctx_, frame_) < 0) {
      surface->Release();
      return fake_amf::kFail;
    }
    bool produced = false;
    while (avcodec_receive_packet(ctx_, packet_) == 0) {
      const bool key = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
      std::vector<uint8_t> bytes;
      // The header goes in front only of a key frame that was forced with a header request; a key
      // frame the encoder chose itself stays bare.
      if (key && force && header) bytes = extra_;
      bytes.insert(bytes.end(), packet_->data, packet_->data + packet_->size);
      auto* buffer = new FakeBuffer(std::move(bytes));
      buffer->SetPts(surface->GetPts());
      bool noType;
      {
        std::lock_guard lock(gControl.mu);
        noType = gControl.script.noOutputType;
      }
      if (!noType) {
        AmfVariant t;
        t.type = AMF_VARIANT_INT64;
        t.int64Value = key ? 0 : 2;
        buffer->SetProperty(Key(L"OutputType"), t);
      }
      // Only the first packet of a frame carries the surface, with a reference for the queue.
      // Further packets carry null, so the surface is handed back once.
      if (!produced) surface->Acquire();
      outputs_.push_back({buffer, produced ? nullptr : surface});
      produced = true;
      av_packet_unref(packet_);
    }
    // Drops the reference from QueryInterface; the queue's own one keeps the surface until its
    // packet is delivered.
    surface->Release();
    return AMF_OK;
  }

  AmfResult QueryOutput(AmfData** out) override {
    *out = nullptr;
    std::unique_lock lock(gControl.mu);
    ++gControl.record.queries;
    if (gControl.script.queryResult != AMF_OK) return gControl.script.queryResult;
    if (gControl.script.repeatAnswers < 0) return AMF_REPEAT;
    if (outputs_.empty()) return AMF_REPEAT;
    // Counts only while an output waits. With repeatAnswers at 2, a waiting packet is met by two
    // REPEAT answers and delivered on the third query; queries on an empty queue do not count.
    if (repeated_ < gControl.script.repeatAnswers) {
      ++repeated_;
      return AMF_REPEAT;
    }
    repeated_ = 0;
    // The queue's reference to the buffer passes to the caller, who must release it.
    Output o = outputs_.front();
    outputs_.pop_front();
    *out = o.buffer;
    if (!o.surface) return AMF_OK;
    const int withheld = gControl.script.withheldReleases;
    // With 2 to withhold, the first two surfaces are parked and the third, finding two in gHeld,
    // is released at once. After gHeld is emptied, parking starts again.
    if (withheld < 0 || static_cast<int>(gHeld.size()) < withheld) {
      gHeld.push_back(o.surface);
      return AMF_OK;
    }
    // Release may lock gControl.mu and call the observer, so the lock must go first.
    lock.unlock();
    o.surface->Release();
    return AMF_OK;
  }

  // Undelivered outputs and withheld surfaces are both released here, so their observers run on
  // this thread before the call returns. gHeld is shared, so surfaces parked by another component
  // go as well.
  AmfResult Terminate() override {
    {
      std::lock_guard lock(gControl.mu);
      ++gControl.record.componentTerminates;
    }
    Drop();
    ReleaseHeldSurfaces();
    return AMF_OK;
  }

 private:
  // Owns one reference to each non-null pointer.
  struct Output {
    FakeBuffer* buffer;
    FakeSurface* surface;  // the input whose frame this is, released once delivered
  };

  // The codec's name of a property ("TargetBitrate" -> "HevcTargetBitrate").
  const wchar_t* Key(const wchar_t* base) {
    std::wstring b(base);
    std::wstring k;
    if (codec_ == Codec::H264) {
      // The output type is the one name that does not follow the prefix rule.
      k = b == L"OutputType" ? L"OutputDataType" : b;
    } else if (codec_ == Codec::H265) {
      k = b == L"OutputType" ? L"HevcOutputDataType" : L"Hevc" + b;
    } else {
      k = b == L"OutputType" ? L"Av1OutputFrameType" : L"Av1" + b;
    }
    // The returned pointer must outlive this call. A deque does not move its elements when it
    // grows, whereas a vector could move short strings and leave earlier pointers dangling.
    keys_.push_back(k);
    return keys_.back().c_str();
  }

  // The value that asks for a key frame is 2 for H.264 and HEVC but 1 for AV1. A missing property
  // reads as 0, so nothing is forced.
  bool ForcedKey(const Props& p) const {
    switch (codec_) {
      case Codec::H264: return p.Int(L"ForcePictureType", 0) == 2;
      case Codec::H265: return p.Int(L"HevcForcePictureType", 0) == 2;
      default: return p.Int(L"Av1ForceFrameType", 0) == 1;
    }
  }

  // Copies NV12 into the encoder's planar frame. The texture must match the size given to Init,
  // since the loops run over that size.
  bool ReadNv12(platform::gpu::Texture2D* texture) {
    if (!texture) return false;
    const auto& d = texture->Desc();
    if (d.format != platform::gpu::FORMAT_NV12 || static_cast<int>(d.width) != ctx_->width ||
        static_cast<int>(d.height) != ctx_->height)
      return false;
    const platform::gpu::MappedSubresource m = platform::gpu::RawAccess(texture);
    // The encoder may still refer to the previous picture; this gives the frame a buffer of its
    // own before it is overwritten.
    if (!m.data || av_frame_make_writable(frame_) < 0) return false;
    for (int y = 0; y < ctx_->height; ++y)
      std::copy_n(m.data + size_t(y) * m.rowPitch, ctx_->width, frame_->data[0] + size_t(y) * frame_->linesize[0]);
    // The chroma rows follow height full rows of the pitch, not of the width: with a pitch of 256
    // and a height of 144 they start at byte 36864.
    const uint8_t* uv = m.data + size_t(m.rowPitch) * ctx_->height;
    for (int y = 0; y < ctx_->height / 2; ++y)
      for (int x = 0; x < ctx_->width / 2; ++x) {
        // U and V alternate, so the sample at x = 1 has its U in byte 2 and its V in byte 3 of the
        // row.
        frame_->data[1][size_t(y) * frame_->linesize[1] + x] = uv[size_t(y) * m.rowPitch + 2 * x];
        frame_->data[2][size_t(y) * frame_->linesize[2] + x] = uv[size_t(y) * m.rowPitch + 2 * x + 1];
      }
    return true;
  }

  // May run twice, from Terminate and again from the destructor: the queue is empty by then, and
  // the libav free functions null the pointers and accept null. Must be called without
  // gControl.mu.
  void Drop() {
    for (auto& o : outputs_) {
      o.buffer->Release();
      if (o.surface) o.surface->Release();
    }
    outputs_.clear();
    avcodec_free_context(&ctx_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
  }

  Codec codec_;
  Props props_;
  std::deque<std::wstring> keys_;
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::vector<uint8_t> extra_;
  std::deque<Output> outputs_;
  // REPEAT answers already given for the output at the front of the queue.
  int repeated_ = 0;
};

class FakeContext final : public Counted<FakeContext, AmfContext> {
 public:
  LiveObject live_{this};
  AmfResult QueryInterface(const AmfGuid&, void**) override { return fake_amf::kNotSupported; }
  AmfResult SetProperty(const wchar_t* name, const AmfVariant& v) override {
    props_.Set(name, v);
    return AMF_OK;
  }
  AmfResult GetProperty(const wchar_t* name, AmfVariant* v) override { return props_.Get(name, v); }
  // The version is recorded before any refusal. Separate results for 11.1 and the rest let a
  // script fail the first attempt and accept a fallback.
  AmfResult InitDX11(void* device, AmfDxVersion version) override {
    std::lock_guard lock(gControl.mu);
    gControl.record.dxVersions.push_back(version);
    if (!device) return fake_amf::kFail;
    return version == AMF_DX11_1 ? gControl.script.initDx11_1Result : gControl.script.initDx11_0Result;
  }
  AmfResult CreateSurfaceFromDX11Native(void* texture, AmfSurface** out, AmfSurfaceObserver* observer) override {
    *out = nullptr;
    auto* tex = static_cast<platform::gpu::Texture2D*>(texture);
    {
      std::lock_guard lock(gControl.mu);
      if (gControl.script.createSurfaceResult != AMF_OK) return gControl.script.createSurfaceResult;
      if (!tex) return fake_amf::kFail;
      // The texture is still listed, so an earlier surface over it has not been released. This is
      // only counted, and the new surface is made all the same.
      if (gLiveTextures.count(tex)) ++gControl.record.heldSurfaceReused;
      gLiveTextures.insert(tex);
    }
    *out = new FakeSurface(tex, observer);
    return AMF_OK;
  }
  // Only counted. The context itself goes when its last reference does.
  AmfResult Terminate() override {
    std::lock_guard lock(gControl.mu);
    ++gControl.record.contextTerminates;
    return AMF_OK;
  }

 private:
  Props props_;
};

class FakeTrace final : public AmfTrace {
 public:
  bool EnableWriter(const wchar_t* writer, bool enable) override {
    std::lock_guard lock(gControl.mu);
    gControl.record.writers.push_back(Narrow(writer) + "=" + (enable ? "1" : "0"));
    return true;
  }
  // The texts are literals, so the caller frees nothing. A code without a text gives null.
  const wchar_t* GetResultText(AmfResult r) override {
    switch (r) {
      case AMF_OK: return L"AMF_OK";
      case fake_amf::kFail: return L"AMF_FAIL";
      case fake_amf::kNotSupported: return L"kh\u00f4ng h\u1ed7 tr\u1ee3";
      case AMF_REPEAT: return L"AMF_REPEAT";
      case AMF_INPUT_FULL: return L"AMF_INPUT_FULL";
      default: return nullptr;
    }
  }
};

class FakeFactory final : public AmfFactory {
 public:
  AmfResult CreateContext(AmfContext** out) override {
    *out = nullptr;
    {
      std::lock_guard lock(gControl.mu);
      if (gControl.script.createContextResult != AMF_OK) return gControl.script.createContextResult;
    }
    *out = new FakeContext;
    return AMF_OK;
  }
  // The id is recorded before any refusal, so tests can see which codecs were tried and in what
  // order. The output is nulled first, so a failed call leaves no stale pointer.
  AmfResult CreateComponent(AmfContext* context, const wchar_t* id, AmfComponent** out) override {
    *out = nullptr;
    const std::string name = Narrow(id);
    {
      std::lock_guard lock(gControl.mu);
      gControl.record.componentIds.push_back(name);
      if (gControl.script.createComponentResult != AMF_OK) return gControl.script.createComponentResult;
    }
    if (!context) return fake_amf::kFail;
    if (name == "AMFVideoEncoderVCE_AVC")
      *out = new FakeComponent(Codec::H264);
    else if (name == "AMFVideoEncoderHW_HEVC")
      *out = new FakeComponent(Codec::H265);
    else if (name == "AMFVideoEncoderHW_AV1")
      *out = new FakeComponent(Codec::Av1);
    else
      return fake_amf::kNotSupported;
    return AMF_OK;
  }
  // The trace is a member of the factory and is not counted; it lives as long as the factory does.
  AmfResult GetTrace(AmfTrace** out) override {
    *out = &trace_;
    return AMF_OK;
  }

 private:
  FakeTrace trace_;
};

// One static instance, handed out by every successful AMFInit, so callers do not own it.
FakeFactory gFactory;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) AmfResult AMFQueryVersion(uint64_t* version) {
  std::lock_guard lock(gControl.mu);
  if (gControl.script.versionFails || !version) return fake_amf::kFail;
  *version = gControl.script.version;
  return AMF_OK;
}

// The call and the version asked for are recorded even when the script refuses. The factory
// pointer is written only on success.
__attribute__((visibility("default"))) AmfResult AMFInit(uint64_t version, AmfFactory** factory) {
  std::lock_guard lock(gControl.mu);
  ++gControl.record.initCalls;
  gControl.record.requestedVersion = version;
  if (gControl.script.initResult != AMF_OK) return gControl.script.initResult;
  *factory = &gFactory;
  return AMF_OK;
}

// Returned without locking; the caller takes Control::mu itself around access to the script or the
// record.
__attribute__((visibility("default"))) fake_amf::Control* QelFakeAmfControl() { return &gControl; }

__attribute__((visibility("default"))) void QelFakeAmfReleaseHeld() { ReleaseHeldSurfaces(); }

// Has an effect only in a build with AddressSanitizer and does nothing otherwise. It covers the
// objects alive at the moment of the call, not later ones.
__attribute__((visibility("default"))) void QelFakeAmfIgnoreLiveObjects() {
#ifdef __SANITIZE_ADDRESS__
  std::lock_guard lock(gLiveMu);
  for (const void* p : gLive) __lsan_ignore_object(p);
#endif
}
}
