#include "platform/audio/engine.h"

namespace platform::audio::detail {

// The PulseAudio back-end is not built yet: the stand-in serves every process.
Engine* PulseEngine() { return nullptr; }
void ResetPulseEngine() {}

}  // namespace platform::audio::detail
