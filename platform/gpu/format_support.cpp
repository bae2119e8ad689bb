/*
 * Answers which uses a format has on a device's adapter: a fixed set per format, minus the bits
 * taken away for that LUID and format. The table of removed bits is shared by the whole process
 * and guarded by one mutex.
 */
#include "platform/gpu/format_support.h"

#include <map>
#include <mutex>
#include <utility>

namespace platform::gpu {
namespace {

std::mutex mu;
std::map<std::pair<uint64_t, uint32_t>, uint32_t>& Removed() {
  static std::map<std::pair<uint64_t, uint32_t>, uint32_t> m;
  return m;
}

uint32_t FullSupport(Format f) {
  switch (f) {
    case FORMAT_NV12:
    case FORMAT_P010:
    case FORMAT_B8G8R8A8_TYPELESS:
      return kFormatSupportTexture2D | kFormatSupportRenderTarget;
    case FORMAT_R16G16B16A16_FLOAT:
    case FORMAT_R16G16_UNORM:
    case FORMAT_R8G8_UNORM:
    case FORMAT_R16_UNORM:
    case FORMAT_R8_UNORM:
    case FORMAT_B8G8R8A8_UNORM:
    case FORMAT_B8G8R8A8_UNORM_SRGB:
      return kFormatSupportTexture2D | kFormatSupportShaderSample | kFormatSupportRenderTarget;
    default:
      return 0;
  }
}

}  // namespace

// support must not be null, as it is zeroed before any check. Removing 0x200 from 0x4220 leaves
// 0x4020.
HResult CheckFormatSupport(Device* device, Format format, uint32_t* support) {
  *support = 0;
  uint32_t full = FullSupport(format);
  if (!device || full == 0) return E_INVALIDARG;
  std::lock_guard lock(mu);
  auto it = Removed().find({device->AdapterLuid(), static_cast<uint32_t>(format)});
  *support = full & ~(it == Removed().end() ? 0u : it->second);
  return S_OK;
}

// Replaces the earlier bits rather than adding to them: 0x200, then 0x4000, leaves only 0x4000
// removed.
void RestrictFormatSupport(uint64_t luid, Format format, uint32_t removedBits) {
  std::lock_guard lock(mu);
  if (removedBits == 0)
    Removed().erase({luid, static_cast<uint32_t>(format)});
  else
    Removed()[{luid, static_cast<uint32_t>(format)}] = removedBits;
}

void ResetFormatSupport() {
  std::lock_guard lock(mu);
  Removed().clear();
}

}  // namespace platform::gpu
