/*
 * Captures a virtual monitor through its display driver. Initialize finds the monitor, opens the
 * control device, starts the capture and polls until the driver names a shared texture, which is
 * then opened on the GPU it lives on. AcquireFrame copies each ready frame into local_ under the
 * keyed mutex and watches for a changed monitor or a lapsed capture; Reinitialize picks up the new
 * state while keeping the device, and StopDriverCapture undoes everything. The cursor takes a
 * separate path: PollDriverCursor updates position and shape under cursorMu_, and TakeCursorShape
 * hands out that shape or, without a driver cursor, the system's.
 */
#include "host/cast/capture/capture_driver.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/base/utf16.h"
#include "platform/display/display_config.h"

namespace host {
namespace {

using namespace platform;
using namespace platform::vdd;

std::string Hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%X", v);
  return b;
}

// Folds ASCII only, which keeps the argument within the range std::toupper accepts; other
// characters pass unchanged.
std::u16string UpperW(std::u16string s) {
  for (char16_t& c : s)
    if (c < 0x80) c = static_cast<char16_t>(std::toupper(static_cast<int>(c)));
  return s;
}

// Stops at the terminator or at cap, whichever comes first. Each UTF-16 unit outside ASCII becomes
// one '?'.
std::string Narrow(const char16_t* s, size_t cap) {
  std::string out;
  for (size_t i = 0; i < cap && s[i]; ++i) out.push_back(s[i] < 0x80 ? static_cast<char>(s[i]) : '?');
  return out;
}

// Bound of each request to the display driver: a hung driver host fails the session's requests,
// it never holds the cast (nor the program's end) for good.
constexpr uint32_t kDriverWaitMs = 2000;

uint64_t LuidOf(const VddCaptureInfo& c) { return (uint64_t(uint32_t(c.gpuHigh)) << 32) | c.gpuLow; }

// got and error may be null. Both are written on failure too, so callers must look at the result
// first.
bool Ioctl(DeviceHandle& h, uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outCap,
           uint32_t* got, int* error) {
  uint32_t returned = 0;
  int err = 0;
  bool ok = DeviceIoControl(h, code, in, inLen, out, outCap, &returned, &err);
  if (got) *got = returned;
  if (error) *error = err;
  return ok;
}

// The display's monitor: found when the display is on the desktop; its rectangle. polled: for
// the look at every frame (display::ReadPolled).
std::optional<display::Rect> MonitorRect(const std::u16string& name, bool polled = false) {
  // Both names are folded to upper case before comparing. Inactive displays and clones of another
  // display are passed over, so a virtual monitor that is only a clone counts as absent.
  const std::u16string wanted = UpperW(name);
  for (const auto& d : (polled ? display::ReadPolled() : display::Read()).displays)
    if (d.active && d.cloneOf.empty() && UpperW(Utf8ToUtf16(d.deviceName)) == wanted) return d.Bounds();
  return std::nullopt;
}

bool SameRect(const display::Rect& a, const display::Rect& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

}  // namespace

std::u16string FindVirtualDisplayName() {
  for (uint32_t i = 0;; ++i) {
    display::DisplayDevice d;
    if (!display::EnumDisplayDevices(u"", i, &d)) break;
    if (!(d.stateFlags & display::kDisplayDeviceAttachedToDesktop)) continue;
    if (UpperW(d.deviceId).find(u"ROOT\\QEL") != std::u16string::npos) return d.deviceName;
    // The adapter's own id did not match, so the monitors attached to it are tried before moving
    // on to the next adapter.
    for (uint32_t m = 0;; ++m) {
      display::DisplayDevice mon;
      if (!display::EnumDisplayDevices(d.deviceName, m, &mon)) break;
      if (UpperW(mon.deviceId).find(u"MONITOR\\QEL") != std::u16string::npos) return d.deviceName;
    }
  }
  return {};
}

int DisplayOrientation(const std::u16string& displayName) {
  display::DevMode dm;
  if (!display::EnumDisplaySettingsEx(displayName, display::kEnumCurrentSettings, &dm)) return -1;
  return (dm.fields & display::kDmDisplayOrientation) ? static_cast<int>(dm.orientation) : 0;
}

std::shared_ptr<DeviceHandle> OpenVddControl() {
  auto list = ListDeviceInterfaces(kInterfaceGuid);
  if (list.empty()) return nullptr;
  int error = 0;
  return std::shared_ptr<DeviceHandle>(OpenDevice(list.front(), &error, 0, kDriverWaitMs));
}

CaptureDriver::~CaptureDriver() { StopDriverCapture(); }

std::shared_ptr<DeviceHandle> CaptureDriver::Control() {
  // The caller gets its own reference, so the handle stays open through its request even if
  // StopDriverCapture drops control_ meanwhile.
  std::lock_guard lock(controlMu_);
  return control_;
}

// The members are written only after the name, rectangle and orientation have all been read, so a
// failed look leaves the previous monitor's values in place.
bool CaptureDriver::FindVirtualMonitor(bool verbose) {
  const std::u16string name = FindVirtualDisplayName();
  if (name.empty()) {
    if (verbose) CaptureLog("[capture-driver] khong thay man ao QEL dang gan desktop");
    return false;
  }
  const auto rect = MonitorRect(name);
  const int orientation = DisplayOrientation(name);
  if (!rect || orientation < 0) {
    if (verbose) CaptureLog("[capture-driver] khong doc duoc HMONITOR / che do man ao");
    return false;
  }
  displayName_ = name;
  monitorFound_ = true;
  monitorRect_ = *rect;
  orientation_ = orientation;
  orientationCheck_ = Clock::now();
  desktopLeft_.store(rect->left);
  desktopTop_.store(rect->top);
  desktopWidth_.store(rect->right - rect->left);
  desktopHeight_.store(rect->bottom - rect->top);
  // Stays 0 when the client does not rotate; Initialize and Reinitialize refuse a turned monitor
  // in that case.
  rotation_ = clientRotates_ ? orientation : 0;
  return true;
}

std::optional<VddCaptureInfo> CaptureDriver::GetCapture() {
  auto h = Control();
  // Stamped before the request and even when it fails, so AcquireFrame spaces out its questions to
  // a failing driver as well.
  lastCaptureRead_ = Clock::now();
  if (!h) return std::nullopt;
  VddCaptureInfo info{};
  uint32_t got = 0;
  if (!Ioctl(*h, kIoctlGetCapture, nullptr, 0, &info, sizeof info, &got, nullptr) || got != sizeof info)
    return std::nullopt;
  // Forces a terminator into the last element, so the name ends inside its array whatever the
  // reply held.
  info.name[63] = 0;
  return info;
}

// True while the driver still shares the very texture opened here. A different generation means
// another texture, which only OpenSharedFrame can pick up.
bool CaptureDriver::IsCaptureCurrent() {
  auto c = GetCapture();
  if (c && c->state == kCaptureReady && c->gen == generation_) return true;
  // The driver stops sharing when nobody polled it for 5 s (a slow start of the session can
  // take that long) but keeps the texture: starting again resumes the same one.
  if (c && c->state == kCaptureOff && c->gen == generation_ && generation_ != 0 && SendStart()) {
    CaptureLog("[capture-driver] capture da tat (het han poll) -> bat lai, giu texture gen " +
               std::to_string(generation_));
    return true;
  }
  return false;
}

bool CaptureDriver::SendStart() {
  auto h = Control();
  if (!h) return false;
  VddCaptureRequest req{1, 0};
  return Ioctl(*h, kIoctlStartCapture, &req, sizeof req, nullptr, 0, nullptr, nullptr);
}

void CaptureDriver::NudgeRepaint() {
  // Does nothing until a monitor with a positive width has been found.
  if (monitorRect_.right - monitorRect_.left > 0) display::RequestRedraw();
}

bool CaptureDriver::Initialize(bool verbose) {
  // Starts from nothing: a device, texture or handle left from an earlier run is released before
  // the monitor is looked up again.
  StopDriverCapture();
  if (!FindVirtualMonitor(verbose)) return false;
  if (orientation_ != 0 && !clientRotates_) {
    if (verbose) CaptureLog("[capture-driver] man ao dang xoay ma client khong tu xoay -> dung DXGI");
    return false;
  }
  {
    auto h = OpenVddControl();
    if (!h) {
      if (verbose) CaptureLog("[capture-driver] khong mo duoc thiet bi dieu khien QelVDD");
      return false;
    }
    // The device was opened before taking the lock, since opening may wait on the driver and
    // Control() callers would wait with it.
    std::lock_guard lock(controlMu_);
    control_ = std::move(h);
  }
  VddStateReply state{};
  uint32_t got = 0;
  // A reply shorter than the structure is accepted from 4 bytes on; what the driver did not fill
  // in stays zero.
  const bool stateOk = Ioctl(*Control(), kIoctlGetState, nullptr, 0, &state, sizeof state, &got, nullptr) && got >= 4;
  if (!stateOk || state.version < 5) {
    if (verbose)
      CaptureLog("[capture-driver] driver caps " + std::to_string(stateOk ? state.version : 0) +
                 " < 5 (chua co chia se khung)");
    StopDriverCapture();
    return false;
  }
  {
    VddCaptureRequest req{1, 0};
    int error = 0;
    if (!Ioctl(*Control(), kIoctlStartCapture, &req, sizeof req, nullptr, 0, nullptr, &error)) {
      if (verbose) CaptureLog("[capture-driver] START_CAPTURE loi " + std::to_string(error));
      StopDriverCapture();
      return false;
    }
  }
  // Set only once the driver accepted the start, because StopDriverCapture sends a stop request
  // only when this is true.
  started_ = true;
  const auto start = Clock::now();
  bool nudged = false;
  uint32_t lastState = 0, lastError = 0;
  for (;;) {
    auto c = GetCapture();
    if (!c) break;
    lastState = c->state;
    lastError = c->lastError;
    // A generation of 0 is not accepted as ready, since generation_ uses 0 to mean that no texture
    // is open.
    if (c->state == kCaptureReady && c->gen != 0 && c->name[0] != 0) {
      // The device comes first, as OpenSharedFrame opens the texture on device_ and fails without
      // one.
      if (!CreateDeviceForLuid(LuidOf(*c), verbose) || !OpenSharedFrame(*c, verbose)) {
        StopDriverCapture();
        return false;
      }
      if (verbose) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        CaptureLog("[capture-driver] san sang sau " + std::to_string(ms) + " ms: " + std::to_string(frameWidth_) +
                   "x" + std::to_string(frameHeight_) + (isFp16_ ? " FP16" : " BGRA8") + ", desktop " +
                   std::to_string(desktopWidth_.load()) + "x" + std::to_string(desktopHeight_.load()) + " q" +
                   std::to_string(rotation_) + ", GPU " + Hex(static_cast<uint32_t>(c->gpuHigh)) + ":" +
                   Hex(c->gpuLow) + ", gen " + std::to_string(c->gen));
      }
      return true;
    }
    // The capture may be switched off while waiting here; it is started again, and the wait ends
    // if that request fails.
    if (c->state == kCaptureOff && !SendStart()) break;
    const auto elapsed = Clock::now() - start;
    // The driver delivers only presented frames, so a still desktop might never produce one. After
    // 100 ms a single repaint is requested.
    if (!nudged && elapsed >= std::chrono::milliseconds(100)) {
      nudged = true;
      NudgeRepaint();
    }
    if (elapsed >= std::chrono::milliseconds(1200)) break;
    // A false Pause ends the wait at once, without the timeout message below.
    if (!Pause(std::chrono::milliseconds(5))) {
      StopDriverCapture();
      return false;
    }
  }
  if (verbose)
    CaptureLog("[capture-driver] driver chua dung texture sau 1200 ms (state " + std::to_string(lastState) +
               ", loi 0x" + Hex(lastError) + ")");
  StopDriverCapture();
  return false;
}

bool CaptureDriver::CreateDeviceForLuid(uint64_t luid, bool verbose) {
  // Textures belong to the device that made them. Initialize clears them before coming here and
  // Reinitialize rejects another GPU, so the device is never swapped under a live local_.
  if (device_ && luid_ == luid) return true;
  device_.reset();
  luid_ = 0;
  const uint32_t high = static_cast<uint32_t>(luid >> 32), low = static_cast<uint32_t>(luid);
  gpu::AdapterDesc1 desc;
  if (Failed(gpu::EnumAdapterByLuid(luid, &desc))) {
    if (verbose) CaptureLog("[capture-driver] khong thay GPU " + Hex(high) + ":" + Hex(low) + " cua texture");
    return false;
  }
  std::shared_ptr<gpu::Device> dev;
  HResult hr = gpu::CreateDevice(luid, gpu::kCreateBgraSupport | gpu::kCreateVideoSupport, &dev);
  // A GPU or driver without video support refuses the first set of flags, so the creation is tried
  // again without it.
  if (Failed(hr)) hr = gpu::CreateDevice(luid, gpu::kCreateBgraSupport, &dev);
  if (Failed(hr) || !dev) {
    if (verbose) CaptureLog("[capture-driver] D3D11CreateDevice loi 0x" + Hex(static_cast<uint32_t>(hr)));
    return false;
  }
  // Context() hands this device's immediate context to callers, and such a context is not
  // thread-safe by itself; the protection serialises calls from several threads.
  dev->SetMultithreadProtected(true);
  device_ = std::move(dev);
  luid_ = luid;
  return true;
}

bool CaptureDriver::OpenSharedFrame(const VddCaptureInfo& info, bool verbose) {
  // Cleared before anything can fail, so after a false return AcquireFrame reports kFramePathLost
  // instead of reading a stale texture. local_ is kept, and GetTexture still returns the last
  // picture.
  keyedMutex_ = nullptr;
  shared_.reset();
  generation_ = 0;
  if (!device_) return false;
  std::shared_ptr<gpu::Texture2D> tex;
  HResult hr = device_->OpenSharedResourceByName(Narrow(info.name, 64),
                                                 gpu::kSharedResourceRead | gpu::kSharedResourceWrite, &tex);
  if (Failed(hr) || !tex) {
    if (verbose)
      CaptureLog("[capture-driver] OpenSharedResourceByName loi 0x" + Hex(static_cast<uint32_t>(hr)) +
                 " (0x80070005 = DACL / namespace Global)");
    return false;
  }
  // A plain pointer obtained from the texture: shared_ has to hold that texture for as long as
  // keyedMutex_ is used, so the two are set and cleared together.
  gpu::KeyedMutex* km = tex->GetKeyedMutex();
  if (!km) return false;
  const gpu::TextureDesc sd = tex->Desc();
  gpu::Format format;
  switch (sd.format) {
    case gpu::FORMAT_R16G16B16A16_FLOAT:
      if (!wantFp16_) {
        if (verbose) CaptureLog("[capture-driver] khung FP16 (man ao mau rong / HDR) ma phien 8-bit");
        return false;
      }
      format = gpu::FORMAT_R16G16B16A16_FLOAT;
      break;
    // The three BGRA layouts belong to one format family, so CopyResource can copy between them
    // and a single local format serves them all.
    case gpu::FORMAT_B8G8R8A8_UNORM:
    case gpu::FORMAT_B8G8R8A8_TYPELESS:
    case gpu::FORMAT_B8G8R8A8_UNORM_SRGB:
      format = gpu::FORMAT_B8G8R8A8_UNORM;
      break;
    default:
      if (verbose) CaptureLog("[capture-driver] dang khung chua ho tro: " + std::to_string(sd.format));
      return false;
  }
  auto* ctx = device_->ImmediateContext();
  // With size and format unchanged the existing texture is reused, so its last picture survives a
  // reopening.
  if (!local_ || local_->Desc().width != sd.width || local_->Desc().height != sd.height ||
      local_->Desc().format != format) {
    local_.reset();
    blackEdge_.Reset();
    gpu::TextureDesc ld;
    ld.width = sd.width;
    ld.height = sd.height;
    ld.format = format;
    ld.bindFlags = gpu::kBindShaderResource | gpu::kBindRenderTarget;
    if (Failed(device_->CreateTexture2D(ld, nullptr, 0, &local_))) return false;
    // A new texture has undefined contents, and the copy below may not succeed, so it starts as
    // opaque black.
    const float black[4] = {0, 0, 0, 1};
    ctx->ClearRenderTarget(local_.get(), black);
  }
  shared_ = tex;
  keyedMutex_ = km;
  // Takes the picture already in the texture, which a still desktop would not present again. Key 0
  // fits when the last frame was already consumed, key 1 when one is waiting unread; each try
  // waits up to 20 ms. Getting neither is not a failure, as the next present will bring a frame.
  hr = km->AcquireSync(kKeyFreeForDriver, 20);
  if (hr != S_OK && hr != gpu::HR_WAIT_ABANDONED) hr = km->AcquireSync(kKeyFrameReady, 20);
  if (hr != S_OK && hr != gpu::HR_WAIT_ABANDONED) {
    if (verbose)
      CaptureLog("[capture-driver] khong chup duoc khung luc mo (0x" + Hex(static_cast<uint32_t>(hr)) +
                 ") -> cho driver present");
  } else {
    ctx->CopyResource(local_.get(), shared_.get());
    // Released with key 0 so that the driver can write again; key 1 would offer this same picture
    // to AcquireFrame as a new frame.
    km->ReleaseSync(kKeyFreeForDriver);
    if (verbose) CaptureLog("[capture-driver] chup khung dang co luc mo");
  }
  // Recorded only after the steps that can fail, so a nonzero generation_ implies an open texture
  // and mutex.
  generation_ = info.gen;
  frameWidth_ = static_cast<int>(sd.width);
  frameHeight_ = static_cast<int>(sd.height);
  isFp16_ = format == gpu::FORMAT_R16G16B16A16_FLOAT;
  return true;
}

// Returns kFrameCopied with a new picture in local_, kFrameTimeout when nothing new came but the
// capture still stands, kFramePathLost when the monitor or the sharing changed, and
// kFrameDeviceLost when the GPU device is gone.
int CaptureDriver::AcquireFrame(int timeoutMs) {
  updated_ = false;
  if (!keyedMutex_ || !local_) return kFramePathLost;
  if (!monitorFound_) return kFramePathLost;
  const auto rect = MonitorRect(displayName_, true);
  // A moved or resized monitor ends the path even if the texture still works, because the stored
  // desktop position and size no longer hold.
  if (!rect || !SameRect(*rect, monitorRect_)) return kFramePathLost;
  const auto now = Clock::now();
  // The orientation is queried at most twice a second, unlike the rectangle, which is compared on
  // every call.
  if (now - orientationCheck_ >= std::chrono::milliseconds(500)) {
    orientationCheck_ = now;
    if (DisplayOrientation(displayName_) != orientation_) return kFramePathLost;
  }
  // A negative timeout becomes 0; cast directly, -1 would turn into a wait of 4294967295 ms.
  const HResult hr = keyedMutex_->AcquireSync(kKeyFrameReady, static_cast<uint32_t>(std::max(0, timeoutMs)));
  if (hr == gpu::HR_WAIT_TIMEOUT) {
    // The short circuit spares the driver a request when it was asked less than 50 ms ago, so
    // short timeouts in a row do not flood it. On a still screen these requests also keep the
    // capture from expiring.
    if (Clock::now() - lastCaptureRead_ < std::chrono::milliseconds(50) || IsCaptureCurrent()) return kFrameTimeout;
    return kFramePathLost;
  }
  if (hr != S_OK && hr != gpu::HR_WAIT_ABANDONED) {
    // A nonzero reason means that the device itself was removed, which reopening the texture
    // cannot cure; otherwise only the path is reported lost.
    const HResult reason = device_->GetDeviceRemovedReason();
    std::string line = "[capture-driver] AcquireSync loi 0x" + Hex(static_cast<uint32_t>(hr));
    if (reason != 0) line += " (GPU device mat, reason 0x" + Hex(static_cast<uint32_t>(reason)) + ")";
    CaptureLog(line);
    return reason != 0 ? kFrameDeviceLost : kFramePathLost;
  }
  device_->ImmediateContext()->CopyResource(local_.get(), shared_.get());
  // The mutex is held just for the copy, so the driver can write its next frame while local_ is
  // being used.
  keyedMutex_->ReleaseSync(kKeyFreeForDriver);
  updated_ = true;
  // While frames flow, the driver is asked about once a second, well inside its 5 s limit. If the
  // texture turns out to be outdated, the path is reported lost although the copy was made.
  if (Clock::now() - lastCaptureRead_ < std::chrono::milliseconds(1000) || IsCaptureCurrent()) return kFrameCopied;
  return kFramePathLost;
}

bool CaptureDriver::Reinitialize(int timeoutMs) {
  // Works only on top of an earlier Initialize: neither the device nor the control handle is
  // created here.
  if (!device_ || !Control()) return false;
  const auto start = Clock::now();
  bool nudged = false;
  for (;;) {
    if (FindVirtualMonitor(false)) {
      if (orientation_ != 0 && !clientRotates_) return false;
      auto c = GetCapture();
      if (!c) return false;
      if (c->state == kCaptureOff) {
        // The result is not needed, since the next round reads the state again and repeats the
        // start if the capture is still off.
        SendStart();
      } else if (c->state == kCaptureReady && c->name[0] != 0) {
        if (LuidOf(*c) != luid_) {
          CaptureLog("[capture-driver] driver doi GPU -> dung lai phien");
          return false;
        }
        // With the same generation and a live mutex there is nothing to reopen, as when the
        // monitor merely moved. If opening fails, the loop tries again until the time is up.
        if ((c->gen == generation_ && keyedMutex_) || OpenSharedFrame(*c, false)) return true;
      }
    }
    const auto elapsed = Clock::now() - start;
    if (!nudged && elapsed >= std::chrono::milliseconds(100)) {
      nudged = true;
      NudgeRepaint();
    }
    // Checked after the attempt, so even a timeout of 0 makes one full try.
    if (elapsed >= std::chrono::milliseconds(timeoutMs) || !Pause(std::chrono::milliseconds(5))) return false;
  }
}

void CaptureDriver::StopDriverCapture() {
  std::shared_ptr<DeviceHandle> h;
  {
    std::lock_guard lock(controlMu_);
    // The handle is moved out under the lock and used after it, so Control() callers get null at
    // once instead of waiting for the stop request.
    h = std::move(control_);
    control_.reset();
  }
  if (started_ && h) {
    VddCaptureRequest req{1, 0};
    Ioctl(*h, kIoctlStopCapture, &req, sizeof req, nullptr, 0, nullptr, nullptr);
  }
  started_ = false;
  {
    std::lock_guard lock(cursorMu_);
    // Lets the next session look for the shared cursor section again. cursorMode_ is not reset, so
    // a driver found to share no cursor is not asked again by this object.
    cursorState_.reset();
    cursorStateTried_ = false;
  }
  // The mutex pointer goes before the texture it came from, and the textures before their device.
  keyedMutex_ = nullptr;
  shared_.reset();
  local_.reset();
  blackEdge_.Reset();
  device_.reset();
  generation_ = 0;
  luid_ = 0;
  frameWidth_ = frameHeight_ = 0;
  isFp16_ = false;
  updated_ = false;
}

bool CaptureDriver::PollDriverCursor(bool* visible, int* x, int* y) {
  // Set before the early returns, so a caller sees a hidden cursor whenever false comes back; x
  // and y are then left untouched.
  if (visible) *visible = false;
  auto h = Control();
  {
    std::lock_guard lock(cursorMu_);
    if (!h || cursorMode_ == -1) return false;
  }
  VddCursorInfo info{};
  int error = 0;
  bool ok = false;
  {
    // The driver's reply as it keeps it in shared memory, once a reply named its section;
    // otherwise (and once its writer has gone) asked for.
    std::lock_guard lock(cursorMu_);
    if (cursorState_ && cursorState_->Read(&info)) ok = true;
    else cursorState_.reset();
  }
  if (!ok) {
    uint32_t got = 0;
    // Asked without cursorMu_, because the request may take up to kDriverWaitMs and
    // TakeCursorShape needs that lock.
    ok = Ioctl(*h, kIoctlGetCursor, nullptr, 0, &info, sizeof info, &got, &error) && got == sizeof info;
    bool look = false;
    if (ok) {
      std::lock_guard lock(cursorMu_);
      // The exchange allows one look per session. If the reader is dropped later, polling goes on
      // by request until StopDriverCapture clears the flag.
      look = !std::exchange(cursorStateTried_, true);
    }
    if (look) {
      if (auto name = CursorStateNameForEvent(info.event, 64)) {
        auto reader = CursorStateReader::Open(*name, nullptr);
        std::lock_guard lock(cursorMu_);
        cursorState_ = std::move(reader);
      }
    }
  }
  uint32_t fetch = 0;
  {
    std::lock_guard lock(cursorMu_);
    if (!ok) {
      // Only a failure before the first good reply marks the driver as having no cursor. Once the
      // mode is 1, a failed poll hides the cursor for now and the next poll asks again.
      if (cursorMode_ == 0) {
        cursorMode_ = -1;
        CaptureLog("[capture-driver] driver khong co con tro (caps < 6, loi " + std::to_string(error) + ")");
      }
      cursorVisible_ = false;
      return false;
    }
    if (cursorMode_ != 1) {
      cursorMode_ = 1;
      CaptureLog(std::string("[capture-driver] con tro tu driver san sang (event ") +
                 (info.event[0] != 0 ? "co" : "khong") + ")");
    }
    if (!(info.flags & kCursorSupported)) {
      cursorVisible_ = false;
      return false;
    }
    const bool vis = info.flags & kCursorVisible;
    if (visible) *visible = vis;
    // The driver gives the image's top left corner; adding the hot spot yields the pointer
    // position, so x = 100 with hotX = 5 reports 105.
    if (x) *x = info.x + static_cast<int32_t>(info.hotX);
    if (y) *y = info.y + static_cast<int32_t>(info.hotY);
    cursorVisible_ = vis;
    if (vis && (info.flags & kCursorShapePresent) && info.shapeId != driverShapeId_) fetch = info.shapeId;
  }
  // Called after the lock is released, since it takes cursorMu_ itself. On failure driverShapeId_
  // keeps its old value, so the next poll fetches again.
  if (fetch) FetchDriverCursorShape(fetch);
  return true;
}

std::optional<CursorShape> ParseDriverCursorShape(const uint8_t* reply, size_t size) {
  constexpr size_t kHead = offsetof(VddCursorShape, bytes);
  if (!reply || size < kHead) return std::nullopt;
  VddCursorShape head;
  std::memcpy(&head, reply, kHead);
  // The product is formed in 64 bits: a height and pitch of 65536 each would wrap to 0 in 32 bits
  // and pass the size checks.
  const uint64_t rows = uint64_t{head.height} * head.pitch;
  if (head.width == 0 || head.height == 0 || uint64_t{head.pitch} < uint64_t{head.width} * 4 ||
      head.byteCount > kCursorShapeBytes || head.byteCount < rows || (head.type != 1 && head.type != 2) ||
      size < kHead + rows)
    return std::nullopt;
  CursorShape s;
  // Only the rows are kept; for 32 x 32 with a pitch of 128 that is 4096 bytes, even if byteCount
  // is larger.
  s.bytes.assign(reply + kHead, reply + kHead + rows);
  s.width = head.width;
  s.height = head.height;
  s.hotX = static_cast<int32_t>(head.hotX);
  s.hotY = static_cast<int32_t>(head.hotY);
  s.type = head.type == 1 ? 4 : 2;
  s.pitch = head.pitch;
  return s;
}

bool CaptureDriver::FetchDriverCursorShape(uint32_t shapeId) {
  auto h = Control();
  if (!h) return false;
  // Allocated once and reused. The buffer is used outside cursorMu_, so polls must not run at the
  // same time.
  if (shapeReply_.empty()) shapeReply_.resize(sizeof(VddCursorShape));
  uint32_t got = 0;
  if (!Ioctl(*h, kIoctlGetCursorShape, nullptr, 0, shapeReply_.data(), static_cast<uint32_t>(shapeReply_.size()),
             &got, nullptr))
    return false;
  auto s = ParseDriverCursorShape(shapeReply_.data(), got);
  if (!s) return false;
  std::lock_guard lock(cursorMu_);
  driverShape_ = std::move(s);
  driverShapeId_ = shapeId;
  newShape_ = true;
  return true;
}

bool CaptureDriver::TakeCursorShape(CursorShape* out) {
  if (!out) return false;
  std::lock_guard lock(cursorMu_);
  if (cursorMode_ == 1) {
    // A new shape is held back while the cursor is hidden; newShape_ stays set and delivers it
    // once the cursor shows.
    if (!cursorVisible_ || !driverShape_ || !(newShape_ || resend_)) return false;
    newShape_ = resend_ = false;
    // Forgets the system shape last sent, so a later switch to the system cursor sends its shape
    // again.
    systemCursorId_ = 0;
    *out = *driverShape_;
    return true;
  }
  display::Cursor cursor = display::ReadCursorPlace();
  if (!cursor.visible || cursor.shape.id == 0) return false;
  // The place reading supplies the id, and the full cursor is read only when that id changed. The
  // id stored afterwards comes from the second reading, so it matches the shape converted.
  if (cursor.shape.id != systemCursorId_) {
    cursor = display::ReadCursor();
    auto s = CursorShapeFromIcon(IconOfSystemCursor(cursor.shape));
    if (!s) return false;
    systemShape_ = std::move(s);
    systemCursorId_ = cursor.shape.id;
  } else if (!resend_) {
    return false;
  }
  resend_ = false;
  // Makes the next driver poll fetch its shape anew, because the receiver now holds the system
  // one.
  driverShapeId_ = 0;
  *out = *systemShape_;
  return true;
}

bool CaptureDriver::ResendCursorShape() {
  std::lock_guard lock(cursorMu_);
  resend_ = true;
  // The flag is set either way; the result says whether a shape is at hand to send again.
  return systemCursorId_ != 0 || (cursorVisible_ && driverShape_);
}

int CaptureDriver::BlackEdgePercent() {
  // Without a device or local texture the meter gets null and returns 0; blackEdge_ is also set up
  // to report 0 for FP16 frames.
  return blackEdge_.Measure(device_.get(), device_ ? device_->ImmediateContext() : nullptr, local_.get());
}

}  // namespace host
