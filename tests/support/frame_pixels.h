#pragma once
// Checks of a frame's pixels (BGRA textures of the desktop's duplication).
#include <cstdint>
#include <memory>

#include <gtest/gtest.h>

#include "platform/gpu/device.h"

namespace testing_support {

// The pixel at (x, y) of a BGRA texture is rgb (0xRRGGBB), each channel within 3, alpha 255.
::testing::AssertionResult PixelIs(const std::shared_ptr<platform::gpu::Texture2D>& frame, int x, int y,
                                   uint32_t rgb);

}  // namespace testing_support
