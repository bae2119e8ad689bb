/*
 * Hands a display's desktop to a caller frame by frame, in the manner of DXGI desktop duplication,
 * by polling. EnumOutputs names an adapter's displays; DuplicateOutput picks a format, makes one
 * texture and opens the frame source. AcquireNextFrame then loops until the picture or the pointer
 * changed, the timeout passed, or the display or device was lost. New pictures are painted into
 * that one texture, which goes out with each frame. Dirty rectangles and the pointer shape can be
 * read only between an acquire and its ReleaseFrame. No lock guards this state, so calls on one
 * duplication must not overlap.
 */
#include "platform/display/output_duplication.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/base/utf16.h"
#include "platform/display/desktop_backend.h"
#include "platform/display/desktop_frames.h"
#include "platform/display/mutter/mutter_topology.h"

namespace platform::display {
namespace {

using Clock = std::chrono::steady_clock;

// The result points into t, so t must outlive it. An inactive display counts as not found.
const Display* Find(const Topology& t, const std::u16string& name) {
  for (const auto& d : t.displays)
    if (d.active && Utf8ToUtf16(d.deviceName) == name) return &d;
  return nullptr;
}

// Takes one sRGB channel from 0 to 1 into linear light: code 128 is 0.502 and comes out near
// 0.216.
float SrgbToLinear(float c) { return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f); }

// Steady-clock time in units of 100 ns. AcquireNextFrame leaves a time at 0 when that part did not
// change, so the added 1 keeps a real time apart from that.
int64_t Ticks() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count() * 10 + 1;
}

class Duplication final : public OutputDuplication {
 public:
  Duplication(std::shared_ptr<gpu::Device> device, Display display, gpu::Format format,
              std::shared_ptr<gpu::Texture2D> texture)
      : device_(std::move(device)), display_(std::move(display)), format_(format), texture_(std::move(texture)) {
    redraws_ = RedrawRequests();
    // All ones stands for no pointer seen yet, so that the first acquire reports the pointer too.
    cursorSeq_ = ~uint64_t{0};
  }

  // The desktop's frames of the display; false (with a line saying why) when it refused them.
  bool Open() {
    std::string why;
    if (source_.Open(display_, &why)) return true;
    std::fprintf(stderr, "desktop duplication of %s: %s\n", display_.deviceName.c_str(), why.c_str());
    return false;
  }

  DuplicationDesc GetDesc() const override {
    Rect b = display_.Bounds();
    return {static_cast<uint32_t>(b.right - b.left), static_cast<uint32_t>(b.bottom - b.top), format_,
            display_.rotation};
  }

  HResult AcquireNextFrame(uint32_t timeoutMs, FrameInfo* info, std::shared_ptr<gpu::Texture2D>* frame) override {
    if (!info || !frame) return E_INVALIDARG;
    if (held_) return gpu::DXGI_ERROR_INVALID_CALL;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const uint32_t hz = display_.mode.refreshHz ? display_.mode.refreshHz : 60;
    const auto period = std::chrono::microseconds(1000000 / hz);
    for (;;) {
      if (device_->GetDeviceRemovedReason() != 0) return DXGI_ERROR_DEVICE_REMOVED;
      if (Lost()) return DXGI_ERROR_ACCESS_LOST;
      const auto now = Clock::now();
      const uint64_t redraws = RedrawRequests();
      // The first picture and a redraw request are painted whatever the rate. Otherwise the source
      // is asked for changes only once a refresh period has passed, 16666 microseconds at 60 Hz.
      const bool present = frames_ == 0 || redraws != redraws_ || (now >= nextPresent_ && source_.Changed(display_));
      Cursor cursor = ReadCursorPlace();
      const bool pointer = cursor.sequence != cursorSeq_;
      // Each pass reads the place alone, and the full cursor only for a new shape. The second read
      // may carry a later sequence; that one is kept below, so the same move is not reported
      // twice.
      if (pointer && cursor.shape.id != shapeId_) cursor = ReadCursor();
      if (present || pointer) {
        *info = {};
        if (present) {
          if (!Paint()) return DXGI_ERROR_ACCESS_LOST;
          redraws_ = redraws;
          // Counted from this paint, not from the last due time: a caller that comes late gets one
          // picture, not a burst to catch up.
          nextPresent_ = now + period;
          info->lastPresentTime = Ticks();
          info->accumulatedFrames = 1;
          dirty_ = source_.DirtyRects();
          info->totalMetadataBufferSize = static_cast<uint32_t>(dirty_.size() * sizeof(Rect));
        } else {
          // The rectangles of an earlier picture must not show up in a frame that has only a
          // pointer change.
          dirty_.clear();
        }
        if (pointer) {
          cursorSeq_ = cursor.sequence;
          info->lastMouseUpdateTime = Ticks();
          const Rect b = display_.Bounds();
          info->pointerPosition = {cursor.x - b.left, cursor.y - b.top, cursor.visible};
          // A shape without bits does not take over shapeId_, so it is read again at the next
          // pointer change.
          if (cursor.shape.id != shapeId_ && !cursor.shape.bits.empty()) {
            shapeId_ = cursor.shape.id;
            shape_ = cursor.shape;
            shapePending_ = true;
          }
        }
        // A shape the caller did not fetch is announced again with each later frame until
        // GetFramePointerShape copies it out.
        info->pointerShapeBufferSize = shapePending_ ? static_cast<uint32_t>(shape_.bits.size()) : 0;
        held_ = true;
        *frame = texture_;
        return S_OK;
      }
      // Tested after the desktop was looked at, so a timeout of 0 still gets one full look.
      if (now >= deadline) return DXGI_ERROR_WAIT_TIMEOUT;
      // The pointer is looked at every 4 ms; a present due sooner than that wakes the loop for it.
      // One that was due and found nothing new waits for the next look.
      const auto look = now + std::chrono::milliseconds(4);
      // A present time already past is left out, as sleeping until it would return at once and
      // spin the loop. With the next present 10 ms off, the sleeps are 4, 4 and about 2 ms.
      const bool due = !DesktopStill() && nextPresent_ > now;
      std::this_thread::sleep_until(std::min({deadline, look, due ? nextPresent_ : look}));
    }
  }

  HResult GetFrameDirtyRects(uint32_t bufferBytes, Rect* rects, uint32_t* requiredBytes) override {
    if (!held_) return gpu::DXGI_ERROR_INVALID_CALL;
    const auto need = static_cast<uint32_t>(dirty_.size() * sizeof(Rect));
    if (requiredBytes) *requiredBytes = need;
    if (need == 0) return S_OK;
    // The size was written before this refusal and the list is kept, so the caller can come back
    // with a larger buffer in the same frame.
    if (bufferBytes < need || !rects) return DXGI_ERROR_MORE_DATA;
    std::copy(dirty_.begin(), dirty_.end(), rects);
    return S_OK;
  }

  HResult GetFramePointerShape(uint32_t bufferBytes, void* buffer, uint32_t* requiredBytes,
                               PointerShapeInfo* info) override {
    if (!held_) return gpu::DXGI_ERROR_INVALID_CALL;
    const uint32_t need = shapePending_ ? static_cast<uint32_t>(shape_.bits.size()) : 0;
    if (requiredBytes) *requiredBytes = need;
    if (need == 0) return S_OK;
    if (bufferBytes < need || !buffer || !info) return DXGI_ERROR_MORE_DATA;
    std::memcpy(buffer, shape_.bits.data(), need);
    *info = {shape_.type == 1 ? 4u : 2u, shape_.width, shape_.height, shape_.pitch,
             static_cast<int32_t>(shape_.hotX), static_cast<int32_t>(shape_.hotY)};
    // Each shape is handed out once: a second call in the same frame finds 0 bytes needed.
    shapePending_ = false;
    return S_OK;
  }

  // Only the hold ends here. The texture keeps its pixels until a later acquire paints over them,
  // so whoever needs the picture longer must copy it first.
  HResult ReleaseFrame() override {
    if (!held_) return gpu::DXGI_ERROR_INVALID_CALL;
    held_ = false;
    return S_OK;
  }

 private:
  // Whether the display's mode, turn, colour, place or presence changed since the start. On GNOME
  // the displays are read again only after mutter said they changed.
  bool Lost() {
    // Taken before Read(), so a change signalled during the read leaves an older stamp in
    // unchangedAt_ and the next pass reads again. A stamp of 0 tells nothing, and the displays are
    // then read on every pass.
    const uint64_t stamp = DesktopBackend() == Desktop::Mutter ? mutter::MonitorsChangedSeen() : 0;
    if (stamp != 0 && stamp == unchangedAt_) return false;
    const Topology t = Read();
    const Display* d = Find(t, Utf8ToUtf16(display_.deviceName));
    if (!d || d->mode.width != display_.mode.width || d->mode.height != display_.mode.height ||
        d->rotation != display_.rotation || d->colorBits != display_.colorBits ||
        d->colourMode != display_.colourMode || d->x != display_.x || d->y != display_.y)
      return true;
    unchangedAt_ = stamp;
    return false;
  }

  // Puts the desktop's next frame into the texture, unrotated; false when the desktop gave none.
  bool Paint() {
    // Goes up even if the paint fails, so the source sees numbers from 1 and 0 means that no paint
    // was tried.
    ++frames_;
    const auto& desc = texture_->Desc();
    gpu::MappedSubresource px = gpu::RawAccess(texture_.get());
    if (format_ == gpu::FORMAT_B8G8R8A8_UNORM)
      return source_.Frame(display_, frames_, px.data, px.rowPitch, desc.width, desc.height);
    // An advanced-colour desktop is composed in scRGB: linear light, 1.0 the SDR white of a
    // wide-colour desktop; on an HDR desktop SDR white follows the white level (1000 = 1.0).
    if (linear_.empty()) {
      // A white level of 2500 makes code 255 come out as 2.5. The table is built once, as display_
      // does not change after construction.
      const float white = display_.colourMode == 2 ? display_.sdrWhiteLevel / 1000.0f : 1.0f;
      for (int v = 0; v < 256; ++v) linear_.push_back(gpu::FloatToHalf(SrgbToLinear(v / 255.0f) * white));
    }
    std::vector<uint8_t> bgra(size_t(desc.width) * desc.height * 4);
    if (!source_.Frame(display_, frames_, bgra.data(), desc.width * 4, desc.width, desc.height)) return false;
    const uint16_t one = gpu::FloatToHalf(1.0f);
    for (uint32_t y = 0; y < desc.height; ++y) {
      auto* row = reinterpret_cast<uint16_t*>(px.data + size_t(y) * px.rowPitch);
      for (uint32_t x = 0; x < desc.width; ++x) {
        const uint8_t* p = &bgra[(size_t(y) * desc.width + x) * 4];
        // The source's bytes are blue, green, red, while the half-float texel starts with red,
        // hence the swapped indices.
        row[x * 4 + 0] = linear_[p[2]];
        row[x * 4 + 1] = linear_[p[1]];
        row[x * 4 + 2] = linear_[p[0]];
        row[x * 4 + 3] = one;
      }
    }
    return true;
  }

  std::shared_ptr<gpu::Device> device_;
  Display display_;
  gpu::Format format_;
  std::shared_ptr<gpu::Texture2D> texture_;
  uint64_t frames_ = 0;
  uint64_t redraws_ = 0;
  uint64_t cursorSeq_ = 0;
  uint64_t unchangedAt_ = 0;  // the stamp of the displays last found unchanged
  uint32_t shapeId_ = 0;
  CursorShape shape_;
  bool shapePending_ = false;
  bool held_ = false;
  std::vector<Rect> dirty_;  // of the held frame
  Clock::time_point nextPresent_{};
  std::vector<uint16_t> linear_;  // half-float scRGB of each 8-bit sRGB code
  DisplayFrames source_;
};

}  // namespace

// The index counts only this adapter's active displays, so others do not leave gaps. Counting up
// from 0 until DXGI_ERROR_NOT_FOUND visits them all.
HResult EnumOutputs(uint64_t adapterLuid, uint32_t index, OutputDesc* out) {
  if (!out) return E_INVALIDARG;
  uint32_t n = 0;
  for (const auto& d : Read().displays) {
    if (!d.active || d.adapterLuid != adapterLuid) continue;
    if (n++ != index) continue;
    *out = {Utf8ToUtf16(d.deviceName), d.Bounds(), d.cloneOf.empty(), d.rotation};
    return S_OK;
  }
  return gpu::DXGI_ERROR_NOT_FOUND;
}

HResult DuplicateOutput(const std::shared_ptr<gpu::Device>& device, const std::u16string& outputName,
                        const std::vector<gpu::Format>* formats, std::unique_ptr<OutputDuplication>* out) {
  if (!device || !out) return E_INVALIDARG;
  // Cleared before the checks that follow, so a failure from here on leaves the caller with null,
  // not an older duplication.
  out->reset();
  if (HResult r = device->GetDeviceRemovedReason(); r != 0) return r;
  const Topology t = Read();
  const Display* d = Find(t, outputName);
  if (!d) return gpu::DXGI_ERROR_NOT_FOUND;
  if (d->adapterLuid != device->AdapterLuid()) return E_INVALIDARG;
  if (!d->cloneOf.empty()) return DXGI_ERROR_UNSUPPORTED;
  std::optional<gpu::Format> format;
  const std::vector<gpu::Format> plain{gpu::FORMAT_B8G8R8A8_UNORM};
  // The caller's order is its preference: half-float then BGRA8 gives BGRA8 on an 8-bit display
  // and half-float from 10 bits up. A null list means BGRA8 alone; an empty one ends in
  // E_INVALIDARG.
  for (gpu::Format f : formats ? *formats : plain) {
    if (f == gpu::FORMAT_B8G8R8A8_UNORM || (f == gpu::FORMAT_R16G16B16A16_FLOAT && d->colorBits >= 10)) {
      format = f;
      break;
    }
  }
  if (!format) return E_INVALIDARG;
  gpu::TextureDesc desc;
  desc.width = d->mode.width;
  desc.height = d->mode.height;
  desc.format = *format;
  desc.bindFlags = gpu::kBindShaderResource | gpu::kBindRenderTarget;
  std::shared_ptr<gpu::Texture2D> texture;
  if (HResult hr = device->CreateTexture2D(desc, nullptr, 0, &texture); Failed(hr)) return hr;
  // The display is copied, since d points into the local topology, which ends with this call.
  auto dup = std::make_unique<Duplication>(device, *d, *format, std::move(texture));
  if (!dup->Open()) return DXGI_ERROR_NOT_CURRENTLY_AVAILABLE;
  *out = std::move(dup);
  return S_OK;
}

}  // namespace platform::display
