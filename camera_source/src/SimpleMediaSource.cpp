/*
 * Implements a live Media Foundation source that owns a fixed set of camera streams, one event
 * queue and one presentation descriptor. Initialize builds these, Start and Stop move the streams
 * between selected and unselected while announcing it on the queue, and Shutdown gives everything
 * up for good. The source's own presentation descriptor remembers which streams are selected, and
 * Start compares the caller's descriptor with it. One mutex covers the state, and the private
 * helpers expect the caller to hold it. The remaining calls look up a stream by its identifier and
 * pass the request on.
 */
#include "camera_source/src/SimpleMediaSource.h"

#include <cstring>
#include <string>

#include "platform/mf/core/keys.h"
#include "platform/mf/pipeline/sensor_profile.h"
#include "platform/mf/system/startup.h"

namespace qelvcam {

namespace mf = platform::mf;
using platform::E_INVALIDARG;
using platform::E_NOTIMPL;
using platform::E_OUTOFMEMORY;
using platform::E_POINTER;
using platform::E_UNEXPECTED;
using platform::com::kGuidNull;

namespace {

// The two filters differ in frame rate: at most 30 for the legacy profile, at least 60 for the
// high frame rate one.
constexpr const char* kLegacyFilter = "((RES==;FRT<=30,1;SUT==))";
constexpr const char* kHighFrameRateFilter = "((RES==;FRT>=60,1;SUT==))";

HResult AddProfile(mf::IMFSensorProfileCollection* collection, const Guid& type, const char* filter) {
  ComPtr<mf::IMFSensorProfile> profile;
  QELV_RETURN_IF_FAILED(mf::MFCreateSensorProfile(type, 0, nullptr, profile.Put()));
  QELV_RETURN_IF_FAILED(profile->AddProfileFilter(0, filter));
  QELV_RETURN_IF_FAILED(collection->AddProfile(profile.Get()));
  return S_OK;
}

}  // namespace

// Copies the activation object's items first, so that the values set afterwards win over any it
// carries under the same keys.
HResult SimpleMediaSource::BuildSourceAttributes(mf::IMFActivate* activate) {
  QELV_RETURN_IF_FAILED(mf::MFCreateAttributes(attributes_.Put(), 1));
  QELV_RETURN_IF_FAILED(activate->CopyAllItems(attributes_.Get()));

  ComPtr<mf::IMFSensorProfileCollection> profiles;
  QELV_RETURN_IF_FAILED(mf::MFCreateSensorProfileCollection(profiles.Put()));
  QELV_RETURN_IF_FAILED(AddProfile(profiles.Get(), mf::KSCAMERAPROFILE_Legacy, kLegacyFilter));
  QELV_RETURN_IF_FAILED(AddProfile(profiles.Get(), mf::KSCAMERAPROFILE_HighFrameRate, kHighFrameRateFilter));
  QELV_RETURN_IF_FAILED(attributes_->SetUnknown(mf::MF_DEVICEMFT_SENSORPROFILE_COLLECTION, profiles.Get()));

  std::string family;
  // Having no package identity is a normal case: the attribute is left out and initialization goes
  // on.
  if (Succeeded(mf::CurrentPackageFamilyName(&family))) {
    QELV_DIAG("AppInfo: %p ", static_cast<const void*>(family.c_str()));
    QELV_DIAG("PFN: %s \n", family.c_str());
    QELV_RETURN_IF_FAILED(
        attributes_->SetString(mf::MF_VIRTUALCAMERA_CONFIGURATION_APP_PACKAGE_FAMILY_NAME, family.c_str()));
  } else {
    QELV_DIAG("Not running in app package");
  }
  return S_OK;
}

// Streams are collected in a local list and moved into the member only at the end. Until then
// CheckShutdownLocked answers E_UNEXPECTED, so a half-built source serves no events, starts or
// lookups.
HResult SimpleMediaSource::Initialize(mf::IMFActivate* activate) {
  if (!activate) return E_INVALIDARG;
  std::lock_guard lock(mutex_);
  QELV_RETURN_IF_FAILED(BuildSourceAttributes(activate));
  QELV_RETURN_IF_FAILED(mf::MFCreateEventQueue(queue_.Put()));
  std::vector<ComPtr<SimpleMediaStream>> streams;
  ComPtr<mf::IMFStreamDescriptor> descriptors[kStreamCount];
  for (uint32_t i = 0; i < kStreamCount; ++i) {
    auto stream = platform::com::MakeObject<SimpleMediaStream>();
    if (!stream) QELV_FAIL(E_OUTOFMEMORY);
    QELV_RETURN_IF_FAILED(stream->Initialize(this, i, mf::MFSampleAllocatorUsage_UsesProvidedAllocator));
    QELV_RETURN_IF_FAILED(stream->GetStreamDescriptor(descriptors[i].Put()));
    streams.push_back(std::move(stream));
  }
  // These are borrowed pointers; the descriptors array keeps the references while the presentation
  // descriptor is created.
  mf::IMFStreamDescriptor* list[kStreamCount];
  for (uint32_t i = 0; i < kStreamCount; ++i) list[i] = descriptors[i].Get();
  HResult hr = mf::MFCreatePresentationDescriptor(kStreamCount, list, presentation_.Put());
  if (Failed(hr)) {
    for (auto& s : streams) s->Shutdown();  // each holds this source
    QELV_FAIL(hr);
  }
  streams_ = std::move(streams);
  state_ = SourceState::Stopped;
  return S_OK;
}

// Gate for the public calls, to be used with the mutex held. Shutdown is tested first because it
// also empties the queue and the stream list, which would otherwise look like a source that was
// never initialized.
HResult SimpleMediaSource::CheckShutdownLocked() const {
  if (state_ == SourceState::Shutdown) return mf::MF_E_SHUTDOWN;
  if (!queue_ || streams_.empty()) return E_UNEXPECTED;
  return S_OK;
}

// The returned pointer is borrowed from the stream list, so use it only while the mutex is held;
// null means no stream has that identifier.
SimpleMediaStream* SimpleMediaSource::FindStream(uint32_t streamId) const {
  for (const auto& s : streams_)
    if (s->StreamId() == streamId) return s.Get();
  return nullptr;
}

// Searches by identifier and also returns the position, because SelectStream and DeselectStream
// take an index. The outputs are written only on a match, and the caller then owns the descriptor
// reference.
HResult SimpleMediaSource::FindDescriptor(uint32_t streamId, uint32_t* index, bool* selected,
                                          mf::IMFStreamDescriptor** descriptor) const {
  if (!index || !selected || !descriptor) return E_POINTER;
  uint32_t count = 0;
  QELV_RETURN_IF_FAILED(presentation_->GetStreamDescriptorCount(&count));
  for (uint32_t i = 0; i < count; ++i) {
    ComPtr<mf::IMFStreamDescriptor> sd;
    bool isSelected = false;
    QELV_RETURN_IF_FAILED(presentation_->GetStreamDescriptorByIndex(i, &isSelected, sd.Put()));
    uint32_t id = 0;
    QELV_RETURN_IF_FAILED(sd->GetStreamIdentifier(&id));
    if (id == streamId) {
      *index = i;
      *selected = isSelected;
      *descriptor = sd.Detach();
      return S_OK;
    }
  }
  return mf::MF_E_NOT_FOUND;
}

// Waiting for an event can block, so the mutex is held only long enough to take a reference to the
// queue. Waiting under it would keep out QueueEvent, which could supply the event, and Shutdown,
// which ends the wait.
HResult SimpleMediaSource::GetEvent(uint32_t flags, mf::IMFMediaEvent** event) {
  ComPtr<mf::IMFMediaEventQueue> queue;
  {
    std::lock_guard lock(mutex_);
    QELV_RETURN_IF_FAILED(CheckShutdownLocked());
    queue = queue_;
  }
  return queue->GetEvent(flags, event);
}

// Unlike GetEvent this only registers a callback and does not wait, so the mutex can stay held
// across the call.
HResult SimpleMediaSource::BeginGetEvent(mf::IMFAsyncCallback* callback, IUnknown* state) {
  std::lock_guard lock(mutex_);
  QELV_RETURN_IF_FAILED(CheckShutdownLocked());
  return queue_->BeginGetEvent(callback, state);
}

HResult SimpleMediaSource::EndGetEvent(mf::IMFAsyncResult* result, mf::IMFMediaEvent** event) {
  std::lock_guard lock(mutex_);
  QELV_RETURN_IF_FAILED(CheckShutdownLocked());
  return queue_->EndGetEvent(result, event);
}

HResult SimpleMediaSource::QueueEvent(mf::MediaEventType type, const Guid& extendedType, HResult status,
                                      const mf::PropVariant* value) {
  std::lock_guard lock(mutex_);
  QELV_RETURN_IF_FAILED(CheckShutdownLocked());
  return queue_->QueueEventParamVar(type, extendedType, status, value);
}

HResult SimpleMediaSource::GetCharacteristics(uint32_t* characteristics) {
  if (!characteristics) return E_POINTER;
  *characteristics = 0;
  std::lock_guard lock(mutex_);
  QELV_RETURN_IF_FAILED(CheckShutdownLocked());
  *characteristics = mf::MFMEDIASOURCE_IS_LIVE;
  return S_OK;
}

// Hands out a clone, so a caller that selects or deselects streams on it does not disturb the
// source's own record of the selection. The changes take effect when the descriptor is passed to
// Start.
HResult SimpleMediaSource::CreatePresentationDescriptor(mf::IMFPresentationDescriptor** descriptor) {
  if (!descriptor) return E_POINTER;
  *descriptor = nullptr;
  std::lock_guard lock(mutex_);
  QELV_RETURN_IF_FAILED(CheckShutdownLocked());
  return presentation_->Clone(descriptor);
}

// Brings the streams in line with the selection in the caller's descriptor. It may be called again
// while started: a stream selected before and now is updated, a newly selected one is announced as
// new, a dropped one is stopped, and one unselected both times is left alone. The start position
// must be present, but its value is not used.
HResult SimpleMediaSource::Start(mf::IMFPresentationDescriptor* descriptor, const Guid* timeFormat,
                                 const mf::PropVariant* startPosition) {
  std::lock_guard lock(mutex_);
  QELV_RETURN_IF_FAILED(CheckShutdownLocked());
  if (!descriptor || !startPosition) QELV_FAIL(E_INVALIDARG);
  // Only the default time format is accepted, given as a null pointer or the null GUID.
  if (timeFormat && !(*timeFormat == kGuidNull)) QELV_FAIL(mf::MF_E_UNSUPPORTED_TIME_FORMAT);
  QELV_RETURN_IF_FAILED(CheckShutdownLocked());
  if (state_ == SourceState::Invalid) QELV_FAIL(mf::MF_E_INVALID_STATE_TRANSITION);

  uint32_t count = 0;
  QELV_RETURN_IF_FAILED(descriptor->GetStreamDescriptorCount(&count));
  // The caller has to list as many streams as the source has, including those it leaves
  // unselected.
  if (count != streams_.size()) QELV_FAIL(E_INVALIDARG);

  const mf::PropVariant startTime = mf::PropVariant::Int64(mf::MFGetSystemTime());
  for (uint32_t i = 0; i < count; ++i) {
    ComPtr<mf::IMFStreamDescriptor> theirs;
    bool selected = false;
    QELV_RETURN_IF_FAILED(descriptor->GetStreamDescriptorByIndex(i, &selected, theirs.Put()));
    uint32_t id = 0;
    QELV_RETURN_IF_FAILED(theirs->GetStreamIdentifier(&id));
    uint32_t index = 0;
    bool wasSelected = false;
    ComPtr<mf::IMFStreamDescriptor> ours;
    // The earlier selection must be read before SelectStream below changes it, as it decides
    // between the new and updated events.
    QELV_RETURN_IF_FAILED(FindDescriptor(id, &index, &wasSelected, ours.Put()));
    SimpleMediaStream* stream = FindStream(id);
    if (!stream) QELV_FAIL(mf::MF_E_NOT_FOUND);
    if (selected) {
      QELV_RETURN_IF_FAILED(presentation_->SelectStream(index));
      ComPtr<mf::IMFMediaTypeHandler> handler;
      QELV_RETURN_IF_FAILED(theirs->GetMediaTypeHandler(handler.Put()));
      ComPtr<mf::IMFMediaType> type;
      QELV_RETURN_IF_FAILED(handler->GetCurrentMediaType(type.Put()));
      // The event carrying the stream object is queued before the stream starts, so a listener can
      // learn of the stream before anything its start brings about.
      QELV_RETURN_IF_FAILED(queue_->QueueEventParamUnk(wasSelected ? mf::MEUpdatedStream : mf::MENewStream, kGuidNull,
                                                       S_OK, stream->Identity()));
      QELV_RETURN_IF_FAILED(stream->Start(type.Get()));
    } else if (wasSelected) {
      QELV_RETURN_IF_FAILED(presentation_->DeselectStream(index));
      QELV_RETURN_IF_FAILED(stream->Stop(false));
    }
  }
  // Queued after the loop, so the source's started event follows the stream announcements in the
  // queue. The state changes only once every step has succeeded.
  QELV_RETURN_IF_FAILED(queue_->QueueEventParamVar(mf::MESourceStarted, kGuidNull, S_OK, &startTime));
  state_ = SourceState::Started;
  return S_OK;
}

// Valid only from the started state; a second Stop in a row fails with
// MF_E_INVALID_STATE_TRANSITION.
HResult SimpleMediaSource::Stop() {
  std::lock_guard lock(mutex_);
  QELV_RETURN_IF_FAILED(CheckShutdownLocked());
  if (state_ != SourceState::Started) QELV_FAIL(mf::MF_E_INVALID_STATE_TRANSITION);
  state_ = SourceState::Stopped;
  const mf::PropVariant stopTime = mf::PropVariant::Int64(mf::MFGetSystemTime());
  for (uint32_t i = 0; i < streams_.size(); ++i) {
    QELV_RETURN_IF_FAILED(streams_[i]->Stop(true));
    // The list position serves as descriptor index because Initialize filled both in the same
    // order. Deselecting makes the next Start announce the stream as new, not updated.
    QELV_RETURN_IF_FAILED(presentation_->DeselectStream(i));
  }
  QELV_RETURN_IF_FAILED(queue_->QueueEventParamVar(mf::MESourceStopped, kGuidNull, S_OK, &stopTime));
  return S_OK;
}

// This live source has no paused state, so the request is refused whatever the current state.
HResult SimpleMediaSource::Pause() { return mf::MF_E_INVALID_STATE_TRANSITION; }

HResult SimpleMediaSource::Shutdown() {
  // Released after the lock: the streams hold this source until their own shutdown.
  std::vector<ComPtr<SimpleMediaStream>> streams;
  ComPtr<mf::IMFAttributes> attributes;
  ComPtr<mf::IMFPresentationDescriptor> presentation;
  ComPtr<mf::IMFMediaEventQueue> queue;
  // Locals are destroyed in reverse order, so this guard has to stay below the four holders above:
  // it unlocks first, and the references drop afterwards. Declared earlier, it would still be held
  // while they are released.
  std::lock_guard lock(mutex_);
  state_ = SourceState::Shutdown;
  attributes = std::move(attributes_);
  presentation = std::move(presentation_);
  queue = std::move(queue_);
  // The queue is null if Initialize never created one or Shutdown has already run. A repeated call
  // then finds nothing left to close and still returns S_OK.
  if (queue) queue->Shutdown();
  streams.swap(streams_);
  for (auto& s : streams) s->Shutdown();
  return S_OK;
}

HResult SimpleMediaSource::GetSourceAttributes(mf::IMFAttributes** attributes) {
  if (!attributes) return E_POINTER;
  *attributes = nullptr;
  std::lock_guard lock(mutex_);
  QELV_RETURN_IF_FAILED(CheckShutdownLocked());
  return attributes_.CopyTo(attributes);
}

// The mutex stays held while the stream answers, so Shutdown cannot empty the list between the
// lookup and the call.
HResult SimpleMediaSource::GetStreamAttributes(uint32_t streamId, mf::IMFAttributes** attributes) {
  if (!attributes) return E_POINTER;
  *attributes = nullptr;
  std::lock_guard lock(mutex_);
  QELV_RETURN_IF_FAILED(CheckShutdownLocked());
  SimpleMediaStream* stream = FindStream(streamId);
  if (!stream) return mf::MF_E_NOT_FOUND;
  return stream->GetStreamAttributes(attributes);
}

HResult SimpleMediaSource::SetD3DManager(IUnknown* manager) { return E_NOTIMPL; }

// No service is offered: with a usable source and an output pointer, each request clears the
// output and gets MF_E_UNSUPPORTED_SERVICE.
HResult SimpleMediaSource::GetService(const Guid& service, const Guid& iid, void** object) {
  std::lock_guard lock(mutex_);
  QELV_RETURN_IF_FAILED(CheckShutdownLocked());
  if (!object) return E_POINTER;
  *object = nullptr;
  return mf::MF_E_UNSUPPORTED_SERVICE;
}

// Reads or writes the one supported property, a 32-bit colour mask. The set and identifier are
// checked before the buffers, so a foreign property gets ERROR_SET_NOT_FOUND whatever its buffers
// look like.
HResult SimpleMediaSource::KsProperty(const mf::KSPROPERTY* property, uint32_t propertyLength, void* data,
                                      uint32_t dataLength, uint32_t* bytesReturned) {
  using platform::ERROR_INSUFFICIENT_BUFFER;
  using platform::ERROR_MORE_DATA;
  using platform::HResultFromWin32;
  // Under the source lock: Shutdown empties the stream list.
  std::lock_guard lock(mutex_);
  if (state_ == SourceState::Shutdown) return mf::MF_E_SHUTDOWN;
  if (!property || propertyLength < sizeof(mf::KSPROPERTY)) return E_INVALIDARG;
  if (!(property->Set == kColorMaskPropertySet) || property->Id != kColorMaskPropertyId)
    return HResultFromWin32(mf::ERROR_SET_NOT_FOUND);
  // A null buffer of length 0 is a size query: the caller learns that 4 bytes are needed, along
  // with ERROR_MORE_DATA. A null buffer with a nonzero length is an error instead.
  if (!data && dataLength == 0) {
    if (!bytesReturned) return E_POINTER;
    *bytesReturned = sizeof(uint32_t);
    return HResultFromWin32(ERROR_MORE_DATA);
  }
  if (!data) return E_POINTER;
  if (dataLength == 0) return HResultFromWin32(ERROR_INSUFFICIENT_BUFFER);
  if (!bytesReturned) return E_POINTER;
  // A buffer of 1 to 3 bytes is refused, but the needed size is still reported so the caller can
  // retry.
  if (dataLength < sizeof(uint32_t)) {
    *bytesReturned = sizeof(uint32_t);
    return HResultFromWin32(ERROR_INSUFFICIENT_BUFFER);
  }
  // The set flag is tested first, so a request carrying both flags writes the mask and reads
  // nothing back.
  if (property->Flags & mf::KSPROPERTY_TYPE_SET) {
    QELV_DIAG("Set filter level KSProperty");
    *bytesReturned = 0;
    uint32_t mask = 0;
    // Copied bytewise because the caller's buffer need not be aligned for a 32-bit value.
    std::memcpy(&mask, data, sizeof mask);
    for (const auto& s : streams_) s->SetRgbMask(mask);
    return S_OK;
  }
  if (property->Flags & mf::KSPROPERTY_TYPE_GET) {
    QELV_DIAG("Get filter level KSProperty");
    // The list can be empty here before Initialize has finished, since this method checks only for
    // shutdown; front() on an empty list would be undefined.
    if (streams_.empty()) return E_UNEXPECTED;
    // The first stream answers for the source, as the set branch above gives one mask to all
    // streams.
    const uint32_t mask = streams_.front()->GetRgbMask();
    std::memcpy(data, &mask, sizeof mask);
    *bytesReturned = sizeof(uint32_t);
    return S_OK;
  }
  return E_INVALIDARG;
}

// No methods are supported, and the arguments are not looked at.
HResult SimpleMediaSource::KsMethod(const mf::KSMETHOD*, uint32_t, void*, uint32_t, uint32_t*) {
  return platform::HResultFromWin32(mf::ERROR_SET_NOT_FOUND);
}

HResult SimpleMediaSource::KsEvent(const mf::KSEVENT*, uint32_t, void*, uint32_t, uint32_t*) {
  return platform::HResultFromWin32(mf::ERROR_SET_NOT_FOUND);
}

// The allocator must offer the extended video sample interface; otherwise the QueryInterface error
// is returned and no stream is touched.
HResult SimpleMediaSource::SetDefaultAllocator(uint32_t outputStreamId, IUnknown* allocator) {
  std::lock_guard lock(mutex_);
  QELV_RETURN_IF_FAILED(CheckShutdownLocked());
  if (!allocator) return E_POINTER;
  ComPtr<mf::IMFVideoSampleAllocatorEx> ex;
  QELV_RETURN_IF_FAILED(allocator->QueryInterface(mf::IMFVideoSampleAllocatorEx::kIid, ex.PutVoid()));
  SimpleMediaStream* stream = FindStream(outputStreamId);
  if (!stream) QELV_FAIL(mf::MF_E_NOT_FOUND);
  return stream->SetSampleAllocator(ex.Get());
}

// Input and output identifiers are the same, since each stream is served by its own allocator
// setting and nothing maps one stream to another.
HResult SimpleMediaSource::GetAllocatorUsage(uint32_t outputStreamId, uint32_t* inputStreamId,
                                             mf::MFSampleAllocatorUsage* usage) {
  std::lock_guard lock(mutex_);
  QELV_RETURN_IF_FAILED(CheckShutdownLocked());
  if (!inputStreamId || !usage) return E_POINTER;
  SimpleMediaStream* stream = FindStream(outputStreamId);
  if (!stream) QELV_FAIL(mf::MF_E_NOT_FOUND);
  *usage = stream->GetAllocatorUsage();
  *inputStreamId = outputStreamId;
  return S_OK;
}

}  // namespace qelvcam
