#include "tests/emulator/emu_auth2.h"

namespace emu {

// The device app's own copy of the key-schedule labels, as the protocol document lists them.
std::string labelOf(Purpose p) {
  switch (p) {
    case Purpose::controlHostToTablet: return "control host->tablet";
    case Purpose::controlTabletToHost: return "control tablet->host";
    case Purpose::screen: return "media screen";
    case Purpose::cursor: return "media cursor";
    case Purpose::camera: return "media camera";
    case Purpose::audio: return "media audio";
    case Purpose::mic: return "media mic";
    case Purpose::finishedHost: return "finished H";
    case Purpose::finishedTablet: return "finished T";
  }
  return {};
}

}  // namespace emu
