#pragma once
// What a device can do with a format (ID3D11Device::CheckFormatSupport). Every
// adapter supports the stand-in's formats for their usual bindings; a test can
// take support away per adapter to play a GPU that lacks it (process-local).
#include <cstdint>

#include "platform/base/win_error.h"
#include "platform/gpu/device.h"

namespace platform::gpu {

inline constexpr uint32_t kFormatSupportTexture2D = 0x20;
inline constexpr uint32_t kFormatSupportShaderSample = 0x200;
inline constexpr uint32_t kFormatSupportRenderTarget = 0x4000;

// E_INVALIDARG (support 0) for a format the stand-in does not know.
HResult CheckFormatSupport(Device* device, Format format, uint32_t* support);

// Clears these support bits of format on the adapter with this LUID; none for it
// cleared restores full support.
void RestrictFormatSupport(uint64_t luid, Format format, uint32_t removedBits);
void ResetFormatSupport();

}  // namespace platform::gpu
