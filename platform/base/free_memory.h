#pragma once
// Gives the memory the allocator holds free back to the system, so a stream that has ended
// leaves the process's resident size where it was before the stream.

namespace platform {

// Call where a burst of allocations has just been freed (a cast session that ended), off the
// window's thread: it walks the allocator's arenas.
void ReturnFreeMemory();

}  // namespace platform
