/*
 * Turns sample requests into paced NV12 pictures and delivers them, along with start and stop
 * notices, as events on the stream's own queue. Initialize must come first, as it builds the queue
 * that CheckShutdownLocked looks for. Start chooses the format and goes through StartInternal to
 * Configure, which readies the allocator, generator and frame time; RequestSample then waits,
 * allocates, paints and queues. SetStreamState reaches the same internals without sending events.
 * Shutdown is final, because nothing here clears shutdown_ again.
 */
#include "camera_source/src/SimpleMediaStream.h"

#include <unistd.h>

#include <new>

#include "platform/mf/system/startup.h"

namespace qelvcam {

namespace mf = platform::mf;
using platform::E_INVALIDARG;
using platform::E_OUTOFMEMORY;
using platform::E_POINTER;
using platform::E_UNEXPECTED;

namespace {

struct Format {
  uint32_t width, height;
};
// The order matters: Initialize makes the first entry, 1280x720, the descriptor's current type.
constexpr Format kFormats[] = {{1280, 720}, {1920, 1080}, {640, 480}};

// Writes out only on success, so a failed creation leaves the caller's pointer as it was.
HResult MakeType(const Format& f, mf::IMFMediaType** out) {
  ComPtr<mf::IMFMediaType> type;
  QELV_RETURN_IF_FAILED(mf::MFCreateMediaType(type.Put()));
  // A fresh store takes every value; the results are not needed.
  type->SetGUID(mf::MF_MT_MAJOR_TYPE, mf::MFMediaType_Video);
  type->SetGUID(mf::MF_MT_SUBTYPE, mf::MFVideoFormat_NV12);
  type->SetUINT32(mf::MF_MT_INTERLACE_MODE, mf::MFVideoInterlace_Progressive);
  type->SetUINT32(mf::MF_MT_ALL_SAMPLES_INDEPENDENT, 1);
  mf::MFSetAttributeSize(type.Get(), mf::MF_MT_FRAME_SIZE, f.width, f.height);
  mf::MFSetAttributeRatio(type.Get(), mf::MF_MT_FRAME_RATE, 30, 1);
  // NV12 takes 1.5 bytes per pixel. The 1.5 makes the product a double, converted once at the end:
  // 1280 x 720 gives 331,776,000 bits per second, and 1920 x 1080 gives 746,496,000, which still
  // fits 32 bits.
  type->SetUINT32(mf::MF_MT_AVG_BITRATE, uint32_t(f.width * 1.5 * f.height * 8 * 30));
  mf::MFSetAttributeRatio(type.Get(), mf::MF_MT_PIXEL_ASPECT_RATIO, 1, 1);
  *out = type.Detach();
  return S_OK;
}

}  // namespace

// Applied to both attributes_ and the stream descriptor, so the two describe the stream alike.
// Reads streamId_, which must therefore be set beforehand.
HResult SimpleMediaStream::SetStreamAttributesOn(mf::IMFAttributes* attributes) {
  QELV_RETURN_IF_FAILED(attributes->SetGUID(mf::MF_DEVICESTREAM_STREAM_CATEGORY, mf::PINNAME_VIDEO_CAPTURE));
  QELV_RETURN_IF_FAILED(attributes->SetUINT32(mf::MF_DEVICESTREAM_STREAM_ID, streamId_));
  QELV_RETURN_IF_FAILED(attributes->SetUINT32(mf::MF_DEVICESTREAM_FRAMESERVER_SHARED, 1));
  QELV_RETURN_IF_FAILED(
      attributes->SetUINT32(mf::MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES, mf::MFFrameSourceTypes_Color));
  return S_OK;
}

HResult SimpleMediaStream::Initialize(mf::IMFMediaSource* source, uint32_t streamId, mf::MFSampleAllocatorUsage usage) {
  if (!source) return E_INVALIDARG;
  std::lock_guard lock(mutex_);
  parent_ = source;
  streamId_ = streamId;
  usage_ = usage;
  ComPtr<mf::IMFMediaType> types[3];
  for (int i = 0; i < 3; ++i) QELV_RETURN_IF_FAILED(MakeType(kFormats[i], types[i].Put()));
  QELV_RETURN_IF_FAILED(mf::MFCreateAttributes(attributes_.Put(), 10));
  QELV_RETURN_IF_FAILED(SetStreamAttributesOn(attributes_.Get()));
  QELV_RETURN_IF_FAILED(mf::MFCreateEventQueue(queue_.Put()));
  mf::IMFMediaType* list[3] = {types[0].Get(), types[1].Get(), types[2].Get()};
  QELV_RETURN_IF_FAILED(mf::MFCreateStreamDescriptor(streamId_, 3, list, descriptor_.Put()));
  ComPtr<mf::IMFMediaTypeHandler> handler;
  QELV_RETURN_IF_FAILED(descriptor_->GetMediaTypeHandler(handler.Put()));
  QELV_RETURN_IF_FAILED(handler->SetCurrentMediaType(types[0].Get()));
  QELV_RETURN_IF_FAILED(SetStreamAttributesOn(descriptor_.Get()));
  return S_OK;
}

// The caller must hold mutex_. The flag is tested before the queue because Shutdown also clears
// the queue; the other order would report a stream that was shut down as one never initialized.
HResult SimpleMediaStream::CheckShutdownLocked() const {
  if (shutdown_) return mf::MF_E_SHUTDOWN;
  if (!queue_) return E_UNEXPECTED;
  return S_OK;
}

HResult SimpleMediaStream::Start(mf::IMFMediaType* type) {
  if (!type) return E_INVALIDARG;
  std::lock_guard lock(mutex_);
  QELV_RETURN_IF_FAILED(CheckShutdownLocked());
  // On the first start the stream adopts the caller's pointer, so StartInternal finds no
  // difference to compare; Configure still runs because the state is not yet running.
  if (!currentType_) currentType_ = type;
  selected_ = true;
  return StartInternal(true, type);
}

HResult SimpleMediaStream::Stop(bool sendEvent) {
  std::lock_guard lock(mutex_);
  QELV_RETURN_IF_FAILED(CheckShutdownLocked());
  selected_ = false;
  return StopInternal(sendEvent);
}

// Called with mutex_ held. A null type, as SetStreamState passes, keeps the current format. Equal
// pointers skip the comparison, and a different object with the same items does not count as a
// change. Configure is skipped when the stream already runs in that format, but resuming from
// pause goes through it again.
HResult SimpleMediaStream::StartInternal(bool sendEvent, mf::IMFMediaType* type) {
  bool changed = false;
  if (currentType_ && type && currentType_.Get() != type) {
    bool same = false;
    QELV_RETURN_IF_FAILED(currentType_->Compare(type, mf::MF_ATTRIBUTES_MATCH_ALL_ITEMS, &same));
    if (!same) {
      currentType_ = type;
      changed = true;
    }
  }
  if (state_ != mf::MF_STREAM_STATE_RUNNING || changed) QELV_RETURN_IF_FAILED(Configure());
  if (sendEvent)
    QELV_RETURN_IF_FAILED(queue_->QueueEventParamVar(mf::MEStreamStarted, platform::com::kGuidNull, S_OK, nullptr));
  // Set last, so if setup or the event fails while the stream is stopped or paused, it does not
  // become running.
  state_ = mf::MF_STREAM_STATE_RUNNING;
  return S_OK;
}

HResult SimpleMediaStream::Configure() {
  if (!currentType_) QELV_FAIL(mf::MF_E_INVALIDREQUEST);  // never started: no format to run
  // Unless the allocator comes from the service, a new one is made at each configuration. With a
  // provided allocator, SetSampleAllocator must have supplied it before the start.
  if (usage_ != mf::MFSampleAllocatorUsage_UsesProvidedAllocator) {
    allocator_ = nullptr;
    QELV_RETURN_IF_FAILED(mf::MFCreateVideoSampleAllocatorEx(mf::IMFVideoSampleAllocatorEx::kIid, allocator_.PutVoid()));
  } else if (!allocator_) {
    QELV_DIAG("Sample allocator is not set");
    QELV_FAIL(E_POINTER);
  }
  Guid subtype;
  QELV_RETURN_IF_FAILED(currentType_->GetGUID(mf::MF_MT_SUBTYPE, &subtype));
  uint32_t width = 0, height = 0;
  mf::MFGetAttributeSize(currentType_.Get(), mf::MF_MT_FRAME_SIZE, &width, &height);
  QELV_DIAG("Initialize sample allocator for mediatype: %s, %dx%d ", GuidText(subtype).c_str(), int(width), int(height));
  QELV_RETURN_IF_FAILED(allocator_->InitializeSampleAllocator(kSampleCount, currentType_.Get()));
  // The generator outlives stops and is reused; Initialize below fits it to the current format
  // each time.
  if (!generator_) {
    try {
      generator_ = std::make_unique<SimpleFrameGenerator>();
    } catch (const std::bad_alloc&) {
      QELV_DIAG("Fail to create SimpleFrameGenerator");
      QELV_FAIL(E_OUTOFMEMORY);
    }
  }
  QELV_RETURN_IF_FAILED(generator_->Initialize(currentType_.Get()));
  uint32_t numerator = 0, denominator = 0;
  // Units are 100 ns: 30/1 gives 10,000,000 / 30 = 333,333. A missing or zero rate keeps the
  // earlier duration and avoids dividing by zero.
  if (Succeeded(mf::MFGetAttributeRatio(currentType_.Get(), mf::MF_MT_FRAME_RATE, &numerator, &denominator)) &&
      numerator != 0 && denominator != 0)
    frameDuration_ = int64_t(denominator) * 10'000'000 / int64_t(numerator);
  // Zero marks that no sample has been sent since configuration, so the next request skips pacing.
  lastSampleTime_ = 0;
  return S_OK;
}

// The state changes before the event is queued, so the stream is stopped even if queueing fails.
HResult SimpleMediaStream::StopInternal(bool sendEvent) {
  state_ = mf::MF_STREAM_STATE_STOPPED;
  if (sendEvent)
    QELV_RETURN_IF_FAILED(queue_->QueueEventParamVar(mf::MEStreamStopped, platform::com::kGuidNull, S_OK, nullptr));
  return S_OK;
}

HResult SimpleMediaStream::Shutdown() {
  // Declared ahead of the lock so that it is destroyed after the unlock. Source and stream hold
  // each other; dropping the last source reference under the lock could destroy this stream while
  // its mutex is still held.
  ComPtr<mf::IMFMediaSource> parent;
  std::lock_guard lock(mutex_);
  shutdown_ = true;
  parent = std::move(parent_);  // released after the lock
  if (queue_) queue_->Shutdown();
  queue_ = nullptr;
  attributes_ = nullptr;
  descriptor_ = nullptr;
  state_ = mf::MF_STREAM_STATE_STOPPED;
  return S_OK;
}

// Refused only while running, since RequestSample draws from this allocator; a paused or stopped
// stream accepts it, and the next Configure initializes it.
HResult SimpleMediaStream::SetSampleAllocator(mf::IMFVideoSampleAllocatorEx* allocator) {
  std::lock_guard lock(mutex_);
  QELV_RETURN_IF_FAILED(CheckShutdownLocked());
  if (state_ == mf::MF_STREAM_STATE_RUNNING) {
    QELV_DIAG("Cannot update allocator when the stream is streaming");
    QELV_FAIL(mf::MF_E_INVALIDREQUEST);
  }
  allocator_ = allocator;
  return S_OK;
}

// Takes effect at the next painted frame. The call may wait, since RequestSample keeps the lock
// through pacing and painting.
HResult SimpleMediaStream::SetRgbMask(uint32_t mask) {
  std::lock_guard lock(mutex_);
  rgbMask_ = mask;
  return S_OK;
}

uint32_t SimpleMediaStream::GetRgbMask() {
  std::lock_guard lock(mutex_);
  return rgbMask_;
}

HResult SimpleMediaStream::GetStreamAttributes(mf::IMFAttributes** attributes) {
  if (!attributes) return E_POINTER;
  *attributes = nullptr;
  std::lock_guard lock(mutex_);
  QELV_RETURN_IF_FAILED(CheckShutdownLocked());
  return attributes_.CopyTo(attributes);
}

HResult SimpleMediaStream::GetEvent(uint32_t flags, mf::IMFMediaEvent** event) {
  ComPtr<mf::IMFMediaEventQueue> queue;
  {
    std::lock_guard lock(mutex_);
    QELV_RETURN_IF_FAILED(CheckShutdownLocked());
    // A private reference keeps the queue alive while waiting outside the lock. Waiting with the
    // lock held would shut out RequestSample, which has to take it to queue the awaited event.
    queue = queue_;
  }
  return queue->GetEvent(flags, event);
}

HResult SimpleMediaStream::BeginGetEvent(mf::IMFAsyncCallback* callback, IUnknown* state) {
  std::lock_guard lock(mutex_);
  QELV_RETURN_IF_FAILED(CheckShutdownLocked());
  return queue_->BeginGetEvent(callback, state);
}

HResult SimpleMediaStream::EndGetEvent(mf::IMFAsyncResult* result, mf::IMFMediaEvent** event) {
  std::lock_guard lock(mutex_);
  QELV_RETURN_IF_FAILED(CheckShutdownLocked());
  return queue_->EndGetEvent(result, event);
}

HResult SimpleMediaStream::QueueEvent(mf::MediaEventType type, const Guid& extendedType, HResult status,
                                      const mf::PropVariant* value) {
  std::lock_guard lock(mutex_);
  QELV_RETURN_IF_FAILED(CheckShutdownLocked());
  return queue_->QueueEventParamVar(type, extendedType, status, value);
}

HResult SimpleMediaStream::GetMediaSource(mf::IMFMediaSource** source) {
  if (!source) return E_POINTER;
  *source = nullptr;
  std::lock_guard lock(mutex_);
  QELV_RETURN_IF_FAILED(CheckShutdownLocked());
  return parent_.CopyTo(source);
}

HResult SimpleMediaStream::GetStreamDescriptor(mf::IMFStreamDescriptor** descriptor) {
  if (!descriptor) return E_POINTER;
  *descriptor = nullptr;
  std::lock_guard lock(mutex_);
  QELV_RETURN_IF_FAILED(CheckShutdownLocked());
  // Initialize creates the queue before the descriptor, so passing the check above does not prove
  // that a descriptor exists.
  if (!descriptor_) return E_UNEXPECTED;
  return descriptor_.CopyTo(descriptor);
}

// Waits for span in 100 ns units; zero or less returns at once. Without a timer that arms, the
// sleep rounds up to whole milliseconds: 25,000 units (2.5 ms) become 3,000 microseconds.
void SimpleMediaStream::WaitFor(int64_t span) {
  if (span <= 0) return;
  if (timer_ && timer_->Arm(span)) {
    timer_->Wait(100);
    return;
  }
  ::usleep(useconds_t((span + 9'999) / 10'000 * 1'000));
}

// Serves one request with one queued sample. Apart from the first after configuration, it waits
// until 80% of a frame time has passed, then looks for a new frame until two frame times have
// passed, and paints in either case. With a duration of 333,333 the bounds lie 266,666 and 666,666
// units after the last sample.
HResult SimpleMediaStream::RequestSample(IUnknown* token) {
  std::lock_guard lock(mutex_);
  QELV_RETURN_IF_FAILED(CheckShutdownLocked());
  if (state_ != mf::MF_STREAM_STATE_RUNNING) {
    QELV_DIAG("Stream is not in running state, state:%d, selected: %d", int(state_), int(selected_));
    QELV_FAIL(mf::MF_E_INVALIDREQUEST);
  }
  const int64_t d = frameDuration_ > 0 ? frameDuration_ : kDefaultFrameDuration;
  if (lastSampleTime_ != 0) {
    // Creation is tried once; if it yields no timer, later waits use the sleep in WaitFor without
    // trying again.
    if (!timerTried_) {
      timerTried_ = true;
      timer_ = mf::WaitableTimer::Create();
    }
    const int64_t earliest = lastSampleTime_ + d * 8 / 10;
    const int64_t latest = lastSampleTime_ + 2 * d;
    int64_t now = mf::MFGetSystemTime();
    if (now < earliest) {
      WaitFor(earliest - now);
      now = mf::MFGetSystemTime();
    }
    while (now < latest && !generator_->HasNewFrame()) {
      // Checks at steps of at most 1 ms (10,000 units), shortened near the end so the wait aims no
      // further than latest.
      WaitFor(latest - now < 10'000 ? latest - now : 10'000);
      now = mf::MFGetSystemTime();
    }
  }
  // Taken before painting, so the time spent painting counts towards the next interval.
  lastSampleTime_ = mf::MFGetSystemTime();

  ComPtr<mf::IMFSample> sample;
  QELV_RETURN_IF_FAILED(allocator_->AllocateSample(sample.Put()));
  ComPtr<mf::IMFMediaBuffer> buffer;
  QELV_RETURN_IF_FAILED(sample->GetBufferByIndex(0, buffer.Put()));
  ComPtr<mf::IMF2DBuffer2> buffer2d;
  QELV_RETURN_IF_FAILED(buffer.As(&buffer2d));
  uint8_t* scanline0 = nullptr;
  uint8_t* start = nullptr;
  int32_t pitch = 0;
  uint32_t length = 0;
  // The first row need not be at the buffer's start. If it lies 4,096 bytes in and length is
  // 1,386,496, then 1,382,400 bytes are usable; a row pointer outside the buffer gives 0.
  QELV_RETURN_IF_FAILED(buffer2d->Lock2DSize(mf::MF2DBuffer_LockFlags_Write, &scanline0, &pitch, &start, &length));
  // The picture gets what lies from its first row to the buffer's end.
  const uint32_t usable = scanline0 >= start && scanline0 <= start + length ? length - uint32_t(scanline0 - start) : 0;
  // The result is kept rather than returned at once, so the buffer is unlocked even when painting
  // fails.
  const HResult painted = generator_->CreateFrame(scanline0, usable, pitch, rgbMask_);
  buffer2d->Unlock2D();
  QELV_RETURN_IF_FAILED(painted);
  QELV_RETURN_IF_FAILED(sample->SetSampleTime(mf::MFGetSystemTime()));
  QELV_RETURN_IF_FAILED(sample->SetSampleDuration(frameDuration_));
  // The token travels with the sample so the requester can match it to its request.
  if (token) QELV_RETURN_IF_FAILED(sample->SetUnknown(mf::MFSampleExtension_Token, token));
  QELV_RETURN_IF_FAILED(queue_->QueueEventParamUnk(mf::MEMediaSample, platform::com::kGuidNull, S_OK, sample.Get()));
  return S_OK;
}

// Asking for the present state succeeds without effect. Pause is reachable only from running, and
// running needs a format from an earlier Start, or Configure refuses it.
HResult SimpleMediaStream::SetStreamState(mf::MF_STREAM_STATE state) {
  std::lock_guard lock(mutex_);
  QELV_RETURN_IF_FAILED(CheckShutdownLocked());
  if (state == state_) return S_OK;
  switch (state) {
    case mf::MF_STREAM_STATE_STOPPED:
      return StopInternal(false);
    case mf::MF_STREAM_STATE_PAUSED:
      if (state_ != mf::MF_STREAM_STATE_RUNNING) QELV_FAIL(mf::MF_E_INVALID_STATE_TRANSITION);
      state_ = mf::MF_STREAM_STATE_PAUSED;
      return S_OK;
    case mf::MF_STREAM_STATE_RUNNING:
      return StartInternal(false, nullptr);
  }
  QELV_FAIL(mf::MF_E_INVALID_STATE_TRANSITION);
}

HResult SimpleMediaStream::GetStreamState(mf::MF_STREAM_STATE* state) {
  std::lock_guard lock(mutex_);
  QELV_RETURN_IF_FAILED(CheckShutdownLocked());
  if (!state) return E_INVALIDARG;
  *state = state_;
  return S_OK;
}

}  // namespace qelvcam
