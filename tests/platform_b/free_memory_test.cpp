// Large blocks (frames, textures) mapped apart: one freed does not make the allocator keep the next
// of its size in a thread's arena, where it would stay resident once freed.
#include "platform/base/free_memory.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// The bytes the allocator has mapped apart while a block of size, touched, is held on a thread
// of its own; after it is freed, how many of them stayed mapped.
struct Mapped {
  size_t held, kept;
};

Mapped TakeOnAThread(size_t size) {
  Mapped m{};
  std::thread([&] {
    const size_t before = ::mallinfo2().hblkhd;
    auto* volatile p = static_cast<unsigned char*>(std::malloc(size));
    ASSERT_NE(p, nullptr);
    std::memset(p, 1, size);
    m.held = ::mallinfo2().hblkhd - before;
    std::free(p);
    m.kept = ::mallinfo2().hblkhd - before;
  }).join();
  return m;
}

TEST(FreeMemoryTest, AFrameSizedBlockIsMappedApartEvenAfterOneOfItsSizeWasFreed) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer has an allocator of its own";
#endif
  platform::MapLargeBlocksApart();
  // A megabyte, a 1280 x 800 and a 1920 x 1080 picture, each taken twice (the first freed raised
  // the allocator's bound past its size before).
  for (const size_t size : {size_t{1} << 20, size_t{1280} * 800 * 4, size_t{1920} * 1080 * 4}) {
    SCOPED_TRACE(size);
    for (int time = 0; time < 2; ++time) {
      const Mapped m = TakeOnAThread(size);
      EXPECT_GE(m.held, size) << "taken from an arena the " << (time ? "second" : "first") << " time";
      EXPECT_EQ(m.kept, 0u);
    }
  }
  // Below the bound, blocks stay in the arenas.
  EXPECT_EQ(TakeOnAThread(size_t{1} << 19).held, 0u);
}

}  // namespace
