#include "host/links/link_counters.h"

namespace host {

std::atomic<uint64_t> BytesSentCounter{0};
std::atomic<uint64_t> BytesReceivedCounter{0};

}  // namespace host
