#pragma once
// The virtual camera's one video stream: three NV12 formats at 30 frames per second, the
// stream state, and one picture per sample request, paced against the shared frame's writer.
// Created and driven by SimpleMediaSource, which holds it; it holds its source until Shutdown.
// One lock guards it all and is held while a request paces (at most about two frame times);
// the source calls in with its own lock held (source lock first).
#include <cstdint>
#include <memory>
#include <mutex>

#include "camera_source/src/SimpleFrameGenerator.h"
#include "camera_source/src/server.h"
#include "platform/mf/pipeline/samples.h"
#include "platform/mf/pipeline/source.h"
#include "platform/mf/system/timer.h"

namespace qelvcam {

class SimpleMediaStream final : public platform::com::Object<platform::mf::IMFMediaStream2> {
 public:
  static constexpr uint32_t kSampleCount = 10;
  static constexpr int64_t kDefaultFrameDuration = 333'333;

  SimpleMediaStream() = default;

  // Called by the source.
  HResult Initialize(platform::mf::IMFMediaSource* source, uint32_t streamId, platform::mf::MFSampleAllocatorUsage usage);
  HResult Start(platform::mf::IMFMediaType* type);
  HResult Stop(bool sendEvent);
  HResult Shutdown();
  HResult SetSampleAllocator(platform::mf::IMFVideoSampleAllocatorEx* allocator);
  platform::mf::MFSampleAllocatorUsage GetAllocatorUsage() const { return usage_; }
  uint32_t StreamId() const { return streamId_; }
  HResult SetRgbMask(uint32_t mask);
  uint32_t GetRgbMask();
  HResult GetStreamAttributes(platform::mf::IMFAttributes** attributes);

  // IMFMediaEventGenerator
  HResult GetEvent(uint32_t flags, platform::mf::IMFMediaEvent** event) override;
  HResult BeginGetEvent(platform::mf::IMFAsyncCallback* callback, IUnknown* state) override;
  HResult EndGetEvent(platform::mf::IMFAsyncResult* result, platform::mf::IMFMediaEvent** event) override;
  HResult QueueEvent(platform::mf::MediaEventType type, const Guid& extendedType, HResult status,
                     const platform::mf::PropVariant* value) override;
  // IMFMediaStream
  HResult GetMediaSource(platform::mf::IMFMediaSource** source) override;
  HResult GetStreamDescriptor(platform::mf::IMFStreamDescriptor** descriptor) override;
  HResult RequestSample(IUnknown* token) override;
  // IMFMediaStream2
  HResult SetStreamState(platform::mf::MF_STREAM_STATE state) override;
  HResult GetStreamState(platform::mf::MF_STREAM_STATE* state) override;

 private:
  ~SimpleMediaStream() override = default;
  HResult CheckShutdownLocked() const;
  HResult StartInternal(bool sendEvent, platform::mf::IMFMediaType* type);
  HResult StopInternal(bool sendEvent);
  HResult Configure();
  void WaitFor(int64_t span);
  HResult SetStreamAttributesOn(platform::mf::IMFAttributes* attributes);

  ObjectCount count_;
  std::mutex mutex_;
  ComPtr<platform::mf::IMFMediaSource> parent_;
  ComPtr<platform::mf::IMFMediaEventQueue> queue_;
  ComPtr<platform::mf::IMFAttributes> attributes_;
  ComPtr<platform::mf::IMFStreamDescriptor> descriptor_;
  ComPtr<platform::mf::IMFVideoSampleAllocatorEx> allocator_;
  std::unique_ptr<SimpleFrameGenerator> generator_;
  ComPtr<platform::mf::IMFMediaType> currentType_;
  bool shutdown_ = false;
  bool selected_ = false;
  platform::mf::MF_STREAM_STATE state_ = platform::mf::MF_STREAM_STATE_STOPPED;
  uint32_t rgbMask_ = 0xFF;
  uint32_t streamId_ = 0;
  platform::mf::MFSampleAllocatorUsage usage_ = platform::mf::MFSampleAllocatorUsage_UsesProvidedAllocator;
  int64_t frameDuration_ = kDefaultFrameDuration;
  int64_t lastSampleTime_ = 0;
  std::unique_ptr<platform::mf::WaitableTimer> timer_;
  bool timerTried_ = false;
};

}  // namespace qelvcam
