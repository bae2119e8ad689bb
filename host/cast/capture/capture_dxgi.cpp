/*
 * Captures a desktop through desktop duplication on the GPU adapter that shows it, preferring an
 * output whose monitor id contains "QEL". Initialize walks the adapters and, for one after
 * another, creates a device, opens an output and probes the new duplication, until an adapter
 * passes. AcquireFrame then copies the acquired image into frame_, by way of native_ and the
 * rotator when the rotation is done here, and gives the image back to the duplication. After a
 * lost path, Reinitialize rebuilds the duplication and its textures on the same device. The cursor
 * image passes between two threads under cursorMu_; the device, duplication and textures have no
 * lock and belong to the capturing thread.
 */
#include "host/cast/capture/capture_dxgi.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/base/utf16.h"
#include "platform/display/display_config.h"

namespace host {
namespace {

using namespace platform;
using Clock = std::chrono::steady_clock;

std::string Hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%X", v);
  return b;
}

std::string Upper(std::string s) {
  // toupper is undefined for negative values, which a plain char holds for bytes above 0x7F, hence
  // the cast to unsigned char first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      // Two-byte UTF-8: U+00E9 gives 0xC0 | 3 = 0xC3 here and 0x80 | 0x29 = 0xA9 from the next
      // line.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

bool IsVirtualOutput(const std::u16string& name) { return Upper(MonitorIdForDisplay(name)).find("QEL") != std::string::npos; }

}  // namespace

std::string MonitorIdForDisplay(const std::u16string& displayName) {
  std::string first;
  // The scan ends at the first missing index or after 8 monitors. A display without a monitor
  // gives an empty string, which callers read as "not virtual".
  for (uint32_t i = 0; i < 8; ++i) {
    display::DisplayDevice m;
    if (!display::EnumDisplayDevices(displayName, i, &m)) break;
    std::string id = Narrow(m.deviceId);
    // The search runs on an upper-case copy, so case does not matter, while the id is returned as
    // it was read.
    if (Upper(id).find("QEL") != std::string::npos) return id;
    if (i == 0) first = id;
  }
  return first;
}

std::vector<CaptureAdapter> EnumerateCaptureAdapters() {
  std::vector<CaptureAdapter> withVirtual, rest;
  for (uint32_t i = 0;; ++i) {
    gpu::AdapterDesc1 desc;
    if (Failed(gpu::EnumAdapters1(i, &desc))) break;
    if (desc.flags & gpu::kAdapterDescFlagSoftware) continue;
    bool any = false, virt = false;
    for (uint32_t o = 0;; ++o) {
      display::OutputDesc out;
      if (Failed(display::EnumOutputs(desc.luid, o, &out))) break;
      any = true;
      if (IsVirtualOutput(out.deviceName)) virt = true;
    }
    // An adapter without outputs has nothing to duplicate, so it is left out even if it could
    // create a device.
    if (!any) continue;
    (virt ? withVirtual : rest).push_back({desc, virt});
  }
  // Within each of the two groups the system's enumeration order is kept.
  withVirtual.insert(withVirtual.end(), rest.begin(), rest.end());
  return withVirtual;
}

unsigned CaptureGpuVendorId() {
  auto list = EnumerateCaptureAdapters();
  // Because of the list's order this is the adapter with the virtual monitor when there is one,
  // which is also the first that Initialize tries.
  return list.empty() ? 0 : list.front().adapter.vendorId;
}

CaptureDXGI::~CaptureDXGI() { ReleaseDevice(); }

// Drops what OpenOutput built but keeps the device, so that a retry on the same adapter is cheap.
// It also clears virtualSelected_; a caller that still needs the old value must read it first.
void CaptureDXGI::ReleaseDuplication() {
  dupl_.reset();
  frame_.reset();
  native_.reset();
  rotator_.reset();
  blackEdge_.Reset();
  virtualSelected_ = false;
}

void CaptureDXGI::ReleaseDevice() {
  ReleaseDuplication();
  device_.reset();
  luid_ = 0;
}

bool CaptureDXGI::CreateDeviceOnAdapter(const gpu::AdapterDesc1* adapter, bool verbose) {
  // TryAdapter leaves the device in place when it fails, so the repeated passes of Initialize over
  // one adapter reuse it here. A null adapter has no id to compare and gets a new device.
  if (device_ && adapter && adapter->luid == luid_) return true;
  ReleaseDevice();
  std::shared_ptr<gpu::Device> dev;
  HResult hr = gpu::CreateDevice(adapter ? adapter->luid : 0, gpu::kCreateBgraSupport | gpu::kCreateVideoSupport, &dev);
  if (Failed(hr) || !dev) {
    CaptureLog("Initialize: D3D11CreateDevice failed with HR=0x" + Hex(static_cast<uint32_t>(hr)));
    return false;
  }
  device_ = dev;
  // Read back from the device because a null adapter was requested as id 0; OpenOutput needs the
  // real id to enumerate the outputs.
  luid_ = dev->AdapterLuid();
  adapterName_ = adapter ? adapter->description : "mac dinh";
  if (verbose) {
    gpu::AdapterDesc1 d;
    uint32_t vendor = adapter ? adapter->vendorId : (Succeeded(gpu::EnumAdapterByLuid(luid_, &d)) ? d.vendorId : 0);
    CaptureLog("[dxgi] device tren adapter " + adapterName_ + " (vendor 0x" + Hex(vendor) + ")");
  }
  return true;
}

// Picks an output of the current device's adapter, starts its duplication and creates the textures
// to match. On failure it can leave some members set, so TryAdapter and Reinitialize call
// ReleaseDuplication afterwards.
bool CaptureDXGI::OpenOutput(bool verbose) {
  if (!device_) return false;
  std::optional<display::OutputDesc> chosen;
  std::string monitorId;
  bool isVirtual = false;
  uint32_t chosenIndex = 0;
  for (uint32_t i = 0;; ++i) {
    display::OutputDesc out;
    if (Failed(display::EnumOutputs(luid_, i, &out))) break;
    const int w = out.desktopCoordinates.right - out.desktopCoordinates.left;
    const int h = out.desktopCoordinates.bottom - out.desktopCoordinates.top;
    std::string id = MonitorIdForDisplay(out.deviceName);
    const bool virt = Upper(id).find("QEL") != std::string::npos;
    if (verbose)
      CaptureLog("Found Display " + std::to_string(i) + ": " + std::to_string(w) + "x" + std::to_string(h) +
                 (virt ? " [QEL virtual]" : ""));
    // Each output overwrites the choice and the loop stops at a virtual one. Without a virtual
    // monitor the last output therefore stays chosen, and the offset and name stored below belong
    // to it.
    chosen = out;
    chosenIndex = i;
    desktopLeft_.store(out.desktopCoordinates.left);
    desktopTop_.store(out.desktopCoordinates.top);
    displayName_ = out.deviceName;
    if (virt) {
      isVirtual = true;
      monitorId = id;
      break;
    }
  }
  if (!chosen) {
    if (verbose) CaptureLog("No displays found!");
    return false;
  }
  if (isVirtual) {
    virtualSelected_ = true;
    if (verbose)
      CaptureLog("=> Auto-selected Display " + std::to_string(chosenIndex) + " (QEL virtual, " + monitorId + ")");
  } else if (verbose) {
    CaptureLog("WARNING: khong thay man ao QEL \xE2\x80\x94 fallback output cuoi (" + Narrow(chosen->deviceName) + ")");
  }

  HResult hr = S_OK;
  bool duplicated = false;
  // FP16 is requested only when the client rotates. BGRA8 stands second in the list, so success
  // here does not prove an FP16 format; isFp16_ is set from the duplication's description below.
  if (wantFp16_ && clientRotates_) {
    const std::vector<gpu::Format> formats{gpu::FORMAT_R16G16B16A16_FLOAT, gpu::FORMAT_B8G8R8A8_UNORM};
    hr = display::DuplicateOutput(device_, chosen->deviceName, &formats, &dupl_);
    if (Succeeded(hr)) {
      duplicated = true;
    } else if (verbose) {
      CaptureLog("Initialize: DuplicateOutput1 (FP16) failed with HR=0x" + Hex(static_cast<uint32_t>(hr)) +
                 " -> thu DuplicateOutput thuong");
    }
  } else if (wantFp16_ && verbose) {
    CaptureLog("Initialize: xin FP16 nhung client khong tu xoay -> chup BGRA8");
  }
  if (!duplicated) {
    // Reached both when FP16 was not requested and when that request failed; the null format list
    // asks for the ordinary duplication.
    hr = display::DuplicateOutput(device_, chosen->deviceName, nullptr, &dupl_);
    if (Failed(hr)) {
      if (verbose) CaptureLog("Initialize: DuplicateOutput failed with HR=0x" + Hex(static_cast<uint32_t>(hr)));
      virtualSelected_ = false;
      return false;
    }
  }

  const display::DuplicationDesc dd = dupl_->GetDesc();
  isFp16_ = dd.format == gpu::FORMAT_R16G16B16A16_FLOAT;
  const int width = static_cast<int>(dd.width), height = static_cast<int>(dd.height);
  desktopWidth_.store(width);
  desktopHeight_.store(height);
  // Desktop duplication counts 1 as unrotated, 2 as 90, 3 as 180 and 4 as 270 degrees. Its size is
  // that of the rotated desktop, while the images arrive unrotated, so 90 and 270 swap the sides:
  // a 1080x1920 desktop with r = 2 has 1920x1080 images.
  const uint32_t r = dd.rotation;
  const bool rotated = r == 2 || r == 3 || r == 4;
  const bool swapped = r == 2 || r == 4;
  const int nativeW = swapped ? height : width, nativeH = swapped ? width : height;
  const bool gpuRotates = rotated && !clientRotates_;
  if (gpuRotates) {
    frameWidth_ = width;
    frameHeight_ = height;
    rotation_ = 0;
  } else {
    frameWidth_ = nativeW;
    frameHeight_ = nativeH;
    // Quarter turns for the client: r = 2, 3, 4 become 1, 2, 3. When the GPU rotates, the frame is
    // already upright and the value is 0.
    rotation_ = clientRotates_ && rotated ? static_cast<int>(r) - 1 : 0;
  }

  gpu::TextureDesc td;
  td.width = static_cast<uint32_t>(frameWidth_);
  td.height = static_cast<uint32_t>(frameHeight_);
  td.format = isFp16_ ? gpu::FORMAT_R16G16B16A16_FLOAT : gpu::FORMAT_B8G8R8A8_UNORM;
  td.bindFlags = isFp16_ ? (gpu::kBindRenderTarget | gpu::kBindShaderResource) : gpu::kBindRenderTarget;
  // Direct3D 11 accepts the GDI-compatible flag only for BGRA textures, so an FP16 frame goes
  // without it.
  td.miscFlags = isFp16_ ? 0 : gpu::kMiscGdiCompatible;
  hr = device_->CreateTexture2D(td, nullptr, 0, &frame_);
  if (Failed(hr)) {
    CaptureLog("Initialize: CreateTexture2D failed with HR=0x" + Hex(static_cast<uint32_t>(hr)));
    return false;
  }
  // The acquired image has the unrotated size and cannot be copied straight into frame_. It goes
  // into native_, and the rotator draws it from there into frame_.
  if (gpuRotates) {
    gpu::TextureDesc nd = td;
    nd.width = static_cast<uint32_t>(nativeW);
    nd.height = static_cast<uint32_t>(nativeH);
    nd.miscFlags = 0;
    hr = device_->CreateTexture2D(nd, nullptr, 0, &native_);
    if (Failed(hr)) {
      CaptureLog("Initialize: CreateTexture2D(native) failed HR=0x" + Hex(static_cast<uint32_t>(hr)));
      return false;
    }
    rotator_ = rotatorFactory_ ? rotatorFactory_() : nullptr;
    // The rotator is tied to this very frame_, so each new frame texture needs a new rotator.
    // Without a factory the set-up fails here rather than deliver a sideways picture.
    if (!rotator_ || !rotator_->Init(device_.get(), device_->ImmediateContext(), nativeW, nativeH, width, height,
                                     static_cast<int>(r), frame_.get())) {
      rotator_.reset();
      CaptureLog("Initialize: FrameRotator init failed");
      return false;
    }
  } else {
    rotator_.reset();
    native_.reset();
  }

  std::string line = "DXGI Desktop Duplication Initialized. Resolution: " + std::to_string(width) + "x" +
                     std::to_string(height) + " Offset: " + std::to_string(desktopLeft_.load()) + "," +
                     std::to_string(desktopTop_.load()) + " Rotation: " + std::to_string(r);
  if (gpuRotates) line += " (GPU rotate ON)";
  if (clientRotates_)
    line += " (client rotate, frame " + std::to_string(frameWidth_) + "x" + std::to_string(frameHeight_) + " q" +
            std::to_string(rotation_) + ")";
  CaptureLog(line);
  return true;
}

// Checks that a duplication that opened also works. A timeout counts as working, because a still
// desktop produces no frame within the 150 ms.
bool CaptureDXGI::ProbeDuplication(bool verbose) {
  if (!dupl_) return false;
  display::FrameInfo info;
  std::shared_ptr<gpu::Texture2D> tex;
  HResult hr = dupl_->AcquireNextFrame(150, &info, &tex);
  if (hr == S_OK) {
    // A frame must be released before the next one can be acquired.
    dupl_->ReleaseFrame();
    return true;
  }
  if (hr == display::DXGI_ERROR_WAIT_TIMEOUT) return true;
  if (verbose)
    CaptureLog("[dxgi] adapter " + adapterName_ + ": duplication chet ngay (0x" + Hex(static_cast<uint32_t>(hr)) +
               ") -> thu adapter khac");
  return false;
}

bool CaptureDXGI::TryAdapter(const gpu::AdapterDesc1* adapter, bool virtualOnly, bool verbose) {
  // The order matters: OpenOutput needs the device and sets virtualSelected_, and the probe needs
  // the duplication. With virtualOnly, an adapter on which OpenOutput fell back to another output
  // is refused.
  if (CreateDeviceOnAdapter(adapter, verbose) && OpenOutput(verbose) && (!virtualOnly || virtualSelected_) &&
      ProbeDuplication(verbose))
    return true;
  ReleaseDuplication();
  return false;
}

bool CaptureDXGI::Initialize(bool verbose) {
  const auto start = Clock::now();
  std::vector<CaptureAdapter> list;
  // Polls for up to 2.5 s, since a virtual monitor may appear late or its duplication may not open
  // at once. The adapters are listed anew on each pass, and at least one pass is made.
  for (;;) {
    list = EnumerateCaptureAdapters();
    for (const auto& a : list)
      if (a.hasVirtualMonitor && TryAdapter(&a.adapter, true, verbose)) return true;
    if (Clock::now() - start >= std::chrono::milliseconds(2500)) break;
    // Pause returns false when casting stopped, and the set-up then ends without trying the other
    // outputs.
    if (!Pause(std::chrono::milliseconds(50))) return false;
  }
  if (requireVirtual_) {
    if (verbose) CaptureLog("[dxgi] chua chup duoc man ao QEL sau 2,5 s -> KHONG lui sang man vat ly");
    return false;
  }
  for (const auto& a : list)
    if (TryAdapter(&a.adapter, false, verbose)) return true;
  // The default adapter is a last resort for an empty list; when listed adapters were tried and
  // failed, it is not tried.
  if (!list.empty()) return false;
  return TryAdapter(nullptr, false, verbose);
}

// Rebuilds only the duplication and its textures, so that objects made on the device, such as an
// encoder, stay usable. It fails at once without a device or when the device was removed, as no
// retry can bring that device back.
bool CaptureDXGI::Reinitialize(int timeoutMs) {
  if (!device_) return false;
  if (HResult reason = device_->GetDeviceRemovedReason(); reason != 0) {
    CaptureLog("[dxgi] GPU device mat (reason 0x" + Hex(static_cast<uint32_t>(reason)) +
               ") -> khong dung lai duplication, phien phai dung lai device");
    return false;
  }
  // Saved before ReleaseDuplication clears it.
  const bool wasVirtual = virtualSelected_;
  ReleaseDuplication();
  int deadlineMs = timeoutMs;
  // The virtual monitor gets at least 2.5 s to return: a timeout of 800 becomes 2500, one of 3000
  // stays.
  if (wasVirtual && deadlineMs < 2500) deadlineMs = 2500;
  const auto deadline = Clock::now() + std::chrono::milliseconds(deadlineMs);
  int attempts = 0;
  for (;;) {
    ++attempts;
    if (OpenOutput(false)) {
      // If the virtual monitor was captured before, another output does not count as success; it
      // is released and the search goes on.
      if (!wasVirtual || virtualSelected_) {
        CaptureLog("DXGI re-init OK sau " + std::to_string(attempts) + " lan thu");
        return true;
      }
    }
    ReleaseDuplication();
    if (Clock::now() >= deadline || !Pause(std::chrono::milliseconds(10))) break;
  }
  CaptureLog("DXGI re-init THAT BAI sau " + std::to_string(attempts) + " lan thu");
  return false;
}

int CaptureDXGI::AcquireFrame(int timeoutMs) {
  if (!dupl_) return kFramePathLost;
  display::FrameInfo info;
  std::shared_ptr<gpu::Texture2D> tex;
  // A negative timeout would turn into a huge unsigned wait, so it is raised to 0.
  HResult hr = dupl_->AcquireNextFrame(static_cast<uint32_t>(std::max(0, timeoutMs)), &info, &tex);
  if (hr == display::DXGI_ERROR_WAIT_TIMEOUT) {
    failures_ = 0;
    return kFrameTimeout;
  }
  if (Failed(hr)) {
    // The device is asked too, because its loss can show up as a different error of
    // AcquireNextFrame.
    const HResult reason = device_->GetDeviceRemovedReason();
    if (hr == DXGI_ERROR_DEVICE_REMOVED || hr == DXGI_ERROR_DEVICE_RESET || reason != 0) {
      CaptureLog("[dxgi] GPU device mat (AcquireNextFrame 0x" + Hex(static_cast<uint32_t>(hr)) + ", reason 0x" +
                 Hex(static_cast<uint32_t>(reason)) + ") -> phien phai dung lai device");
      return kFrameDeviceLost;
    }
    ++failures_;
    // Logs failures 1, 2 and 3, then 100, 200 and so on, so that a lasting fault does not flood
    // the log.
    if (failures_ <= 3 || failures_ % 100 == 0)
      CaptureLog("[dxgi] AcquireNextFrame loi 0x" + Hex(static_cast<uint32_t>(hr)) + " (lan " +
                 std::to_string(failures_) + ")");
    return kFramePathLost;
  }
  failures_ = 0;
  // A present time of 0 means that the desktop image did not change, as when only the pointer
  // moved.
  updated_ = info.lastPresentTime != 0;
  dirtyPercent_ = 0;
  if (updated_ && info.totalMetadataBufferSize > 0) {
    // Rounds up to whole rectangles: with 16-byte rectangles, 40 bytes give (40 + 15) / 16 = 3.
    // The metadata size also covers move rectangles, so it is an upper bound for the dirty ones.
    const size_t count = (info.totalMetadataBufferSize + sizeof(display::Rect) - 1) / sizeof(display::Rect);
    if (rects_.size() < count) rects_.resize(count);
    uint32_t got = 0;
    if (Succeeded(dupl_->GetFrameDirtyRects(static_cast<uint32_t>(rects_.size() * sizeof(display::Rect)),
                                            rects_.data(), &got)))
      dirtyPercent_ = DirtyPercentOf(rects_.data(), got / sizeof(display::Rect), desktopWidth_.load(),
                                     desktopHeight_.load());
  }
  if (info.pointerShapeBufferSize != 0) {
    std::vector<uint8_t> buffer(info.pointerShapeBufferSize);
    uint32_t got = 0;
    display::PointerShapeInfo si;
    if (Succeeded(dupl_->GetFramePointerShape(static_cast<uint32_t>(buffer.size()), buffer.data(), &got, &si))) {
      buffer.resize(got);
      // The shape is fetched into a local buffer before locking, so the cursor thread waits only
      // for the move into cursor_.
      std::lock_guard lock(cursorMu_);
      cursor_ = {std::move(buffer), si.width, si.height, si.hotX, si.hotY, si.type, si.pitch};
      cursorCached_ = true;
      pending_ = true;
    }
  }
  if (!tex) {
    // The frame was acquired even though it has no texture, so it must still be given back.
    dupl_->ReleaseFrame();
    return kFramePathLost;
  }
  auto* ctx = device_->ImmediateContext();
  if (rotator_ && native_) {
    ctx->CopyResource(native_.get(), tex.get());
    rotator_->Draw(native_.get());
  } else {
    ctx->CopyResource(frame_.get(), tex.get());
  }
  // Comes after the copy because the acquired texture belongs to the duplication and may be used
  // only until this call.
  dupl_->ReleaseFrame();
  return kFrameCopied;
}

// Hands out each new shape once. cursor_ is copied, not moved, so that ResendCursorShape can offer
// the same shape again, for example to a client that has not seen it.
bool CaptureDXGI::TakeCursorShape(CursorShape* out) {
  std::lock_guard lock(cursorMu_);
  if (!pending_ || !out) return false;
  *out = cursor_;
  pending_ = false;
  return true;
}

bool CaptureDXGI::ResendCursorShape() {
  std::lock_guard lock(cursorMu_);
  if (!cursorCached_) return false;
  pending_ = true;
  return true;
}

int CaptureDXGI::BlackEdgePercent() {
  return blackEdge_.Measure(device_.get(), device_ ? device_->ImmediateContext() : nullptr, frame_.get());
}

}  // namespace host
