#pragma once
// Media types: attribute stores that describe a format (MF_MT_* keys, core/keys.h).
#include "platform/mf/core/attributes.h"
#include "platform/mf/core/keys.h"

namespace platform::mf {

inline constexpr uint32_t MF_MEDIATYPE_EQUAL_MAJOR_TYPES = 0x1;
inline constexpr uint32_t MF_MEDIATYPE_EQUAL_FORMAT_TYPES = 0x2;
inline constexpr uint32_t MF_MEDIATYPE_EQUAL_FORMAT_DATA = 0x4;
inline constexpr uint32_t MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA = 0x8;

struct IMFMediaType : IMFAttributes {
  static constexpr Guid kIid = com::MakeGuid("44AE0FA8-EA31-4109-8D2E-4CAE4997C555");
  using Base = IMFAttributes;
  virtual HResult GetMajorType(Guid* major) = 0;
  virtual HResult IsCompressedFormat(bool* compressed) = 0;
  // S_OK when both types hold the same items with equal values; otherwise S_FALSE with the
  // flags of what still matches (major type, subtype, all items).
  virtual HResult IsEqual(IMFMediaType* other, uint32_t* flags) = 0;
};

HResult MFCreateMediaType(IMFMediaType** type);

}  // namespace platform::mf
