#pragma once
// Media events and event queues.
#include <cstdint>

#include "platform/mf/core/async.h"
#include "platform/mf/core/attributes.h"

namespace platform::mf {

enum MediaEventType : uint32_t {
  MEUnknown = 0,
  MEError = 1,
  MESourceStarted = 201,
  MEStreamStarted = 202,
  MENewStream = 205,
  MEUpdatedStream = 206,
  MESourceStopped = 207,
  MEStreamStopped = 208,
  MESourcePaused = 209,
  MEStreamPaused = 210,
  MEEndOfStream = 212,
  MEMediaSample = 213,
};

inline constexpr uint32_t MF_EVENT_FLAG_NO_WAIT = 0x1;
inline constexpr HResult MF_E_MULTIPLE_SUBSCRIBERS = static_cast<HResult>(0xC00D36DAu);

struct IMFMediaEvent : IMFAttributes {
  static constexpr Guid kIid = com::MakeGuid("DF598932-F10C-4E39-BBA2-C308F101DAA3");
  using Base = IMFAttributes;
  virtual HResult GetType(MediaEventType* type) = 0;
  virtual HResult GetExtendedType(Guid* type) = 0;
  virtual HResult GetStatus(HResult* status) = 0;
  virtual HResult GetValue(PropVariant* value) = 0;
};

HResult MFCreateMediaEvent(MediaEventType type, const Guid& extendedType, HResult status, const PropVariant* value,
                           IMFMediaEvent** event);

// What media sources and streams offer their clients.
struct IMFMediaEventGenerator : IUnknown {
  static constexpr Guid kIid = com::MakeGuid("2CD0BD52-BCD5-4B89-B62C-EADC0C031E7D");
  using Base = IUnknown;
  virtual HResult GetEvent(uint32_t flags, IMFMediaEvent** event) = 0;
  virtual HResult BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) = 0;
  virtual HResult EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) = 0;
  virtual HResult QueueEvent(MediaEventType type, const Guid& extendedType, HResult status, const PropVariant* value) = 0;
};

// Events in order. GetEvent waits for one (MF_EVENT_FLAG_NO_WAIT: MF_E_NO_EVENTS_AVAILABLE when
// none is queued); BeginGetEvent invokes the callback on the work queue once an event is there,
// and EndGetEvent hands it over. One request at a time: a second BeginGetEvent gives
// MF_E_MULTIPLE_BEGIN, a GetEvent beside a pending BeginGetEvent MF_E_MULTIPLE_SUBSCRIBERS.
// Shutdown wakes a waiting GetEvent and a pending callback with MF_E_SHUTDOWN; afterwards every
// call gives MF_E_SHUTDOWN.
struct IMFMediaEventQueue : IUnknown {
  static constexpr Guid kIid = com::MakeGuid("36F846FC-2256-48B6-B58E-E2B638316581");
  using Base = IUnknown;
  virtual HResult GetEvent(uint32_t flags, IMFMediaEvent** event) = 0;
  virtual HResult BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) = 0;
  virtual HResult EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) = 0;
  virtual HResult QueueEvent(IMFMediaEvent* event) = 0;
  virtual HResult QueueEventParamVar(MediaEventType type, const Guid& extendedType, HResult status,
                                     const PropVariant* value) = 0;
  virtual HResult QueueEventParamUnk(MediaEventType type, const Guid& extendedType, HResult status, IUnknown* value) = 0;
  virtual HResult Shutdown() = 0;
};

HResult MFCreateEventQueue(IMFMediaEventQueue** queue);

}  // namespace platform::mf
