#pragma once
// Reaches into the sealer of a FrameSealer or a ControlCodec, for tests of the counter's end.
#include "app/link/codec/control_codec.h"
#include "app/link/codec/secure_frame.h"

namespace app {

struct FrameSealerTestAccess {
  static void setCounter(FrameSealer& sealer, quint64 counter) { sealer.counter_ = counter; }
};

struct ControlCodecTestAccess {
  static FrameSealer* sealer(ControlCodec& codec) { return codec.sealer_.get(); }
};

}  // namespace app
