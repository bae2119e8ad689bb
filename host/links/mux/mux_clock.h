#pragma once
// The tick count the mux measures its liveness times with (milliseconds, steady).
#include <cstdint>

namespace host {

class MuxClock {
 public:
  virtual ~MuxClock() = default;
  virtual int64_t NowMs() const = 0;
};

// The system's steady clock.
const MuxClock& SteadyMuxClock();

}  // namespace host
