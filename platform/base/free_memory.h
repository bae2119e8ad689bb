#pragma once
// Gives the memory the allocator holds free back to the system, so a stream that has ended
// leaves the process's resident size where it was before the stream.

namespace platform {

// Call where a burst of allocations has just been freed (a cast session that ended), off the
// window's thread: it walks the allocator's arenas.
void ReturnFreeMemory();

// From here on, a block of a megabyte or more (a frame, a texture) is mapped on its own and
// unmapped when freed. Otherwise the allocator raises that bound past the largest block freed so
// far, and each thread's arena then keeps a freed frame or two for good: a process whose
// threads come and go (one set per monitor, per stream) grows with every set. Call once, at the
// start of the process.
void MapLargeBlocksApart();

}  // namespace platform
