/*
 * Copies NV12 pictures into a shared memory section from which another process takes them as a
 * camera. OpenForWrite is the gate: it opens the section, pausing after a failed try, and says yes
 * only while a reader has stamped the header lately, so the GPU is not read back for nobody.
 * FeedNV12 then copies the texture to a staging one and passes its mapped rows to Publish;
 * WriteFrame passes the packed buffer instead. Publish fills the next slot and only then raises
 * latestSeq. ReadVirtualCameraStatus looks at the same header through a mapping of its own.
 */
#include "host/media/camera/vcam/vcam_feed.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

#include "host/process_log.h"
#include "platform/base/perf_counter.h"
#include "platform/media/shared_camera_frame.h"
#include "platform/security/identity.h"
#include "platform/sync/named_section.h"

namespace host {

namespace cf = platform::camframe;
namespace gpu = platform::gpu;

namespace {

constexpr uint64_t kRetryMs = 250;
constexpr int kOpenFailLogs = 3;
constexpr int kFeedLogs = 3;

// Log limits hold for the whole process.
std::atomic<int> gOpenFailLogged{0};
std::atomic<int> gFeedLogged{0};
std::atomic<bool> gOversizeLogged{false};
std::atomic<bool> gFirstWriteLogged{false};

uint64_t TickMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The header is plain memory shared with other processes, so its fields are read and written
// through atomic_ref, which makes each access whole.
template <typename T>
T Load(T& field, std::memory_order order = std::memory_order_relaxed) {
  return std::atomic_ref<T>(field).load(order);
}

template <typename T>
void Store(T& field, T value, std::memory_order order = std::memory_order_relaxed) {
  std::atomic_ref<T>(field).store(value, order);
}

int64_t AgeMs(cf::SharedFrameHeader* h, int64_t stamp) {
  return cf::StampAgeMs(platform::QueryPerformanceCounter(), stamp, Load(h->qpcFrequency),
                        platform::QueryPerformanceFrequency());
}

// The header as far as the writer trusts a section other processes can write: its slots must
// be where this program writes them.
bool WritableLayout(cf::SharedFrameHeader* h) {
  const uint32_t slotCount = Load(h->slotCount);
  return Load(h->magic) == cf::kMagic && Load(h->version) == cf::kVersion && slotCount >= 1 &&
         slotCount <= cf::kSlotCount && Load(h->slotSize) == cf::kSlotSize;
}

std::string Size(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

}  // namespace

struct VCamFeed::Impl {
  std::unique_ptr<platform::NamedSection> section;
  std::unique_ptr<platform::SectionView> view;
  bool opened = false;
  bool consumerActive = false;
  // TickMs value before which OpenForWrite does not try again: a failure at 10000 keeps it from
  // trying until 10250.
  uint64_t retryNotBefore = 0;
  std::shared_ptr<gpu::Texture2D> staging;
  int stagingW = 0;
  int stagingH = 0;
  std::vector<uint8_t> packed;
  std::atomic<bool> flipH{false};
  std::atomic<bool> flipV{false};

  cf::SharedFrameHeader* Header() const {
    return view ? reinterpret_cast<cf::SharedFrameHeader*>(view->data()) : nullptr;
  }
  // Readers are told that the writer is gone while the header is still mapped; after view.reset()
  // there is nothing left to write to.
  void Leave() {
    if (cf::SharedFrameHeader* h = Header()) Store(h->writerActive, 0u);
    view.reset();
    section.reset();
    opened = false;
  }
};

VCamFeed::VCamFeed() : impl_(std::make_unique<Impl>()) {}

VCamFeed::~VCamFeed() { Close(); }

void VCamFeed::SetEnabled(bool on) {
  enabled_.store(on);
  if (!on) {
    // Cleared at once, because with the feed off OpenForWrite refuses and no frame would come to
    // do it. The section stays mapped, and the next Publish sets the mark again.
    if (cf::SharedFrameHeader* h = impl_->Header()) Store(h->writerActive, 0u);
  }
}

void VCamFeed::SetFlip(bool flipH, bool flipV) {
  impl_->flipH.store(flipH);
  impl_->flipV.store(flipV);
}

bool VCamFeed::OpenForWrite(int width, int height) {
  Impl& d = *impl_;
  if (!enabled_.load() || width <= 0 || height <= 0) return false;
  if (width > int(cf::kMaxWidth) || height > int(cf::kMaxHeight)) {
    if (!gOversizeLogged.exchange(true))
      Log().Line("[VCamFeed] BO QUA: " + Size(width, height) + " > 1080p (dat camera <=1080p)");
    return false;
  }
  if (!d.opened) {
    if (TickMs() < d.retryNotBefore) return false;
    if (!d.view) {
      int err = 0;
      d.section = platform::NamedSection::Open(
          cf::kSectionName, platform::security::kGenericRead | platform::security::kGenericWrite, &err);
      if (d.section) d.view = d.section->Map(cf::kSectionSize, true, &err);
      if (!d.view) {
        d.view.reset();
        d.section.reset();
        d.opened = false;
        if (gOpenFailLogged.fetch_add(1) < kOpenFailLogs)
          Log().Line("[VCamFeed] OpenForWrite FAIL (chua co consumer mo QEL Camera?)");
        d.retryNotBefore = TickMs() + kRetryMs;
        return false;
      }
    }
    d.opened = true;
    Log().Line("[VCamFeed] OpenForWrite OK -> bat dau feed " + Size(width, height));
  }

  cf::SharedFrameHeader* h = d.Header();
  bool reading = false;
  if (h && WritableLayout(h)) {
    // Zero stands for no read yet. When a reader stops stamping, this turns false after
    // kConsumerFreshMs, which ends the readback but leaves the section open.
    const int64_t stamp = Load(h->lastReadQpc, std::memory_order_acquire);
    reading = stamp != 0 && AgeMs(h, stamp) <= cf::kConsumerFreshMs;
  }
  if (reading) {
    if (!d.consumerActive) {
      Log().Line("[VCamFeed] consumer dang lay khung -> feed " + Size(width, height));
      d.consumerActive = true;
    }
    // Room for a tight NV12 frame that the caller fills for WriteFrame: 1920x1080 needs 3110400
    // bytes. FeedNV12 passes its mapped rows instead.
    d.packed.resize(size_t(width) * size_t(height) * 3 / 2);
    return true;
  }
  if (d.consumerActive) {
    Log().Line("[VCamFeed] consumer ngung lay khung -> dung readback");
    d.consumerActive = false;
  }
  return false;
}

void VCamFeed::FeedNV12(gpu::Device* device, gpu::DeviceContext* context, gpu::Texture2D* nv12, int width,
                        int height) {
  Impl& d = *impl_;
  if (gFeedLogged.fetch_add(1) < kFeedLogs)
    Log().Line("[VCamFeed] FeedNV12(D3D11) w=" + std::to_string(width) + " h=" + std::to_string(height));
  if (!device || !context || !nv12) return;
  if (!OpenForWrite(width, height)) return;

  // The copy needs a staging texture of the same size on the same device, so a change of either
  // makes a new one. A failed creation leaves it null and is tried again with the next frame that
  // passes OpenForWrite.
  if (!d.staging || d.stagingW != width || d.stagingH != height || d.staging->GetDevice().get() != device) {
    d.staging.reset();
    d.stagingW = d.stagingH = 0;
    gpu::TextureDesc desc;
    desc.width = static_cast<uint32_t>(width);
    desc.height = static_cast<uint32_t>(height);
    desc.format = gpu::FORMAT_NV12;
    desc.usage = gpu::Usage::Staging;
    desc.cpuAccessFlags = gpu::kCpuAccessRead;
    if (device->CreateTexture2D(desc, nullptr, 0, &d.staging) < 0 || !d.staging) {
      d.staging.reset();
      return;
    }
    d.stagingW = width;
    d.stagingH = height;
  }

  context->CopyResource(d.staging.get(), nv12);
  gpu::MappedSubresource m;
  // With a pitch below the width, Publish would read each row on into the next one, so such a
  // mapping is given up.
  if (context->Map(d.staging.get(), 0, &m) < 0 || !m.data || m.rowPitch < uint32_t(width)) {
    if (m.data) context->Unmap(d.staging.get(), 0);
    return;
  }
  // The mapped rows are packed and mirrored straight into the section's slot.
  Publish(width, height, m.data, m.rowPitch);
  context->Unmap(d.staging.get(), 0);
}

void VCamFeed::WriteFrame(int width, int height) {
  const size_t n = width > 0 && height > 0 ? size_t(width) * size_t(height) * 3 / 2 : 0;
  // The packed rows have no padding, so the pitch is the width. A buffer too small for the size is
  // passed as null, on which Publish leaves the section.
  Publish(width, height, impl_->packed.size() >= n ? impl_->packed.data() : nullptr, size_t(width > 0 ? width : 0));
}

void VCamFeed::Publish(int width, int height, const uint8_t* rows, size_t pitch) {
  Impl& d = *impl_;
  const size_t n = width > 0 && height > 0 ? size_t(width) * size_t(height) * 3 / 2 : 0;
  cf::SharedFrameHeader* h = d.Header();
  // Unusable input lets go of the section instead of just skipping the frame; OpenForWrite may
  // open it anew after the pause.
  if (!h || !rows || n == 0 || width > int(cf::kMaxWidth) || height > int(cf::kMaxHeight) || n > cf::kSlotSize) {
    d.Leave();
    d.retryNotBefore = TickMs() + kRetryMs;
    return;
  }
  // A header another process rewrote is never written through.
  if (!WritableLayout(h)) return;

  const uint32_t slotCount = Load(h->slotCount);
  const uint32_t s = Load(h->latestSeq);
  // With more than one slot, the newest frame stays untouched while this one is written: with 3
  // slots and latestSeq 7, frame 7 lies in slot 0 and the new one goes to slot 1 as frame 8.
  const uint32_t i = s % slotCount;
  uint8_t* dst = d.view->data() + cf::SlotOffset(i);
  // Rows go straight into the slot, mirrored on the way when asked.
  const bool fh = d.flipH.load();
  const bool fv = d.flipV.load();
  const size_t w = size_t(width);
  const size_t lumaRows = size_t(height);
  const size_t chromaRows = lumaRows / 2;
  // Source rows are pitch bytes apart, slot rows exactly the width: for 1920x1080 with a pitch of
  // 2048 the chroma starts at 2211840 here and at 2073600 in the slot.
  const uint8_t* chroma = rows + lumaRows * pitch;
  for (size_t y = 0; y < lumaRows; ++y) {
    const uint8_t* in = rows + (fv ? lumaRows - 1 - y : y) * pitch;
    uint8_t* o = dst + y * w;
    if (fh) {
      for (size_t x = 0; x < w; ++x) o[x] = in[w - 1 - x];
    } else {
      std::memcpy(o, in, w);
    }
  }
  uint8_t* cdst = dst + lumaRows * w;
  for (size_t y = 0; y < chromaRows; ++y) {
    const uint8_t* in = chroma + (fv ? chromaRows - 1 - y : y) * pitch;
    uint8_t* o = cdst + y * w;
    if (fh) {
      // Chroma bytes come in U and V pairs, so whole pairs change places; reversing single bytes
      // would swap the colours. With width 6, output bytes 0 and 1 come from 4 and 5. The odd byte
      // of an odd width stays in place.
      const size_t pairs = w / 2;
      for (size_t p = 0; p < pairs; ++p) {
        o[2 * p] = in[2 * (pairs - 1 - p)];
        o[2 * p + 1] = in[2 * (pairs - 1 - p) + 1];
      }
      if (w % 2) o[w - 1] = in[w - 1];
    } else {
      std::memcpy(o, in, w);
    }
  }

  cf::SharedFrameSlot& slot = h->slots[i];
  Store(slot.width, uint32_t(width));
  Store(slot.height, uint32_t(height));
  Store(slot.byteLength, uint32_t(n));
  Store(slot.sequence, s + 1);
  Store(h->lastWriteQpc, platform::QueryPerformanceCounter());
  Store(h->writerActive, 1u);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // Raised last and with release order: a reader that loads the new latestSeq with acquire order
  // sees the rows and slot fields written before it.
  Store(h->latestSeq, s + 1, std::memory_order_release);
  if (!gFirstWriteLogged.exchange(true))
    Log().Line("[VCamFeed] WriteFrame OK lan dau " + Size(width, height) + " -> vcam co hinh that");
}

void VCamFeed::Close() {
  Impl& d = *impl_;
  d.Leave();
  d.staging.reset();
  d.stagingW = d.stagingH = 0;
}

VirtualCameraStatus ReadVirtualCameraStatus() {
  VirtualCameraStatus st;
  int err = 0;
  auto section = platform::NamedSection::Open(cf::kSectionName, platform::security::kGenericRead, &err);
  if (!section) return st;
  auto view = section->Map(cf::kHeaderSize, false, &err);
  if (!view) return st;
  auto* h = reinterpret_cast<cf::SharedFrameHeader*>(view->data());
  if (Load(h->magic) != cf::kMagic || Load(h->version) != cf::kVersion) return st;
  const int64_t read = Load(h->lastReadQpc);
  st.active = read != 0 && AgeMs(h, read) <= cf::kConsumerFreshMs;
  st.wantW = Load(h->wantW);
  st.wantH = Load(h->wantH);
  st.readCount = Load(h->readCount);
  st.readRealCount = Load(h->readRealCount);
  const int64_t written = Load(h->lastWriteQpc);
  // -1 tells a section never written to from one written just now, whose age is 0.
  st.lastWriteAgeMs = written == 0 ? -1 : AgeMs(h, written);
  return st;
}

}  // namespace host
