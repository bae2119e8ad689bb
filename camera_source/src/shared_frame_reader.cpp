/*
 * Copies camera frames out of a named shared section that a writer fills at the same time, and
 * records in its header what was asked for and read. OpenOrCreate has to succeed first; until then
 * the other methods find no header and report nothing. There is no lock between the two sides:
 * fields are accessed through atomic_ref, and ReadLatest checks the sequence numbers again after
 * its copy to reject a frame that changed meanwhile.
 */
#include "camera_source/src/shared_frame_reader.h"

#include <atomic>
#include <cstring>

#include "platform/base/perf_counter.h"
#include "platform/base/win_error.h"
#include "platform/media/shared_camera_frame.h"
#include "platform/sync/named_section.h"

namespace qelvcam {

namespace cf = platform::camframe;

namespace {

template <typename T>
T Load(T& field, std::memory_order order = std::memory_order_relaxed) {
  return std::atomic_ref<T>(field).load(order);
}

template <typename T>
void Store(T& field, T value, std::memory_order order = std::memory_order_relaxed) {
  std::atomic_ref<T>(field).store(value, order);
}

}  // namespace

struct SharedFrameReader::Impl {
  std::unique_ptr<platform::NamedSection> section;
  std::unique_ptr<platform::SectionView> view;

  cf::SharedFrameHeader* Header() const {
    return view ? reinterpret_cast<cf::SharedFrameHeader*>(view->data()) : nullptr;
  }
};

SharedFrameReader::SharedFrameReader() : impl_(std::make_unique<Impl>()) {}

// The view is unmapped before the section it was mapped from is closed.
SharedFrameReader::~SharedFrameReader() {
  impl_->view.reset();
  impl_->section.reset();
}

bool SharedFrameReader::OpenOrCreate() {
  if (impl_->view) return true;
  int err = 0;
  auto section = platform::NamedSection::Create(cf::kSectionName, cf::kSectionSddl, cf::kSectionSize, &err);
  if (!section) return false;
  const bool existed = err == platform::ERROR_ALREADY_EXISTS;
  auto view = section->Map(cf::kSectionSize, true);
  if (!view) return false;
  auto* h = reinterpret_cast<cf::SharedFrameHeader*>(view->data());
  // An existing section is kept only if magic and version both match; otherwise its header is
  // rebuilt, which also sets the sequence and the writer's state back to zero.
  if (!existed || Load(h->magic) != cf::kMagic || Load(h->version) != cf::kVersion) {
    // A fresh header; the data area is left as it is.
    std::memset(static_cast<void*>(h), 0, cf::kHeaderSize);
    h->magic = cf::kMagic;
    h->version = cf::kVersion;
    h->maxWidth = cf::kMaxWidth;
    h->maxHeight = cf::kMaxHeight;
    h->slotCount = cf::kSlotCount;
    h->slotSize = cf::kSlotSize;
    h->qpcFrequency = platform::QueryPerformanceFrequency();
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
  // Stored only once everything has succeeded, so a failed call leaves no half-open state and the
  // next call tries again from the start.
  impl_->section = std::move(section);
  impl_->view = std::move(view);
  return true;
}

uint32_t SharedFrameReader::LatestSequence() const {
  cf::SharedFrameHeader* h = impl_->Header();
  if (!h || Load(h->magic) != cf::kMagic || Load(h->writerActive) == 0) return 0;
  return Load(h->latestSeq, std::memory_order_acquire);
}

bool SharedFrameReader::ReadLatest(uint8_t* dst, size_t capacity, uint32_t* width, uint32_t* height) {
  cf::SharedFrameHeader* h = impl_->Header();
  if (!h || !dst || Load(h->magic) != cf::kMagic) return false;
  if (Load(h->writerActive) == 0) return false;
  // The acquire keeps the slot reads below from moving ahead of this load.
  const uint32_t s = Load(h->latestSeq, std::memory_order_acquire);
  if (s == 0) return false;
  const int64_t age = cf::StampAgeMs(platform::QueryPerformanceCounter(), Load(h->lastWriteQpc), Load(h->qpcFrequency),
                                     platform::QueryPerformanceFrequency());
  if (age > cf::kFrameFreshMs) return false;

  // Every value from the header is read once and checked before it indexes anything.
  const uint32_t slotCount = Load(h->slotCount);
  if (slotCount < 1 || slotCount > cf::kSlotCount) return false;
  // Sequences start at 1, as 0 means no frame. With 3 slots, sequences 1, 2, 3 use slots 0, 1, 2
  // and sequence 4 is back at slot 0.
  const uint32_t i = (s - 1) % slotCount;
  cf::SharedFrameSlot& slot = h->slots[i];
  const uint32_t w = Load(slot.width);
  const uint32_t ht = Load(slot.height);
  const uint32_t len = Load(slot.byteLength);
  if (w == 0 || ht == 0 || len == 0 || w > cf::kMaxWidth || ht > cf::kMaxHeight) return false;
  // A picture takes one and a half bytes per pixel: 1280 x 720 needs at least 1382400. The product
  // is formed in 64 bits so that it can't wrap.
  if (len < uint64_t(w) * ht * 3 / 2 || len > capacity || len > cf::kSlotSize) return false;

  std::memcpy(dst, impl_->view->data() + cf::SlotOffset(i), len);
  // Keeps the checks below from being done before the copy has finished reading.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const uint32_t after = Load(h->latestSeq);
  // The writer started over, or overwrote the slot (or may have begun to) during the copy.
  if (after < s) return false;
  if (Load(slot.sequence) != s) return false;
  // With 3 slots and s = 7, after = 8 passes, but after = 9 fails: the writer's next frame, 10,
  // goes into the same slot 0 and may already be under way. A single slot would fail this test
  // each time, so it relies on the slot's sequence alone.
  if (slotCount > 1 && after - s >= slotCount - 1) return false;

  if (width) *width = w;
  if (height) *height = ht;
  return true;
}

void SharedFrameReader::ReportRead(uint32_t wantWidth, uint32_t wantHeight, bool gotRealFrame) {
  cf::SharedFrameHeader* h = impl_->Header();
  if (!h || Load(h->magic) != cf::kMagic) return;
  Store(h->wantW, wantWidth);
  Store(h->wantH, wantHeight);
  std::atomic_ref<uint32_t>(h->readCount).fetch_add(1, std::memory_order_relaxed);
  if (gotRealFrame) std::atomic_ref<uint32_t>(h->readRealCount).fetch_add(1, std::memory_order_relaxed);
  // Stored last with release, so whoever acquires this stamp also sees the wanted size and counts
  // written before it.
  Store(h->lastReadQpc, platform::QueryPerformanceCounter(), std::memory_order_release);
}

}  // namespace qelvcam
