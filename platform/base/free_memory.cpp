#include "platform/base/free_memory.h"

#include <malloc.h>

namespace platform {

void ReturnFreeMemory() { ::malloc_trim(0); }

void MapLargeBlocksApart() {
  // A fixed bound also fixes the bound above which an arena's free top goes back to the system.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

}  // namespace platform
