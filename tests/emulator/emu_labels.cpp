#include "app/core/transport/auth2_labels.h"
#include "tests/emulator/emu_auth2.h"

namespace emu {

std::string labelOf(Purpose p) {
  switch (p) {
    case Purpose::controlHostToTablet: return app::kAuth2LabelControlHostToTablet;
    case Purpose::controlTabletToHost: return app::kAuth2LabelControlTabletToHost;
    case Purpose::screen: return app::kAuth2LabelScreen;
    case Purpose::cursor: return app::kAuth2LabelCursor;
    case Purpose::camera: return app::kAuth2LabelCamera;
    case Purpose::audio: return app::kAuth2LabelAudio;
    case Purpose::mic: return app::kAuth2LabelMic;
    case Purpose::finishedHost: return app::kAuth2LabelFinishedHost;
    case Purpose::finishedTablet: return app::kAuth2LabelFinishedTablet;
  }
  return {};
}

}  // namespace emu
