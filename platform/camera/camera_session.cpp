/*
 * Runs one camera source from activation to shutdown and turns its samples into tightly packed
 * NV12 frames. Open builds the chain of activation object, source and stream, and returns success
 * only once the source has announced its stream and reported its start. ReadFrame then asks that
 * stream for one sample at a time and copies the picture out. Both wait by polling an event queue
 * against a deadline. Their shared state is in Impl, and Close, which also serves as Open's
 * failure path, puts it back to empty.
 */
#include "platform/camera/camera_session.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/mf/core/events.h"
#include "platform/mf/core/keys.h"
#include "platform/mf/errors.h"
#include "platform/mf/pipeline/samples.h"
#include "platform/mf/pipeline/source.h"
#include "platform/process/com.h"

namespace platform::camera {

namespace mf = platform::mf;
using com::ComPtr;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kStartLimitMs = 5000;

// The next event of a generator within the time left; MF_E_NO_EVENTS_AVAILABLE on time-out.
HResult NextEvent(mf::IMFMediaEventGenerator* gen, Clock::time_point deadline, ComPtr<mf::IMFMediaEvent>* out) {
  // Polls without blocking so that the deadline holds even when the generator stays silent. The
  // queue is tried before the clock, so an event already queued is returned even with a wait of 0
  // ms.
  for (;;) {
    const HResult hr = gen->GetEvent(mf::MF_EVENT_FLAG_NO_WAIT, out->ReleaseAndGetAddressOf());
    if (hr != mf::MF_E_NO_EVENTS_AVAILABLE) return hr;
    if (Clock::now() >= deadline) return hr;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

struct CameraSession::Impl {
  // Kept after activation because Close still has to call ShutdownObject on it.
  ComPtr<mf::IMFActivate> activate;
  ComPtr<mf::IMFMediaSource> source;
  ComPtr<mf::IMFMediaStream> stream;
  uint32_t width = 0;
  uint32_t height = 0;
  // True from the moment the source accepts Start, so Close calls Stop only on a source that was
  // running.
  bool started = false;
};

CameraSession::CameraSession() : impl_(std::make_unique<Impl>()) {}

CameraSession::~CameraSession() { Close(); }

// The stream is set only inside Open and cleared by Close, which every later failure in Open goes
// through. Between calls, a non-null stream therefore means that Open succeeded.
bool CameraSession::IsOpen() const { return bool(impl_->stream); }

HResult CameraSession::Open(const std::string& sourceClassId, const std::string& symbolicLink, uint32_t width,
                            uint32_t height) {
  // Reopening ends the earlier session first, so even a malformed class id leaves the session
  // closed.
  Close();
  Impl& d = *impl_;
  const auto clsid = com::ParseGuid(sourceClassId);
  if (!clsid) return E_INVALIDARG;
  // Usable at any stage of the setup, since Close tests the source and activation pointers before
  // using them. The error is returned as it was before the teardown.
  auto fail = [&](HResult hr) {
    Close();
    return hr;
  };
  HResult hr = com::CreateInstance(*clsid, &d.activate);
  if (Failed(hr)) return fail(hr);
  if (!symbolicLink.empty())
    d.activate->SetString(mf::MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK, symbolicLink.c_str());
  hr = d.activate->ActivateObject(mf::IMFMediaSource::kIid, reinterpret_cast<void**>(d.source.ReleaseAndGetAddressOf()));
  // A success code without a source becomes E_POINTER; passing hr on would report an open session
  // that has no source.
  if (Failed(hr) || !d.source) return fail(Failed(hr) ? hr : E_POINTER);

  ComPtr<mf::IMFPresentationDescriptor> pd;
  hr = d.source->CreatePresentationDescriptor(pd.ReleaseAndGetAddressOf());
  if (Failed(hr)) return fail(hr);
  bool selected = false;
  ComPtr<mf::IMFStreamDescriptor> sd;
  hr = pd->GetStreamDescriptorByIndex(0, &selected, sd.ReleaseAndGetAddressOf());
  if (Failed(hr)) return fail(hr);
  ComPtr<mf::IMFMediaTypeHandler> handler;
  hr = sd->GetMediaTypeHandler(handler.ReleaseAndGetAddressOf());
  if (Failed(hr)) return fail(hr);
  uint32_t count = 0;
  hr = handler->GetMediaTypeCount(&count);
  if (Failed(hr)) return fail(hr);
  ComPtr<mf::IMFMediaType> chosen;
  // Takes the first NV12 type of exactly the requested size and skips types that cannot be read.
  // If 1280x720 is asked of a list with NV12 640x480, YUY2 1280x720 and NV12 1280x720, index 2 is
  // chosen. There is no scaling or nearest match, and an empty list ends in E_INVALIDARG.
  for (uint32_t i = 0; i < count && !chosen; ++i) {
    ComPtr<mf::IMFMediaType> type;
    if (Failed(handler->GetMediaTypeByIndex(i, type.ReleaseAndGetAddressOf()))) continue;
    com::Guid subtype;
    uint32_t w = 0, h = 0;
    if (Succeeded(type->GetGUID(mf::MF_MT_SUBTYPE, &subtype)) && subtype == mf::MFVideoFormat_NV12 &&
        Succeeded(mf::MFGetAttributeSize(type.Get(), mf::MF_MT_FRAME_SIZE, &w, &h)) && w == width && h == height)
      chosen = type;
  }
  if (!chosen) return fail(E_INVALIDARG);
  // The source learns the type and the selected stream through pd, so both must be set before
  // Start receives it.
  hr = handler->SetCurrentMediaType(chosen.Get());
  if (Failed(hr)) return fail(hr);
  hr = pd->SelectStream(0);
  if (Failed(hr)) return fail(hr);
  // Samples come from an allocator the service provides when the source asks for one.
  uint32_t streamId = 0;
  sd->GetStreamIdentifier(&streamId);
  ComPtr<mf::IMFSampleAllocatorControl> allocatorControl;
  // This interface is optional. A source without it, or one that reports another usage, is started
  // without an allocator from here.
  if (Succeeded(d.source->QueryInterface(mf::IMFSampleAllocatorControl::kIid,
                                         reinterpret_cast<void**>(allocatorControl.ReleaseAndGetAddressOf())))) {
    uint32_t input = 0;
    mf::MFSampleAllocatorUsage usage = mf::MFSampleAllocatorUsage_DoesNotAllocate;
    if (Succeeded(allocatorControl->GetAllocatorUsage(streamId, &input, &usage)) &&
        usage == mf::MFSampleAllocatorUsage_UsesProvidedAllocator) {
      ComPtr<mf::IMFVideoSampleAllocatorEx> allocator;
      hr = mf::MFCreateVideoSampleAllocatorEx(mf::IMFVideoSampleAllocatorEx::kIid,
                                              reinterpret_cast<void**>(allocator.ReleaseAndGetAddressOf()));
      if (Failed(hr)) return fail(hr);
      hr = allocatorControl->SetDefaultAllocator(streamId, allocator.Get());
      if (Failed(hr)) return fail(hr);
    }
  }
  mf::PropVariant start;
  hr = d.source->Start(pd.Get(), nullptr, &start);
  if (Failed(hr)) return fail(hr);
  // Set before waiting for events, so that a time-out or error below also stops the source.
  d.started = true;

  // The source announces its stream, then that it started.
  const auto deadline = Clock::now() + std::chrono::milliseconds(kStartLimitMs);
  // Unlike d.started, this records that the start event has arrived. The loop needs both that
  // event and the stream, in either order, and one deadline covers the whole wait rather than 5 s
  // for each event.
  bool started = false;
  while (!d.stream || !started) {
    ComPtr<mf::IMFMediaEvent> ev;
    hr = NextEvent(d.source.Get(), deadline, &ev);
    if (Failed(hr)) return fail(hr);
    mf::MediaEventType type = mf::MEUnknown;
    HResult status = S_OK;
    ev->GetType(&type);
    ev->GetStatus(&status);
    if (Failed(status)) return fail(status);
    if (type == mf::MENewStream || type == mf::MEUpdatedStream) {
      mf::PropVariant v;
      ev->GetValue(&v);
      if (v.unknown())
        v.unknown()->QueryInterface(mf::IMFMediaStream::kIid, reinterpret_cast<void**>(d.stream.ReleaseAndGetAddressOf()));
    } else if (type == mf::MESourceStarted) {
      started = true;
    } else if (type == mf::MEError) {
      return fail(E_FAIL);
    }
  }
  d.width = width;
  d.height = height;
  return S_OK;
}

HResult CameraSession::ReadFrame(uint32_t waitMs, CameraFrame* frame) {
  Impl& d = *impl_;
  if (!d.stream) return mf::MF_E_NOT_INITIALIZED;
  // Samples are delivered on request, so the request has to precede the wait.
  HResult hr = d.stream->RequestSample(nullptr);
  if (Failed(hr)) return hr;
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    ComPtr<mf::IMFMediaEvent> ev;
    hr = NextEvent(d.stream.Get(), deadline, &ev);
    if (Failed(hr)) return hr;
    mf::MediaEventType type = mf::MEUnknown;
    HResult status = S_OK;
    ev->GetType(&type);
    ev->GetStatus(&status);
    if (Failed(status)) return status;
    if (type == mf::MEError) return E_FAIL;
    if (type == mf::MEEndOfStream || type == mf::MEStreamStopped) return mf::MF_E_INVALIDREQUEST;
    // Other stream events are passed over without extending the deadline.
    if (type != mf::MEMediaSample) continue;
    mf::PropVariant v;
    ev->GetValue(&v);
    ComPtr<mf::IMFSample> sample;
    if (!v.unknown() || Failed(v.unknown()->QueryInterface(mf::IMFSample::kIid,
                                                           reinterpret_cast<void**>(sample.ReleaseAndGetAddressOf()))))
      return E_POINTER;
    ComPtr<mf::IMFMediaBuffer> buffer;
    hr = sample->GetBufferByIndex(0, buffer.ReleaseAndGetAddressOf());
    if (Failed(hr)) return hr;
    frame->width = d.width;
    frame->height = d.height;
    frame->sampleTime = 0;
    sample->GetSampleTime(&frame->sampleTime);
    // NV12 has a full-height luma plane followed by a half-height plane of interleaved chroma,
    // both w bytes wide. For 1280x720 that is 720 + 360 = 1080 rows, or 1,382,400 bytes.
    const size_t w = d.width, rows = d.height + d.height / 2;
    frame->nv12.resize(w * rows);
    ComPtr<mf::IMF2DBuffer> twoD;
    // The 2D interface is preferred because it reveals the pitch, which may exceed the width.
    if (Succeeded(buffer->QueryInterface(mf::IMF2DBuffer::kIid, reinterpret_cast<void**>(twoD.ReleaseAndGetAddressOf())))) {
      uint8_t* scan0 = nullptr;
      int32_t pitch = 0;
      hr = twoD->Lock2D(&scan0, &pitch);
      if (Failed(hr)) return hr;
      // The pitch is widened before negation, because the lowest int32_t has no positive
      // counterpart. A pitch shorter than a row could not hold w bytes per line.
      if (!scan0 || static_cast<size_t>(pitch < 0 ? -int64_t(pitch) : pitch) < w) {
        twoD->Unlock2D();
        return mf::MF_E_BUFFERTOOSMALL;
      }
      // Drops the padding: with a pitch of 1536 and a width of 1280, row 1 is read at offset 1536
      // and stored at 1280. The offset is signed, so a negative pitch steps backwards from scan0.
      for (size_t y = 0; y < rows; ++y) std::memcpy(frame->nv12.data() + y * w, scan0 + int64_t(y) * pitch, w);
      twoD->Unlock2D();
      return S_OK;
    }
    uint8_t* data = nullptr;
    uint32_t maxLength = 0, length = 0;
    hr = buffer->Lock(&data, &maxLength, &length);
    if (Failed(hr)) return hr;
    // Without a pitch the rows are taken as contiguous. A shorter buffer is refused, and bytes
    // beyond the frame are ignored.
    if (length < frame->nv12.size()) {
      buffer->Unlock();
      return mf::MF_E_BUFFERTOOSMALL;
    }
    std::memcpy(frame->nv12.data(), data, frame->nv12.size());
    buffer->Unlock();
    return S_OK;
  }
}

// The source is stopped, then shut down, and only then released. The pointers end up null, so a
// repeated call does nothing to the source.
void CameraSession::Close() {
  Impl& d = *impl_;
  if (d.source) {
    if (d.started) d.source->Stop();
    d.source->Shutdown();
  }
  d.started = false;
  if (d.activate) d.activate->ShutdownObject();
  d.stream = nullptr;
  d.source = nullptr;
  d.activate = nullptr;
  d.width = d.height = 0;
}

}  // namespace platform::camera
