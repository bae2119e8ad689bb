/*
 * Abstract interfaces through which a caller drives a media source, with results passed back
 * through out parameters and an HResult. Control runs from activation to source to stream:
 * ActivateObject yields the object, CreatePresentationDescriptor describes its streams, Start
 * takes a descriptor with the wanted streams selected, and RequestSample then asks a stream for
 * data. Samples come back as events through the IMFMediaEventGenerator base, not as return values.
 * The order of the virtual methods is part of the binary contract, so reordering or inserting one
 * breaks callers and implementations that are not rebuilt together.
 */
#pragma once
// What a media source offers: activation objects, sources, streams, services, camera controls
// and the choice of sample allocator. Camera sources implement these; the platform calls them.
#include <cstdint>

#include "platform/mf/core/events.h"
#include "platform/mf/pipeline/descriptors.h"

namespace platform::mf {

// An object that makes another on demand, configured through its attributes.
struct IMFActivate : IMFAttributes {
  static constexpr Guid kIid = com::MakeGuid("7FEE9E9A-4A89-47A6-899C-B6A53A70FB67");
  using Base = IMFAttributes;
  // iid names the interface wanted, and object must be read as a pointer to exactly that
  // interface.
  virtual HResult ActivateObject(const Guid& iid, void** object) = 0;
  virtual HResult ShutdownObject() = 0;
  virtual HResult DetachObject() = 0;
};

// A single bit of the mask from GetCharacteristics, so test it with & and not with ==.
inline constexpr uint32_t MFMEDIASOURCE_IS_LIVE = 0x1;

struct IMFMediaSource : IMFMediaEventGenerator {
  static constexpr Guid kIid = com::MakeGuid("279A808D-AEC7-40C8-9C6B-A6B492C78A66");
  using Base = IMFMediaEventGenerator;
  virtual HResult GetCharacteristics(uint32_t* characteristics) = 0;
  // Selection is kept in the descriptor: the caller selects or deselects streams there by index
  // before handing it to Start.
  virtual HResult CreatePresentationDescriptor(IMFPresentationDescriptor** descriptor) = 0;
  // timeFormat null or GUID_NULL: 100 ns units.
  virtual HResult Start(IMFPresentationDescriptor* descriptor, const Guid* timeFormat, const PropVariant* startPosition) = 0;
  virtual HResult Stop() = 0;
  virtual HResult Pause() = 0;
  // Final, unlike Stop and Pause, after which the source can be started again.
  virtual HResult Shutdown() = 0;
};

struct IMFMediaSourceEx : IMFMediaSource {
  static constexpr Guid kIid = com::MakeGuid("3C9B2EB9-86D5-4514-A394-F56664F9F0D8");
  using Base = IMFMediaSource;
  virtual HResult GetSourceAttributes(IMFAttributes** attributes) = 0;
  // Takes the stream's identifier, as given by GetStreamIdentifier, which need not equal its index
  // in the presentation descriptor.
  virtual HResult GetStreamAttributes(uint32_t streamId, IMFAttributes** attributes) = 0;
  virtual HResult SetD3DManager(IUnknown* manager) = 0;
};

struct IMFMediaStream : IMFMediaEventGenerator {
  static constexpr Guid kIid = com::MakeGuid("D182108F-4EC6-443F-AA42-A71106EC825F");
  using Base = IMFMediaEventGenerator;
  virtual HResult GetMediaSource(IMFMediaSource** source) = 0;
  virtual HResult GetStreamDescriptor(IMFStreamDescriptor** descriptor) = 0;
  // Queues one MEMediaSample on the stream, carrying the token (when given) as MFSampleExtension_Token.
  virtual HResult RequestSample(IUnknown* token) = 0;
};

enum MF_STREAM_STATE : uint32_t {
  MF_STREAM_STATE_STOPPED = 0,
  MF_STREAM_STATE_PAUSED = 1,
  MF_STREAM_STATE_RUNNING = 2,
};

struct IMFMediaStream2 : IMFMediaStream {
  static constexpr Guid kIid = com::MakeGuid("C5BC37D6-75C7-46A1-A132-81B5F723C20F");
  using Base = IMFMediaStream;
  // Acts on this one stream, whereas Start, Stop and Pause on the source address the whole
  // presentation.
  virtual HResult SetStreamState(MF_STREAM_STATE state) = 0;
  virtual HResult GetStreamState(MF_STREAM_STATE* state) = 0;
};

struct IMFGetService : IUnknown {
  static constexpr Guid kIid = com::MakeGuid("FA993888-4383-415A-A930-DD472A8CF6F7");
  using Base = IUnknown;
  // service says which service is meant and iid which interface of it to return, so one service
  // can offer several interfaces.
  virtual HResult GetService(const Guid& service, const Guid& iid, void** object) = 0;
};

// Kernel-streaming controls: a property, method or event is a set, an id and flags (24 bytes).
struct KSIDENTIFIER {
  Guid Set;
  uint32_t Id = 0;
  uint32_t Flags = 0;
};
// 16 bytes of Guid plus two 4-byte fields, with no padding. The structure is passed as raw memory
// with a byte length, so its layout must not change. The three names below are aliases of one
// type, so the compiler cannot tell a property from a method or an event.
static_assert(sizeof(KSIDENTIFIER) == 24);
using KSPROPERTY = KSIDENTIFIER;
using KSMETHOD = KSIDENTIFIER;
using KSEVENT = KSIDENTIFIER;
// Separate bits for the Flags field, telling whether KsProperty reads or writes the value.
inline constexpr uint32_t KSPROPERTY_TYPE_GET = 0x1;
inline constexpr uint32_t KSPROPERTY_TYPE_SET = 0x2;

struct IKsControl : IUnknown {
  static constexpr Guid kIid = com::MakeGuid("28F54685-06FD-11D2-B27A-00A0C9223196");
  using Base = IUnknown;
  // propertyLength is passed because a control may use a longer structure that begins with
  // KSPROPERTY. data and dataLength describe a separate block for the value, and bytesReturned
  // receives the number of bytes.
  virtual HResult KsProperty(const KSPROPERTY* property, uint32_t propertyLength, void* data, uint32_t dataLength,
                             uint32_t* bytesReturned) = 0;
  virtual HResult KsMethod(const KSMETHOD* method, uint32_t methodLength, void* data, uint32_t dataLength,
                           uint32_t* bytesReturned) = 0;
  virtual HResult KsEvent(const KSEVENT* event, uint32_t eventLength, void* data, uint32_t dataLength,
                          uint32_t* bytesReturned) = 0;
};

enum MFSampleAllocatorUsage : uint32_t {
  MFSampleAllocatorUsage_UsesProvidedAllocator = 0,
  MFSampleAllocatorUsage_UsesCustomAllocator = 1,
  MFSampleAllocatorUsage_DoesNotAllocate = 2,
};

struct IMFSampleAllocatorControl : IUnknown {
  static constexpr Guid kIid = com::MakeGuid("DA62B958-3A38-4A97-BD27-149C640C0771");
  using Base = IUnknown;
  // The allocator arrives as IUnknown, so the receiver has to query it for the allocator interface
  // it needs.
  virtual HResult SetDefaultAllocator(uint32_t outputStreamId, IUnknown* allocator) = 0;
  virtual HResult GetAllocatorUsage(uint32_t outputStreamId, uint32_t* inputStreamId, MFSampleAllocatorUsage* usage) = 0;
};

}  // namespace platform::mf
