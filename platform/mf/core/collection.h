#pragma once
// An ordered, thread-safe list of objects.
#include <cstdint>

#include "platform/mf/core/variant.h"
#include "platform/mf/errors.h"

namespace platform::mf {

struct IMFCollection : IUnknown {
  static constexpr Guid kIid = com::MakeGuid("5BC8A76B-869A-46A3-9B03-FA218A66AEBE");
  using Base = IUnknown;
  virtual HResult GetElementCount(uint32_t* count) = 0;
  // E_INVALIDARG for an index past the end. An element may be null.
  virtual HResult GetElement(uint32_t index, IUnknown** element) = 0;
  virtual HResult AddElement(IUnknown* element) = 0;
  virtual HResult RemoveElement(uint32_t index, IUnknown** element) = 0;
  virtual HResult InsertElementAt(uint32_t index, IUnknown* element) = 0;
  virtual HResult RemoveAllElements() = 0;
};

HResult MFCreateCollection(IMFCollection** collection);

}  // namespace platform::mf
