/*
 * Answers questions about a format from the stored attributes at each call, keeping no state
 * besides them. GetMajorType and IsCompressedFormat read single keys, while IsEqual compares two
 * stores.
 */
#include "platform/mf/core/media_type.h"

namespace platform::mf {

namespace {

class MediaType final : public AttributesObject<IMFMediaType> {
 public:
  HResult GetMajorType(Guid* major) override {
    if (!major) return E_POINTER;
    HResult hr = attributes_.GetGUID(MF_MT_MAJOR_TYPE, major);
    // Only a missing key is translated; other errors from GetGUID pass through.
    return hr == MF_E_ATTRIBUTENOTFOUND ? MF_E_INVALIDMEDIATYPE : hr;
  }
  HResult IsCompressedFormat(bool* compressed) override {
    if (!compressed) return E_POINTER;
    uint32_t independent = 0;
    uint32_t flag = 0;
    // An explicit MF_MT_COMPRESSED decides, even when it is 0. A type with neither key counts as
    // compressed.
    if (Succeeded(attributes_.GetUINT32(MF_MT_COMPRESSED, &flag))) {
      *compressed = flag != 0;
    } else {
      *compressed = !(Succeeded(attributes_.GetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, &independent)) && independent);
    }
    return S_OK;
  }
  HResult IsEqual(IMFMediaType* other, uint32_t* flags) override {
    if (!other || !flags) return E_POINTER;
    *flags = 0;
    auto same = [&](const Guid& key) {
      PropVariant a, b;
      const bool ha = Succeeded(attributes_.GetItem(key, &a));
      const bool hb = Succeeded(other->GetItem(key, &b));
      // A key absent on either side is no match, even when both lack it.
      return ha && hb && a == b;
    };
    if (same(MF_MT_MAJOR_TYPE)) *flags |= MF_MEDIATYPE_EQUAL_MAJOR_TYPES;
    if (same(MF_MT_SUBTYPE)) *flags |= MF_MEDIATYPE_EQUAL_FORMAT_TYPES;
    bool all = false;
    HResult hr = Compare(other, MF_ATTRIBUTES_MATCH_ALL_ITEMS, &all);
    if (Failed(hr)) return hr;
    if (all) *flags |= MF_MEDIATYPE_EQUAL_FORMAT_DATA | MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA;
    // 0xF is all four flags. Types that share major type and subtype but differ in frame size give
    // 0x3 and S_FALSE.
    return *flags == 0xF ? S_OK : S_FALSE;
  }
};

}  // namespace

HResult MFCreateMediaType(IMFMediaType** type) {
  if (!type) return E_POINTER;
  *type = new (std::nothrow) MediaType;
  return *type ? S_OK : E_OUTOFMEMORY;
}

}  // namespace platform::mf
