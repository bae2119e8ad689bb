#include "tests/emulator/emu_auth2.h"

namespace emu {

// Provisional until the shared label header exists.
std::string labelOf(Purpose p) {
  switch (p) {
    case Purpose::controlHostToTablet: return "ctl h2t";
    case Purpose::controlTabletToHost: return "ctl t2h";
    case Purpose::screen: return "screen";
    case Purpose::cursor: return "cursor";
    case Purpose::camera: return "camera";
    case Purpose::audio: return "audio";
    case Purpose::mic: return "mic";
    case Purpose::finishedHost: return "fin H";
    case Purpose::finishedTablet: return "fin T";
  }
  return {};
}

}  // namespace emu
