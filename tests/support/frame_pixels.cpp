/*
 * Compares one pixel of a mapped BGRA texture with an expected colour and reports the values found
 * when they differ.
 */
#include "tests/support/frame_pixels.h"

#include <cstdlib>

namespace testing_support {

::testing::AssertionResult PixelIs(const std::shared_ptr<platform::gpu::Texture2D>& frame, int x, int y,
                                   uint32_t rgb) {
  const platform::gpu::MappedSubresource px = platform::gpu::RawAccess(frame.get());
  // Rows lie rowPitch bytes apart, which can be more than width * 4. The caller keeps x and y
  // inside the texture.
  const uint8_t* p = px.data + size_t(y) * px.rowPitch + size_t(x) * 4;
  // In memory order: 0x112233 gives {0x33, 0x22, 0x11}.
  const int want[3] = {int(rgb & 0xFF), int(rgb >> 8 & 0xFF), int(rgb >> 16 & 0xFF)};
  for (int i = 0; i < 3; ++i)
    if (std::abs(p[i] - want[i]) > 3)
      return ::testing::AssertionFailure() << "at " << x << "," << y << ": B G R " << int(p[0]) << " " << int(p[1])
                                           << " " << int(p[2]) << ", want 0x" << std::hex << rgb;
  return p[3] == 255 ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "alpha " << int(p[3]);
}

}  // namespace testing_support
