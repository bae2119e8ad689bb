/*
 * Caches one render device and copies swap chain frames into a named shared texture for a reader
 * in another process. Start opens a capture, each Get renews its lease, and CopyFrame does the
 * work: it checks the lease, rebuilds the texture when the device, size or format changes, and
 * passes the frame over through a keyed mutex. Stop and an expired lease only turn copying off;
 * ReleaseTexture and End close the texture. One mutex guards the capture state, and another guards
 * the device cache.
 */
#include "drivers/display/output/capture.h"

#include <cstdio>

#include "drivers/display/driver_state.h"
#include "platform/security/identity.h"

namespace qelvdd {

namespace gpu = platform::gpu;
using platform::trace::kError;
using platform::trace::kInformation;
using platform::trace::kWarning;

// The lock is held through creation, so two callers asking for the same LUID do not build two
// devices. The LUID is recorded before anything can fail, so LastRequested also reports a request
// that got nullptr.
std::shared_ptr<RenderDevice> RenderDeviceCache::Get(uint64_t luid) {
  std::lock_guard lock(mu_);
  lastLuid_ = luid;
  if (cached_ && cached_->luid == luid && cached_->device->GetDeviceRemovedReason() == platform::S_OK) return cached_;
  cached_.reset();
  gpu::AdapterDesc1 desc;
  platform::HResult hr = gpu::EnumAdapterByLuid(luid, &desc);
  std::shared_ptr<gpu::Device> device;
  if (platform::Succeeded(hr)) hr = gpu::CreateDevice(luid, gpu::kCreateBgraSupport, &device);
  if (platform::Failed(hr) || !device) {
    // A success code without a device is turned into a failure, so the trace does not report
    // success.
    if (platform::Succeeded(hr)) hr = platform::E_FAIL;
    Trace().Write("RenderDeviceInitFailed", kError, {Hex("HResult", uint32_t(hr))});
    return nullptr;
  }
  cached_ = std::make_shared<RenderDevice>(RenderDevice{luid, std::move(device)});
  return cached_;
}

// Comparing pointers keeps a late Drop of an old device from evicting the newer one that replaced
// it.
void RenderDeviceCache::Drop(const std::shared_ptr<RenderDevice>& device) {
  std::lock_guard lock(mu_);
  if (cached_ == device) cached_.reset();
}

void RenderDeviceCache::Clear() {
  std::lock_guard lock(mu_);
  cached_.reset();
}

uint64_t RenderDeviceCache::LastRequested() const {
  std::lock_guard lock(mu_);
  return lastLuid_;
}

std::string CaptureTextureName(uint32_t token, uint32_t generation) {
  char buf[64];
  std::snprintf(buf, sizeof buf, platform::vdd::kCaptureTextureNameFormat, token, generation);
  return buf;
}

std::string CaptureTextureSddl() {
  return "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;" + platform::security::ConsoleUserSid() + ")";
}

uint32_t TokenSeed() {
  int64_t qpc = 0;
  QueryPerformanceCounter(&qpc);
  return uint32_t(uint64_t(qpc) >> 32) ^ uint32_t(qpc) ^ GetCurrentProcessId();
}

NTSTATUS CaptureShare::Start() {
  std::lock_guard lock(mu_);
  // Under the lock, so that a copy never sees a poll newer than its own tick.
  lastPoll_ = GetTickCount64();
  // The token is made once and kept across later starts, so texture names differ only by
  // generation. Zero means not made yet, so a seed of 0 is replaced by 1.
  if (token_ == 0) {
    token_ = TokenSeed();
    if (token_ == 0) token_ = 1;
  }
  // A Start during a running capture only renews the lease; the statistics are cleared only on the
  // change from off to on.
  if (!on_) {
    frames_ = 0;
    lastFrameQpc_ = 0;
    droppedBusy_ = 0;
    lastError_ = 0;
    failed_ = false;
    on_ = true;
    Trace().Write("CaptureStarted", kInformation, {Hex("Salt", token_)});
  }
  return STATUS_SUCCESS;
}

// The exchange makes the trace event appear only when a capture was on. The texture stays open, so
// a later Start can reuse it if the frames still match.
NTSTATUS CaptureShare::Stop() {
  std::lock_guard lock(mu_);
  if (on_.exchange(false)) Trace().Write("CaptureStopped", kInformation, {U64("Frames", frames_)});
  return STATUS_SUCCESS;
}

// The GPU fields are written only when a texture exists and the name loop adds no terminator, so
// the caller must pass a zeroed reply.
void CaptureShare::Get(platform::vdd::VddCaptureInfo* r) {
  std::lock_guard lock(mu_);
  // Polling keeps a running capture alive but does not revive an expired one; that takes a new
  // Start.
  if (on_) lastPoll_ = GetTickCount64();
  r->version = 1;
  r->state = !on_ ? platform::vdd::kCaptureOff : texture_ ? platform::vdd::kCaptureReady : platform::vdd::kCaptureWaiting;
  r->gen = gen_;
  r->width = width_;
  r->height = height_;
  r->format = format_;
  if (texDevice_) {
    r->gpuLow = uint32_t(texDevice_->luid);
    r->gpuHigh = int32_t(uint32_t(texDevice_->luid >> 32));
  }
  r->frames = frames_;
  r->lastFrameQpc = lastFrameQpc_;
  r->droppedBusy = droppedBusy_;
  r->lastError = uint32_t(lastError_);
  for (size_t i = 0; i < name_.size() && i < 63; ++i) r->name[i] = char16_t(static_cast<unsigned char>(name_[i]));
}

void CaptureShare::CopyFrame(const std::shared_ptr<RenderDevice>& device, gpu::Texture2D* surface) {
  if (!device || !surface) return;
  const gpu::TextureDesc sd = surface->Desc();
  std::lock_guard lock(mu_);
  const uint64_t now = GetTickCount64();
  // The lease ends more than 5000 ms after the last Start or Get. With a last poll at tick 10000,
  // a frame at 15000 is still copied and one at 15001 turns the capture off. The first comparison
  // keeps the unsigned subtraction from wrapping.
  if (on_ && now > lastPoll_ && now - lastPoll_ > 5000) {
    on_ = false;
    Trace().Write("CaptureLeaseExpired", kWarning, {U64("Frames", frames_)});
  }
  // Frames are shared only while a reader has a capture started.
  if (!on_) return;
  if (!(texture_ && texDevice_ == device && width_ == sd.width && height_ == sd.height && format_ == sd.format)) {
    // After a failed creation, the same device, size and format are not tried again for 1000 ms,
    // so a lasting fault does not cost an attempt and a trace event per frame. A change in any of
    // them retries at once.
    if (failed_ && lastFailure_.device == device.get() && lastFailure_.width == sd.width &&
        lastFailure_.height == sd.height && lastFailure_.format == sd.format && now - lastFailure_.tick < 1000)
      return;
    ReleaseTextureLocked();
    gpu::TextureDesc td;
    td.width = sd.width;
    td.height = sd.height;
    td.format = sd.format;
    td.usage = gpu::Usage::Default;
    td.bindFlags = gpu::kBindRenderTarget | gpu::kBindShaderResource;
    td.miscFlags = gpu::kMiscSharedNtHandle | gpu::kMiscSharedKeyedMutex;
    std::shared_ptr<gpu::Texture2D> tex;
    std::unique_ptr<gpu::SharedHandle> handle;
    gpu::KeyedMutex* km = nullptr;
    std::string name;
    platform::HResult hr = device->device->CreateTexture2D(td, nullptr, 0, &tex);
    if (platform::Succeeded(hr)) {
      km = tex->GetKeyedMutex();
      if (!km) hr = gpu::E_NOINTERFACE;
    }
    const std::string sddl = CaptureTextureSddl();
    if (platform::Succeeded(hr) && !platform::security::ValidSecurityDescriptor(sddl))
      hr = platform::HResultFromWin32(platform::ERROR_INVALID_PARAMETER);
    uint32_t gen = 0;
    if (platform::Succeeded(hr)) {
      // Generation 0 stands for no texture, so the counter goes from 0xFFFFFFFF to 1. It advances
      // even if the shared handle then fails, so the next attempt gets a fresh name.
      gen = genCounter_ == 0xFFFFFFFFu ? 1 : genCounter_ + 1;
      genCounter_ = gen;
      name = CaptureTextureName(token_, gen);
      hr = tex->CreateSharedHandle(sddl, gpu::kSharedResourceRead | gpu::kSharedResourceWrite, name, &handle);
    }
    if (platform::Failed(hr)) {
      lastError_ = hr;
      failed_ = true;
      lastFailure_ = {device.get(), sd.width, sd.height, uint32_t(sd.format), now};
      Trace().Write("CaptureTextureFailed", kWarning,
                    {Hex("Hr", uint32_t(hr)), U32("Width", sd.width), U32("Height", sd.height),
                     U32("Format", sd.format)});
      return;
    }
    // Members are set only after every step has succeeded, so a non-null texture_ always comes
    // with its keyed mutex, handle and name.
    texDevice_ = device;
    texture_ = std::move(tex);
    keyedMutex_ = km;
    handle_ = std::move(handle);
    gen_ = gen;
    width_ = sd.width;
    height_ = sd.height;
    format_ = sd.format;
    name_ = name;
    failed_ = false;
    Trace().Write("CaptureTexture", kInformation,
                  {U32("Generation", gen), U32("Width", width_), U32("Height", height_), U32("Format", format_)});
  }
  // Key 0: free for the driver; key 1: a frame the reader has not taken (overwritten).
  platform::HResult hr = keyedMutex_->AcquireSync(platform::vdd::kKeyFreeForDriver, 0);
  // Both attempts use a zero timeout so that the swap chain does not wait for a reader. If neither
  // key can be had, the frame is counted as dropped. The timeout is not a failure code, so it must
  // be tested before Failed.
  if (hr == gpu::HR_WAIT_TIMEOUT) hr = keyedMutex_->AcquireSync(platform::vdd::kKeyFrameReady, 0);
  if (hr == gpu::HR_WAIT_TIMEOUT) {
    droppedBusy_++;
    return;
  }
  if (platform::Failed(hr)) {
    lastError_ = hr;
    // Dropping the texture makes the next frame build a new one under a new generation; failed_ is
    // not set, so there is no 1000 ms pause.
    ReleaseTextureLocked();
    return;
  }
  // CopyResource needs matching size and format, which the rebuild check above ensures.
  device->device->ImmediateContext()->CopyResource(texture_.get(), surface);
  hr = keyedMutex_->ReleaseSync(platform::vdd::kKeyFrameReady);
  if (platform::Failed(hr)) {
    lastError_ = hr;
    ReleaseTextureLocked();
    return;
  }
  frames_++;
  int64_t qpc = 0;
  QueryPerformanceCounter(&qpc);
  lastFrameQpc_ = uint64_t(qpc);
}

// The caller must hold mu_. The keyed mutex is a raw pointer obtained from the texture, so it is
// cleared before the texture goes.
void CaptureShare::ReleaseTextureLocked() {
  handle_.reset();
  keyedMutex_ = nullptr;
  texture_.reset();
  texDevice_.reset();
  gen_ = width_ = height_ = format_ = 0;
  name_.clear();
}

void CaptureShare::ReleaseTexture() {
  std::lock_guard lock(mu_);
  ReleaseTextureLocked();
}

void CaptureShare::End() {
  std::lock_guard lock(mu_);
  on_ = false;
  ReleaseTextureLocked();
}

void CaptureShare::SetGenerationCounter(uint32_t value) {
  std::lock_guard lock(mu_);
  genCounter_ = value;
}

}  // namespace qelvdd
