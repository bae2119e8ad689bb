#pragma once
// The virtual camera's media source: one live video stream, started and stopped by the camera
// service; describes the camera (sensor profiles, the configuring app's package), takes the
// service's sample allocator and answers the colour-mask camera control. Made by the
// activation object; owns its streams until Shutdown. One lock guards it, taken before a
// stream's lock; GetEvent waits outside it.
#include <cstdint>
#include <mutex>
#include <vector>

#include "camera_source/src/SimpleMediaStream.h"
#include "camera_source/src/server.h"
#include "platform/mf/pipeline/source.h"

namespace qelvcam {

// The colour-mask control: property set and id, a 32-bit value.
inline constexpr Guid kColorMaskPropertySet = platform::com::MakeGuid("0CE2EF73-4800-4F53-9B8E-8C06790FC0C7");
inline constexpr uint32_t kColorMaskPropertyId = 0;

class SimpleMediaSource final
    : public platform::com::Object<platform::mf::IMFMediaSourceEx, platform::mf::IMFGetService,
                                   platform::mf::IKsControl, platform::mf::IMFSampleAllocatorControl> {
 public:
  static constexpr uint32_t kStreamCount = 1;
  enum class SourceState { Invalid, Stopped, Started, Shutdown };

  SimpleMediaSource() = default;
  HResult Initialize(platform::mf::IMFActivate* activate);

  // IMFMediaEventGenerator
  HResult GetEvent(uint32_t flags, platform::mf::IMFMediaEvent** event) override;
  HResult BeginGetEvent(platform::mf::IMFAsyncCallback* callback, IUnknown* state) override;
  HResult EndGetEvent(platform::mf::IMFAsyncResult* result, platform::mf::IMFMediaEvent** event) override;
  HResult QueueEvent(platform::mf::MediaEventType type, const Guid& extendedType, HResult status,
                     const platform::mf::PropVariant* value) override;
  // IMFMediaSource
  HResult GetCharacteristics(uint32_t* characteristics) override;
  HResult CreatePresentationDescriptor(platform::mf::IMFPresentationDescriptor** descriptor) override;
  HResult Start(platform::mf::IMFPresentationDescriptor* descriptor, const Guid* timeFormat,
                const platform::mf::PropVariant* startPosition) override;
  HResult Stop() override;
  HResult Pause() override;
  HResult Shutdown() override;
  // IMFMediaSourceEx
  HResult GetSourceAttributes(platform::mf::IMFAttributes** attributes) override;
  HResult GetStreamAttributes(uint32_t streamId, platform::mf::IMFAttributes** attributes) override;
  HResult SetD3DManager(IUnknown* manager) override;
  // IMFGetService
  HResult GetService(const Guid& service, const Guid& iid, void** object) override;
  // IKsControl
  HResult KsProperty(const platform::mf::KSPROPERTY* property, uint32_t propertyLength, void* data, uint32_t dataLength,
                     uint32_t* bytesReturned) override;
  HResult KsMethod(const platform::mf::KSMETHOD* method, uint32_t methodLength, void* data, uint32_t dataLength,
                   uint32_t* bytesReturned) override;
  HResult KsEvent(const platform::mf::KSEVENT* event, uint32_t eventLength, void* data, uint32_t dataLength,
                  uint32_t* bytesReturned) override;
  // IMFSampleAllocatorControl
  HResult SetDefaultAllocator(uint32_t outputStreamId, IUnknown* allocator) override;
  HResult GetAllocatorUsage(uint32_t outputStreamId, uint32_t* inputStreamId,
                            platform::mf::MFSampleAllocatorUsage* usage) override;

 private:
  ~SimpleMediaSource() override = default;
  HResult CheckShutdownLocked() const;
  HResult BuildSourceAttributes(platform::mf::IMFActivate* activate);
  SimpleMediaStream* FindStream(uint32_t streamId) const;
  HResult FindDescriptor(uint32_t streamId, uint32_t* index, bool* selected,
                         platform::mf::IMFStreamDescriptor** descriptor) const;

  ObjectCount count_;
  std::mutex mutex_;
  SourceState state_ = SourceState::Invalid;
  ComPtr<platform::mf::IMFMediaEventQueue> queue_;
  ComPtr<platform::mf::IMFPresentationDescriptor> presentation_;
  ComPtr<platform::mf::IMFAttributes> attributes_;
  std::vector<ComPtr<SimpleMediaStream>> streams_;
};

}  // namespace qelvcam
