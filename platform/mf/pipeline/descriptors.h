#pragma once
// Stream descriptors with their media-type handlers, and presentation descriptors.
#include <cstdint>

#include "platform/mf/core/media_type.h"

namespace platform::mf {

struct IMFMediaTypeHandler : IUnknown {
  static constexpr Guid kIid = com::MakeGuid("E93DCF6C-4B07-4E1E-8123-AA16ED6EADF5");
  using Base = IUnknown;
  // S_OK when one of the offered types equals the given one item by item, else MF_E_INVALIDMEDIATYPE.
  virtual HResult IsMediaTypeSupported(IMFMediaType* type, IMFMediaType** closest) = 0;
  virtual HResult GetMediaTypeCount(uint32_t* count) = 0;
  // MF_E_NO_MORE_TYPES past the end.
  virtual HResult GetMediaTypeByIndex(uint32_t index, IMFMediaType** type) = 0;
  virtual HResult SetCurrentMediaType(IMFMediaType* type) = 0;
  // MF_E_NOT_INITIALIZED before a type was made current.
  virtual HResult GetCurrentMediaType(IMFMediaType** type) = 0;
  virtual HResult GetMajorType(Guid* major) = 0;
};

inline constexpr HResult MF_E_NO_MORE_TYPES = static_cast<HResult>(0xC00D36B9u);

struct IMFStreamDescriptor : IMFAttributes {
  static constexpr Guid kIid = com::MakeGuid("56C03D9C-9DBB-45F5-AB4B-D80F47C05938");
  using Base = IMFAttributes;
  virtual HResult GetStreamIdentifier(uint32_t* id) = 0;
  virtual HResult GetMediaTypeHandler(IMFMediaTypeHandler** handler) = 0;
};

// A stream descriptor offering the given types, none current.
HResult MFCreateStreamDescriptor(uint32_t streamId, uint32_t typeCount, IMFMediaType* const* types,
                                 IMFStreamDescriptor** descriptor);

struct IMFPresentationDescriptor : IMFAttributes {
  static constexpr Guid kIid = com::MakeGuid("03CB2711-24D7-4DB6-A17F-F3A7A479A536");
  using Base = IMFAttributes;
  virtual HResult GetStreamDescriptorCount(uint32_t* count) = 0;
  // E_INVALIDARG past the end.
  virtual HResult GetStreamDescriptorByIndex(uint32_t index, bool* selected, IMFStreamDescriptor** descriptor) = 0;
  virtual HResult SelectStream(uint32_t index) = 0;
  virtual HResult DeselectStream(uint32_t index) = 0;
  // A copy of the attributes and selection, sharing the stream descriptors.
  virtual HResult Clone(IMFPresentationDescriptor** copy) = 0;
};

// Every stream starts deselected.
HResult MFCreatePresentationDescriptor(uint32_t count, IMFStreamDescriptor* const* descriptors,
                                       IMFPresentationDescriptor** presentation);

}  // namespace platform::mf
