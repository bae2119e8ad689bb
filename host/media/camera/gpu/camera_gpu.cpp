/*
 * Takes decoded camera pictures, frames each into a free one of the shared surfaces and publishes
 * it to the view, the virtual camera and photo read-back. ConvertNV12 and UploadBgraRows follow
 * one path: ready the surfaces and inputs, fill the input, draw, then Publish waits for the GPU,
 * moves the front and feeds the virtual camera. Drawing works on raw access to the textures,
 * spread over row workers. SetFraming and SetGeometry take effect at the next picture. Pictures
 * are refused until Init has succeeded, and the Impl methods expect the caller to hold the mutex.
 */
#include "host/media/camera/gpu/camera_gpu.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "host/cast/gpu/convert/bgra_to_nv12.h"
#include "host/cast/gpu/filters/row_workers.h"
#include "host/media/camera/gpu/camera_framing.h"
#include "host/media/camera/gpu/camera_passes.h"
#include "host/media/camera/vcam/vcam_feed.h"
#include "host/process_log.h"
#include "platform/gpu/shader.h"

namespace host {

using namespace platform::gpu;
using platform::HResult;
using platform::S_FALSE;
using platform::S_OK;

namespace {

// The framing pass: one triangle covering the viewport, uv the affine map of t in [0, 1]^2.
constexpr const char* kVertexShader = R"(cbuffer Framing : register(b0) { float4 gm; float4 go; };
struct VsOut { float4 pos : SV_Position; float2 uv : TEXCOORD0; };
VsOut main(uint id : SV_VertexID) {
  float2 t = float2((id << 1) & 2, id & 2);
  VsOut o;
  o.uv = float2(dot(gm.xy, t), dot(gm.zw, t)) + go.xy;
  o.pos = float4(2 * t.x - 1, 1 - 2 * t.y, 0, 1);
  return o;
})";

// BT.709 limited range to full-range RGB; chroma upsampled by the bilinear sampler.
constexpr const char* kNv12Shader = R"(Texture2D<float> lumaTex : register(t0);
Texture2D<float2> chromaTex : register(t1);
SamplerState samp : register(s0);
struct VsOut { float4 pos : SV_Position; float2 uv : TEXCOORD0; };
float4 main(VsOut i) : SV_Target {
  float Y = lumaTex.Sample(samp, i.uv);
  float2 c = chromaTex.Sample(samp, i.uv);
  float y = (Y - 0.0627451) * 1.164384;
  float u = (c.x - 0.501961) * 1.138393;
  float v = (c.y - 0.501961) * 1.138393;
  return float4(saturate(float3(y + 1.5748 * v, y - 0.1873 * u - 0.4681 * v, y + 1.8556 * u)), 1);
})";

constexpr const char* kCopyShader = R"(Texture2D<float4> src : register(t0);
SamplerState samp : register(s0);
struct VsOut { float4 pos : SV_Position; float2 uv : TEXCOORD0; };
float4 main(VsOut i) : SV_Target { return float4(src.Sample(samp, i.uv).rgb, 1); })";

// PickBackSurface counts modulo 4, so this must stay 4: with fewer its index could pass the end of
// the array, with more the extra surfaces would never be drawn.
constexpr int kSurfaces = 4;
constexpr auto kGpuWaitBound = std::chrono::milliseconds(50);
constexpr int kFeedMaxWidth = 1920;
constexpr int kFeedMaxHeight = 1080;

// Conversions of the process, the first two logged.
std::atomic<int> conversions{0};

// The cast prints a negative result as its 32-bit pattern, at most eight digits, which fit the
// buffer with the terminator.
std::string Hex(HResult hr) {
  char b[16];
  std::snprintf(b, sizeof b, "%x", static_cast<uint32_t>(hr));
  return b;
}

// Chooses the input of DrawToSurface: kNv12 reads nv12 and converts its colours, kCopy reads
// upload, which is BGRA already.
enum class PixelShader { kNv12, kCopy };

}  // namespace

struct CameraGpu::Impl {
  struct Surface {
    std::shared_ptr<Texture2D> texture;  // also its render target
    void* handle = nullptr;
  };

  std::mutex mu;
  std::shared_ptr<Device> device;
  // Borrowed from the device, so it must be cleared whenever the device is dropped.
  DeviceContext* context = nullptr;

  std::array<Surface, kSurfaces> surfaces;
  // The surfaces' size after the turn: a 1920x1080 picture with one quarter turn gives 1080x1920.
  uint32_t width = 0, height = 0;
  // -1 means none. Both are reset together with the surfaces, since an index must not outlive the
  // texture it names.
  int front = -1, previousFront = -1;
  std::shared_ptr<Query> query;
  bool slowLogged = false;
  engine::GpuSurfaceDescriptor descriptor;

  std::vector<uint8_t> vertexShader, nv12Shader, copyShader;
  std::shared_ptr<Texture2D> nv12;
  uint32_t nv12Width = 0, nv12Height = 0;
  // True while nv12 holds the latest picture; the unframed fallback in FeedVirtualCamera relies on
  // it.
  bool nv12Valid = false;
  std::shared_ptr<Texture2D> upload;
  uint32_t uploadWidth = 0, uploadHeight = 0;

  std::optional<FramingConstants> framingBuffer;
  FramingSettings framing;
  bool dirty = true;

  VCamFeed feed;
  BgraToNv12 converter;
  // The sizes the converter was last set up for; a change in any of them makes FeedVirtualCamera
  // set it up again.
  int convWidth = 0, convHeight = 0, convSourceWidth = 0, convSourceHeight = 0;
  // Set by the first failed converter setup, so that the attempt and its log line do not recur
  // with each picture.
  bool converterFailed = false;

  RowWorkers workers;

  void ReleaseLocked();
  void ReleaseSurfaces();
  bool EnsureSurfaces(uint32_t w, uint32_t h);
  bool EnsureNv12Pipeline(uint32_t w, uint32_t h);
  bool EnsureUploadTexture(uint32_t w, uint32_t h);
  int PickBack() const { return PickBackSurface(front, previousFront); }
  bool DrawToSurface(int index, PixelShader shader);
  void WaitGpu();
  void UpdateFramingBuffer();
  void Publish(int index);
  void FeedVirtualCamera(int index, int outWidth, int outHeight);
};

void CameraGpu::Impl::ReleaseSurfaces() {
  for (auto& s : surfaces) s = Surface{};
  front = previousFront = -1;
}

// Must not lock mu itself: the caller already holds it and the mutex is not recursive. Things made
// on the device go before the device. The framing settings are kept, so zoom, pan and geometry set
// earlier still apply after the next Init; dirty has their constants rebuilt.
void CameraGpu::Impl::ReleaseLocked() {
  feed.Close();
  ReleaseSurfaces();
  width = height = 0;
  nv12.reset();
  nv12Width = nv12Height = 0;
  nv12Valid = false;
  upload.reset();
  uploadWidth = uploadHeight = 0;
  framingBuffer.reset();
  dirty = true;
  vertexShader.clear();
  nv12Shader.clear();
  copyShader.clear();
  query.reset();
  slowLogged = false;
  // The converter works on this device: it is set up again on the next one.
  converter.Release();
  context = nullptr;
  device.reset();
}

// The size wanted is the one after the turn. The surfaces are made all together or not at all, so
// testing the first and the last is enough to know the set is complete. A new size drops all of
// them and resets the front, so the view gets no descriptor until the next Publish.
bool CameraGpu::Impl::EnsureSurfaces(uint32_t w, uint32_t h) {
  if (w == width && h == height && surfaces.front().texture && surfaces.back().texture) return true;
  ReleaseSurfaces();
  width = height = 0;
  TextureDesc d;
  d.width = w;
  d.height = h;
  d.format = FORMAT_B8G8R8A8_UNORM;
  d.bindFlags = kBindRenderTarget | kBindShaderResource;
  d.miscFlags = kMiscShared;
  static constexpr float kBlack[4] = {0, 0, 0, 1};
  for (auto& s : surfaces) {
    if (device->CreateTexture2D(d, nullptr, 0, &s.texture) != S_OK || s.texture->GetSharedHandle(&s.handle) != S_OK) {
      ReleaseSurfaces();
      return false;
    }
    context->ClearRenderTarget(s.texture.get(), kBlack);
  }
  WaitGpu();
  width = w;
  height = h;
  Log().Line("[CameraGpu] surfaces ready " + std::to_string(w) + "x" + std::to_string(h));
  return true;
}

bool CameraGpu::Impl::EnsureNv12Pipeline(uint32_t w, uint32_t h) {
  // The three shaders stand or fall together: one failed compile clears them all, and the next
  // picture tries again.
  if (vertexShader.empty() || nv12Shader.empty() || copyShader.empty()) {
    auto compile = [](const char* source, const char* profile, std::vector<uint8_t>* out) {
      std::string errors;
      if (CompileShader(source, "main", profile, out, &errors) == S_OK) return true;
      Log().Line("[CameraGpu] shader compile failed: " + errors);
      return false;
    };
    if (!compile(kVertexShader, "vs_5_0", &vertexShader) || !compile(kNv12Shader, "ps_5_0", &nv12Shader) ||
        !compile(kCopyShader, "ps_5_0", &copyShader)) {
      vertexShader.clear();
      nv12Shader.clear();
      copyShader.clear();
      return false;
    }
  }
  if (nv12 && nv12Width == w && nv12Height == h) return true;
  nv12.reset();
  nv12Width = nv12Height = 0;
  // The new texture holds no picture yet, so the fallback feed must not send it.
  nv12Valid = false;
  TextureDesc d;
  d.width = w;
  d.height = h;
  d.format = FORMAT_NV12;
  d.bindFlags = kBindShaderResource;
  if (device->CreateTexture2D(d, nullptr, 0, &nv12) != S_OK) {
    Log().Line("[CameraGpu] CreateTexture2D NV12 failed");
    return false;
  }
  nv12Width = w;
  nv12Height = h;
  return true;
}

bool CameraGpu::Impl::EnsureUploadTexture(uint32_t w, uint32_t h) {
  if (upload && uploadWidth == w && uploadHeight == h) return true;
  upload.reset();
  uploadWidth = uploadHeight = 0;
  TextureDesc d;
  d.width = w;
  d.height = h;
  d.format = FORMAT_B8G8R8A8_UNORM;
  d.bindFlags = kBindShaderResource;
  // Written by the CPU once a picture: the rows go in where they are made.
  d.usage = Usage::Dynamic;
  d.cpuAccessFlags = kCpuAccessWrite;
  if (device->CreateTexture2D(d, nullptr, 0, &upload) != S_OK) return false;
  uploadWidth = w;
  uploadHeight = h;
  return true;
}

void CameraGpu::Impl::UpdateFramingBuffer() {
  framingBuffer = MakeFramingConstants(framing);
  dirty = false;
}

// Expects the Ensure methods to have run for this picture, as the target's size comes from width
// and height rather than from the texture. When it returns false the front has not moved, so the
// next picture draws to the same surface again.
bool CameraGpu::Impl::DrawToSurface(int index, PixelShader shader) {
  if (dirty || !framingBuffer) UpdateFramingBuffer();
  const MappedSubresource target = RawAccess(surfaces[static_cast<size_t>(index)].texture.get());
  const TargetView out{target.data, target.rowPitch, width, height};
  if (shader == PixelShader::kNv12) {
    const MappedSubresource in = RawAccess(nv12.get());
    const PlaneView luma{in.data, in.rowPitch, nv12Width, nv12Height};
    // NV12 keeps its interleaved chroma right after the luma rows at the same pitch: with pitch
    // 2048 and height 1080 it begins at byte 2211840. A null mapping stays null, so the pass
    // refuses it instead of reading from an offset.
    const PlaneView chroma{in.data ? in.data + size_t{in.rowPitch} * nv12Height : nullptr, in.rowPitch,
                           nv12Width / 2, nv12Height / 2};
    return DrawNv12Framed(*framingBuffer, luma, chroma, out, &workers);
  }
  const MappedSubresource in = RawAccess(upload.get());
  return DrawBgraFramed(*framingBuffer, PlaneView{in.data, in.rowPitch, uploadWidth, uploadHeight}, out, &workers);
}

// Ends an event query behind the work issued so far, flushes so that the GPU really starts on it,
// and polls until the event is reached. The wait is bounded because mu is held throughout: a
// stalled GPU would otherwise block the other callers too. After the bound the caller simply
// carries on, and this is logged once per device. Without a query it only flushes.
void CameraGpu::Impl::WaitGpu() {
  if (!query) {
    context->Flush();
    return;
  }
  context->End(query.get());
  context->Flush();
  const auto start = std::chrono::steady_clock::now();
  // Only S_FALSE means still pending; success and errors both end the loop.
  while (context->GetData(query.get(), nullptr, 0, 0) == S_FALSE) {
    if (std::chrono::steady_clock::now() - start >= kGpuWaitBound) {
      if (!slowLogged) {
        slowLogged = true;
        Log().Line("[CameraGpu] cho GPU > 50 ms -> cong bo luon");
      }
      return;
    }
    std::this_thread::yield();
  }
}

// The front moves only after the wait, so that the view is not pointed at a surface still being
// written, short of the bound running out. With the old front kept aside, the surfaces are used in
// the order 1, 2, 3, 0 from a fresh start.
void CameraGpu::Impl::Publish(int index) {
  WaitGpu();
  previousFront = front;
  front = index;
  FeedVirtualCamera(index, static_cast<int>(width), static_cast<int>(height));
}

// Sends the framed surface as NV12, scaled down when it exceeds the feed's limits and never
// enlarged here. Failures stay inside: the preview has already been published and does not depend
// on the feed.
void CameraGpu::Impl::FeedVirtualCamera(int index, int outWidth, int outHeight) {
  int w = outWidth, h = outHeight;
  if (outWidth > kFeedMaxWidth || outHeight > kFeedMaxHeight) {
    // The smaller ratio fits both sides: 1080x1920 gives min(0.5625, 1.78), so 607.5x1080, which
    // becomes 606x1080 once truncated and made even, as NV12 chroma covers pixels in pairs. A very
    // thin picture can reach 0 and is skipped: 8000x4 scales to a height of 0.96.
    const double scale = std::min(static_cast<double>(kFeedMaxHeight) / outHeight,
                                  static_cast<double>(kFeedMaxWidth) / outWidth);
    w = static_cast<int>(std::trunc(scale * outWidth)) & ~1;
    h = static_cast<int>(std::trunc(scale * outHeight)) & ~1;
    if (w == 0 || h == 0) return;
  }
  if (!feed.OpenForWrite(w, h)) return;
  if (!converterFailed) {
    if (!converter.Ready() || convWidth != w || convHeight != h || convSourceWidth != outWidth ||
        convSourceHeight != outHeight) {
      if (converter.Init(device, context, w, h, outWidth, outHeight)) {
        convWidth = w;
        convHeight = h;
        convSourceWidth = outWidth;
        convSourceHeight = outHeight;
      } else {
        converterFailed = true;
        Log().Line("[CameraGpu] BgraToNv12 init FAIL -> webcam ao dung khung FULL (chua crop)");
      }
    }
    // A failed Convert falls through to the unframed picture for this frame only; the converter is
    // tried again on the next.
    if (!converterFailed && converter.Convert(surfaces[static_cast<size_t>(index)].texture.get())) {
      feed.FeedNV12(device.get(), context, converter.Output(), w, h);
      return;
    }
  }
  // The whole decoded picture, unframed.
  if (nv12Valid && nv12)
    feed.FeedNV12(device.get(), context, nv12.get(), static_cast<int>(nv12Width), static_cast<int>(nv12Height));
}

CameraGpu::CameraGpu() : impl_(std::make_unique<Impl>()) {}

CameraGpu::~CameraGpu() { Release(); }

// Starts from nothing: a repeated call drops the earlier device and its surfaces even if making
// the new device then fails.
bool CameraGpu::Init() {
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  m.ReleaseLocked();
  std::shared_ptr<Device> device;
  const HResult hr = CreateDevice(0, kCreateBgraSupport | kCreateVideoSupport, &device);
  if (hr != S_OK || !device) {
    Log().Line("[CameraGpu] D3D11CreateDevice failed: 0x" + Hex(hr));
    return false;
  }
  m.device = std::move(device);
  m.context = m.device->ImmediateContext();
  // A decoder sharing this device does not take mu, so the context needs locking of its own.
  m.device->SetMultithreadProtected(true);
  // Not fatal: with a null query, WaitGpu flushes without waiting.
  if (m.device->CreateQuery(QueryType::Event, &m.query) != S_OK) {
    m.query.reset();
    Log().Line("[CameraGpu] CreateQuery EVENT failed -> khong cho GPU");
  }
  Log().Line("[CameraGpu] device ready (present zero-copy)");
  return true;
}

void CameraGpu::Release() {
  std::lock_guard lock(impl_->mu);
  impl_->ReleaseLocked();
}

// Copies the decoder's slice into nv12 first, so drawing and the fallback feed read a texture of
// this object and not one the decoder may reuse. The input keeps the picture's own size; only the
// surfaces swap sides on an odd turn.
bool CameraGpu::ConvertNV12(Texture2D* decoderTexture, uint32_t slice, int width, int height) {
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  if (!m.device || !m.context || !decoderTexture || width <= 0 || height <= 0) return false;
  const auto w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
  const bool turned = (m.framing.quarterTurns & 1) != 0;
  if (!m.EnsureSurfaces(turned ? h : w, turned ? w : h) || !m.EnsureNv12Pipeline(w, h)) return false;
  // Decoder textures are often padded beyond the picture, so only the visible part is copied.
  const DeviceContext::Box box{0, 0, w, h};
  m.context->CopySubresourceRegion(m.nv12.get(), 0, 0, 0, decoderTexture, slice, &box);
  m.nv12Valid = true;
  const int back = m.PickBack();
  if (!m.DrawToSurface(back, PixelShader::kNv12)) return false;
  m.Publish(back);
  const int n = conversions.fetch_add(1) + 1;
  if (n <= 2)
    Log().Line("[CameraGpu] ConvertNV12 #" + std::to_string(n) + " " + std::to_string(width) + "x" +
               std::to_string(height) + " front=" + std::to_string(m.front));
  return true;
}

bool CameraGpu::UploadBgra(const uint8_t* pixels, int width, int height) {
  if (!pixels) return false;
  // A negative width would wrap here, but UploadBgraRows refuses it before the lambda runs. Rows
  // are copied singly because the texture's pitch may exceed width * 4.
  const size_t row = size_t(width) * 4;
  return UploadBgraRows(width, height, [&](uint8_t* rows, uint32_t pitch) {
    for (int y = 0; y < height; ++y) std::memcpy(rows + size_t{pitch} * size_t(y), pixels + row * size_t(y), row);
    return true;
  });
}

// fill runs with mu held, so it must not call back into this object, and a slow fill delays the
// other callers. It has to write within width * 4 bytes of each row and step by the pitch it is
// given.
bool CameraGpu::UploadBgraRows(int width, int height, const std::function<bool(uint8_t*, uint32_t)>& fill) {
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  if (!m.device || !m.context || !fill || width <= 0 || height <= 0) return false;
  const auto w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
  const bool turned = (m.framing.quarterTurns & 1) != 0;
  if (!m.EnsureSurfaces(turned ? h : w, turned ? w : h) || !m.EnsureNv12Pipeline(w, h) ||
      !m.EnsureUploadTexture(w, h))
    return false;
  MappedSubresource mapped;
  if (m.context->Map(m.upload.get(), 0, &mapped) != S_OK) return false;
  const bool filled = fill(mapped.data, mapped.rowPitch);
  m.context->Unmap(m.upload.get(), 0);
  // Checked only after Unmap, so a refused fill does not leave the texture mapped. The front and
  // nv12Valid still describe the previous picture.
  if (!filled) return false;
  m.nv12Valid = false;  // the current picture is not in the NV12 input
  const int back = m.PickBack();
  if (!m.DrawToSurface(back, PixelShader::kCopy)) return false;
  m.Publish(back);
  return true;
}

// Clamped before storing because MakeFramingConstants divides by zoom: 0 or NaN becomes 1.
void CameraGpu::SetFraming(float zoom, float panX, float panY) {
  std::lock_guard lock(impl_->mu);
  FramingSettings& f = impl_->framing;
  f.zoom = ClampZoom(zoom);
  f.panX = ClampPan(panX);
  f.panY = ClampPan(panY);
  impl_->dirty = true;
}

// Going between even and odd turns swaps the surfaces' sides, so the next picture that is not
// square has them made anew.
void CameraGpu::SetGeometry(int quarterTurns, bool flipH, bool flipV) {
  std::lock_guard lock(impl_->mu);
  FramingSettings& f = impl_->framing;
  f.quarterTurns = NormaliseQuarterTurns(quarterTurns);
  f.flipH = flipH;
  f.flipV = flipV;
  impl_->dirty = true;
}

void CameraGpu::SetVirtualCameraEnabled(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->feed.SetEnabled(on);
}

void CameraGpu::SetVirtualCameraFlip(bool flipH, bool flipV) {
  std::lock_guard lock(impl_->mu);
  impl_->feed.SetFlip(flipH, flipV);
}

// The copy returned carries the raw handle and no reference to the texture, so it does not keep
// the surface alive across a size change or Release. Ask again after each picture, as the front
// moves.
std::optional<engine::GpuSurfaceDescriptor> CameraGpu::SurfaceDescriptor() {
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  if (m.front < 0 || !m.surfaces[static_cast<size_t>(m.front)].texture) return std::nullopt;
  engine::GpuSurfaceDescriptor& d = m.descriptor;
  d = engine::GpuSurfaceDescriptor{};
  d.structSize = 72;
  d.handle = m.surfaces[static_cast<size_t>(m.front)].handle;
  d.width = d.visibleWidth = m.width;
  d.height = d.visibleHeight = m.height;
  d.format = engine::GpuSurfaceDescriptor::PixelFormat::kBgra8888;
  return d;
}

// Copies the front into a staging texture made for this call, since the surface itself is not
// CPU-readable, and strips the row padding. The three size outputs may be null, and pixels is left
// untouched on failure.
bool CameraGpu::ReadFront(std::vector<uint8_t>* pixels, int* width, int* height, int* stride) {
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  if (!m.device || !m.context || !pixels || m.front < 0) return false;
  Texture2D* surface = m.surfaces[static_cast<size_t>(m.front)].texture.get();
  if (!surface) return false;
  TextureDesc d = surface->Desc();
  d.usage = Usage::Staging;
  // A staging texture cannot be bound to the pipeline, and this private copy needs no sharing, so
  // both sets of flags are cleared.
  d.bindFlags = 0;
  d.cpuAccessFlags = kCpuAccessRead;
  d.miscFlags = 0;
  d.mipLevels = 1;
  d.arraySize = 1;
  std::shared_ptr<Texture2D> staging;
  if (m.device->CreateTexture2D(d, nullptr, 0, &staging) != S_OK) return false;
  m.context->CopyResource(staging.get(), surface);
  MappedSubresource map;
  if (m.context->Map(staging.get(), 0, &map) != S_OK) return false;
  // The output stride is exactly width * 4, whatever the mapped pitch: 1080 pixels give 4320 bytes
  // a row.
  const size_t rowBytes = size_t{d.width} * 4;
  pixels->resize(rowBytes * d.height);
  for (uint32_t y = 0; y < d.height; ++y)
    std::memcpy(pixels->data() + rowBytes * y, map.data + size_t{map.rowPitch} * y, rowBytes);
  m.context->Unmap(staging.get(), 0);
  if (width) *width = static_cast<int>(d.width);
  if (height) *height = static_cast<int>(d.height);
  if (stride) *stride = static_cast<int>(rowBytes);
  return true;
}

// The caller gets a share in the ownership, so the device it holds outlives a later Release here.
std::shared_ptr<Device> CameraGpu::device() const {
  std::lock_guard lock(impl_->mu);
  return impl_->device;
}

}  // namespace host
