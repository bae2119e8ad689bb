#pragma once
// Process-wide byte counts of link traffic, cumulative since the program started. The mux
// transports and the stream servers add to them; the screen caster reads them without resetting.
#include <atomic>
#include <cstdint>

namespace host {

extern std::atomic<uint64_t> BytesSentCounter;
extern std::atomic<uint64_t> BytesReceivedCounter;

}  // namespace host
