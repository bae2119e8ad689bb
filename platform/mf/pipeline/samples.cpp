/*
 * Keeps picture memory in aligned, lock-counted buffers, hangs them on samples that carry time,
 * duration and flags, and recycles samples through a pool. InitializeSampleAllocatorEx fills the
 * pool, AllocateSample hands a sample out, and its last release runs OnFinalRelease, which puts it
 * back or deletes it. The allocator and its samples share one Pool through shared_ptr, so the
 * mutex and generation outlive the allocator while a sample is still out. The last reference to a
 * pooled sample must not be dropped while the pool's mutex is held, because OnFinalRelease takes
 * that mutex itself.
 */
#include "platform/mf/pipeline/samples.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace platform::mf {

namespace {

// One block of memory behind two interfaces: Lock gives the start of the block, Lock2D the first
// picture row, and both raise the same count. Locks nest and do not exclude each other; the mutex
// guards the count and the current length, not the pixels.
class PictureBuffer final : public com::Object<IMFMediaBuffer, IMF2DBuffer2> {
 public:
  // A failed allocation leaves data_ null instead of throwing, so the creator has to ask ok()
  // before using the buffer.
  PictureBuffer(uint32_t length, uint32_t rows, int32_t pitch)
      : length_(length), rows_(rows), pitch_(pitch), data_(static_cast<uint8_t*>(std::aligned_alloc(64, Rounded(length)))) {}
  ~PictureBuffer() override { std::free(data_); }
  bool ok() const { return data_ != nullptr; }

  HResult Lock(uint8_t** buffer, uint32_t* maxLength, uint32_t* currentLength) override {
    if (!buffer) return E_POINTER;
    std::lock_guard lock(mutex_);
    ++locks_;
    *buffer = data_;
    if (maxLength) *maxLength = length_;
    if (currentLength) *currentLength = current_;
    return S_OK;
  }
  HResult Unlock() override { return Unlock2D(); }
  HResult GetCurrentLength(uint32_t* length) override {
    if (!length) return E_POINTER;
    std::lock_guard lock(mutex_);
    *length = current_;
    return S_OK;
  }
  HResult SetCurrentLength(uint32_t length) override {
    // length_ is const, so this check needs no lock; a length equal to the maximum is accepted.
    if (length > length_) return E_INVALIDARG;
    std::lock_guard lock(mutex_);
    current_ = length;
    return S_OK;
  }
  HResult GetMaxLength(uint32_t* length) override {
    if (!length) return E_POINTER;
    *length = length_;
    return S_OK;
  }

  HResult Lock2D(uint8_t** scanline0, int32_t* pitch) override {
    return Lock2DSize(MF2DBuffer_LockFlags_ReadWrite, scanline0, pitch, nullptr, nullptr);
  }
  HResult Unlock2D() override {
    std::lock_guard lock(mutex_);
    // Refuses an unlock without a matching lock; decrementing the unsigned count at zero would
    // wrap it to 4294967295.
    if (locks_ == 0) return E_UNEXPECTED;
    --locks_;
    return S_OK;
  }
  HResult GetScanline0AndPitch(uint8_t** scanline0, int32_t* pitch) override {
    if (!scanline0 || !pitch) return E_POINTER;
    std::lock_guard lock(mutex_);
    // The row pointer is given out only while a lock of either kind is held.
    if (locks_ == 0) return E_UNEXPECTED;
    *scanline0 = Scanline0();
    *pitch = pitch_;
    return S_OK;
  }
  HResult IsContiguousFormat(bool* contiguous) override {
    if (!contiguous) return E_POINTER;
    *contiguous = pitch_ > 0;
    return S_OK;
  }
  HResult GetContiguousLength(uint32_t* length) override { return GetMaxLength(length); }
  HResult Lock2DSize(MF2DBuffer_LockFlags flags, uint8_t** scanline0, int32_t* pitch, uint8_t** bufferStart,
                     uint32_t* bufferLength) override {
    if (!scanline0 || !pitch) return E_POINTER;
    // Accepts 1, 2 and 3; 0 or a value with higher bits fails before the count is raised.
    if (flags < MF2DBuffer_LockFlags_Read || flags > MF2DBuffer_LockFlags_ReadWrite) return E_INVALIDARG;
    std::lock_guard lock(mutex_);
    ++locks_;
    *scanline0 = Scanline0();
    *pitch = pitch_;
    if (bufferStart) *bufferStart = data_;
    if (bufferLength) *bufferLength = length_;
    return S_OK;
  }

 private:
  // aligned_alloc is given a multiple of the 64-byte alignment: n is rounded up and one more block
  // is added. For n = 100, 163 / 64 = 2, so the size is 128 + 64 = 192. Widening to size_t first
  // keeps n + 63 from wrapping.
  static size_t Rounded(uint32_t n) { return (size_t(n) + 63) / 64 * 64 + 64; }
  // With a negative pitch the first row of the (first) plane is the last row in memory.
  uint8_t* Scanline0() const { return pitch_ >= 0 ? data_ : data_ + size_t(rows_ - 1) * uint32_t(-pitch_); }

  const uint32_t length_;
  // Rows of the first plane, which is what Scanline0 needs; the second plane of NV12 is counted in
  // length_ alone.
  const uint32_t rows_;
  const int32_t pitch_;
  uint8_t* const data_;
  std::mutex mutex_;
  uint32_t current_ = 0;
  uint32_t locks_ = 0;
};

struct Pool;

class Sample final : public AttributesObject<IMFSample> {
 public:
  explicit Sample(std::shared_ptr<Pool> pool = nullptr, uint64_t generation = 0)
      : pool_(std::move(pool)), generation_(generation) {}

  HResult GetSampleFlags(uint32_t* flags) override {
    if (!flags) return E_POINTER;
    std::lock_guard lock(mutex_);
    *flags = flags_;
    return S_OK;
  }
  HResult SetSampleFlags(uint32_t flags) override {
    std::lock_guard lock(mutex_);
    flags_ = flags;
    return S_OK;
  }
  HResult GetSampleTime(int64_t* time) override {
    if (!time) return E_POINTER;
    std::lock_guard lock(mutex_);
    if (!hasTime_) return MF_E_NO_SAMPLE_TIMESTAMP;
    *time = time_;
    return S_OK;
  }
  HResult SetSampleTime(int64_t time) override {
    std::lock_guard lock(mutex_);
    time_ = time;
    hasTime_ = true;
    return S_OK;
  }
  HResult GetSampleDuration(int64_t* duration) override {
    if (!duration) return E_POINTER;
    std::lock_guard lock(mutex_);
    if (!hasDuration_) return MF_E_NO_SAMPLE_DURATION;
    *duration = duration_;
    return S_OK;
  }
  HResult SetSampleDuration(int64_t duration) override {
    std::lock_guard lock(mutex_);
    duration_ = duration;
    hasDuration_ = true;
    return S_OK;
  }
  HResult GetBufferCount(uint32_t* count) override {
    if (!count) return E_POINTER;
    std::lock_guard lock(mutex_);
    *count = static_cast<uint32_t>(buffers_.size());
    return S_OK;
  }
  HResult GetBufferByIndex(uint32_t index, IMFMediaBuffer** buffer) override {
    if (!buffer) return E_POINTER;
    *buffer = nullptr;
    std::lock_guard lock(mutex_);
    if (index >= buffers_.size()) return E_INVALIDARG;
    return buffers_[index].CopyTo(buffer);
  }
  HResult AddBuffer(IMFMediaBuffer* buffer) override {
    if (!buffer) return E_POINTER;
    std::lock_guard lock(mutex_);
    buffers_.emplace_back(buffer);
    return S_OK;
  }
  HResult RemoveAllBuffers() override {
    // Declared before the guard, so it is destroyed after the mutex is released and the buffers
    // are let go outside the lock.
    std::vector<ComPtr<IMFMediaBuffer>> gone;
    std::lock_guard lock(mutex_);
    gone.swap(buffers_);
    return S_OK;
  }
  HResult GetTotalLength(uint32_t* length) override {
    if (!length) return E_POINTER;
    std::lock_guard lock(mutex_);
    uint32_t total = 0;
    for (const auto& b : buffers_) {
      // n stays 0 if a buffer fails without reporting a length, so the sum never reads an
      // uninitialised value.
      uint32_t n = 0;
      b->GetCurrentLength(&n);
      total += n;
    }
    *length = total;
    return S_OK;
  }

  // A sample back in its pool: no attributes, time or flags; its buffers stay.
  void Recycle() {
    attributes_.DeleteAllItems();
    std::lock_guard lock(mutex_);
    flags_ = 0;
    // The old numbers stay in time_ and duration_, but the getters refuse them until a setter
    // raises the flag again.
    hasTime_ = hasDuration_ = false;
  }
  uint64_t generation() const { return generation_; }
  using Object::ReviveRefs;

 protected:
  void OnFinalRelease() override;

 private:
  // Null for a sample from MFCreateSample, which is therefore deleted at its last release.
  const std::shared_ptr<Pool> pool_;
  const uint64_t generation_;
  std::mutex mutex_;
  std::vector<ComPtr<IMFMediaBuffer>> buffers_;
  uint32_t flags_ = 0;
  int64_t time_ = 0;
  int64_t duration_ = 0;
  bool hasTime_ = false;
  bool hasDuration_ = false;
};

// The allocator's samples; shared with every sample it made, so a sample that comes back after
// the allocator is gone or re-initialised frees itself.
struct Pool {
  std::mutex mutex;
  // Raised by each uninitialise, which an initialise also runs. Samples of the first pool carry 1;
  // one that comes back after a second initialise finds 2 here and is deleted instead of reused.
  uint64_t generation = 0;
  bool active = false;
  std::vector<Sample*> free;  // each holds one reference, the pool's
  uint32_t total = 0;
};

void Sample::OnFinalRelease() {
  if (pool_) {
    // Has to happen before the sample enters the free list, since another thread may allocate it
    // as soon as the pool's mutex is released.
    Recycle();
    std::lock_guard lock(pool_->mutex);
    if (pool_->active && pool_->generation == generation_) {
      // The count has run out, so the one reference the pool owns is restored before the sample is
      // listed as free.
      ReviveRefs();
      pool_->free.push_back(this);
      return;
    }
  }
  // The guard's scope has ended by now. Deleting the sample drops pool_, which may destroy the
  // Pool along with its mutex, so the mutex must not be held here.
  delete this;
}

class VideoSampleAllocator final : public com::Object<IMFVideoSampleAllocatorEx> {
 public:
  VideoSampleAllocator() : pool_(std::make_shared<Pool>()) {}
  ~VideoSampleAllocator() override { UninitializeSampleAllocator(); }

  HResult SetDirectXManager(IUnknown* manager) override { return manager ? E_NOTIMPL : S_OK; }

  HResult UninitializeSampleAllocator() override {
    std::vector<Sample*> gone;
    {
      std::lock_guard lock(pool_->mutex);
      pool_->active = false;
      ++pool_->generation;
      gone.swap(pool_->free);
      pool_->total = 0;
    }
    // Released after the lock, because OnFinalRelease locks the same mutex. The generation has
    // moved on, so these samples delete themselves instead of returning to the list.
    for (Sample* s : gone) s->Release();
    return S_OK;
  }

  HResult InitializeSampleAllocator(uint32_t count, IMFMediaType* type) override {
    return InitializeSampleAllocatorEx(count, count, nullptr, type);
  }

  HResult InitializeSampleAllocatorEx(uint32_t initialSamples, uint32_t maximumSamples, IMFAttributes* attributes,
                                      IMFMediaType* type) override {
    if (!type) return E_POINTER;
    if (initialSamples == 0 || maximumSamples < initialSamples) return E_INVALIDARG;
    Guid subtype;
    HResult hr = type->GetGUID(MF_MT_SUBTYPE, &subtype);
    if (Failed(hr)) return MF_E_INVALIDMEDIATYPE;
    uint32_t fourcc = 0;
    if (subtype == MFVideoFormat_NV12) {
      fourcc = kFourccNv12;
    } else if (subtype == MFVideoFormat_RGB32) {
      fourcc = kFourccRgb32;
    } else {
      return MF_E_INVALIDMEDIATYPE;
    }
    uint32_t width = 0, height = 0;
    if (Failed(MFGetAttributeSize(type, MF_MT_FRAME_SIZE, &width, &height)) || width == 0 || height == 0)
      return MF_E_INVALIDMEDIATYPE;
    // The arguments and the type are checked before this point, so a rejected call leaves the
    // current pool working. From here on the old pool is gone, even if making the new one fails.
    UninitializeSampleAllocator();
    uint64_t generation = 0;
    {
      std::lock_guard lock(pool_->mutex);
      generation = pool_->generation;
    }
    // The samples are made without holding the pool's mutex; generation remembers which pool they
    // are meant for.
    std::vector<Sample*> made;
    for (uint32_t i = 0; i < initialSamples; ++i) {
      ComPtr<IMFMediaBuffer> buffer;
      hr = MFCreate2DMediaBuffer(width, height, fourcc, false, buffer.Put());
      auto* sample = Succeeded(hr) ? new (std::nothrow) Sample(pool_, generation) : nullptr;
      if (!sample) {
        for (Sample* s : made) s->Release();  // the pool is not active: they free themselves
        return Failed(hr) ? hr : E_OUTOFMEMORY;
      }
      sample->AddBuffer(buffer.Get());
      made.push_back(sample);
    }
    std::lock_guard lock(pool_->mutex);
    // The samples are deleted directly here: Release would lead to OnFinalRelease, which would
    // lock the mutex already held by this thread.
    if (pool_->generation != generation) {
      // Another thread re-initialised meanwhile; its pool stands.
      for (Sample* s : made) delete s;
      return MF_E_INVALIDREQUEST;
    }
    // A new sample starts with one reference, and that one becomes the pool's. active is set under
    // the same lock, so AllocateSample cannot see a half-filled pool.
    pool_->free = std::move(made);
    pool_->total = initialSamples;
    pool_->active = true;
    return S_OK;
  }

  HResult AllocateSample(IMFSample** sample) override {
    if (!sample) return E_POINTER;
    *sample = nullptr;
    std::lock_guard lock(pool_->mutex);
    if (!pool_->active) return MF_E_NOT_INITIALIZED;
    if (pool_->free.empty()) return MF_E_SAMPLEALLOCATOR_EMPTY;
    // Last in, first out: the sample that came back most recently is handed out next.
    Sample* s = pool_->free.back();
    pool_->free.pop_back();
    *sample = s;  // the pool's reference becomes the caller's
    return S_OK;
  }

 private:
  const std::shared_ptr<Pool> pool_;
};

}  // namespace

HResult MFCreate2DMediaBuffer(uint32_t width, uint32_t height, uint32_t fourcc, bool bottomUp, IMFMediaBuffer** buffer) {
  if (!buffer) return E_POINTER;
  *buffer = nullptr;
  // The limit keeps the 32-bit sizes below from overflowing: the largest case, RGB32, needs 65536
  // * 16384 = 1073741824 bytes.
  if (width == 0 || height == 0 || width > 16384 || height > 16384) return E_INVALIDARG;
  uint32_t rowBytes = 0;
  uint32_t length = 0;
  uint32_t pitch = 0;
  if (fourcc == kFourccNv12) {
    rowBytes = width;
    pitch = (rowBytes + 15) / 16 * 16;
    // The second plane has half the rows, rounded up for odd heights. For 641 x 481 the pitch is
    // 656 and the length 656 * 481 + 656 * 241 = 473632.
    length = pitch * height + pitch * ((height + 1) / 2);
  } else if (fourcc == kFourccRgb32) {
    rowBytes = width * 4;
    pitch = (rowBytes + 15) / 16 * 16;
    length = pitch * height;
  } else {
    return MF_E_INVALIDMEDIATYPE;
  }
  // The sign of the pitch carries the row order. An RGB32 picture of 640 x 480 has a pitch of
  // 2560, so bottom-up its first row starts at byte 479 * 2560 = 1226240.
  auto b = com::MakeObject<PictureBuffer>(length, height, bottomUp ? -int32_t(pitch) : int32_t(pitch));
  if (!b || !b->ok()) return E_OUTOFMEMORY;
  // A new buffer reports its whole length as current, where the field's default would report 0.
  b->SetCurrentLength(length);
  *buffer = b.Detach();
  return S_OK;
}

HResult MFCreateSample(IMFSample** sample) {
  if (!sample) return E_POINTER;
  *sample = new (std::nothrow) Sample;
  return *sample ? S_OK : E_OUTOFMEMORY;
}

HResult MFCreateVideoSampleAllocatorEx(const Guid& iid, void** allocator) {
  if (!allocator) return E_POINTER;
  *allocator = nullptr;
  auto a = com::MakeObject<VideoSampleAllocator>();
  if (!a) return E_OUTOFMEMORY;
  // QueryInterface takes the caller's own reference; the local one goes on return, so an
  // unsupported iid also destroys the allocator.
  return a->QueryInterface(iid, allocator);
}

}  // namespace platform::mf
