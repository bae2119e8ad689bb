#pragma once
// The cast supervisor runs one cast session after another while casting is wanted; a session
// captures, converts, encodes and sends frame after frame on the supervisor's thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "host/cast/cast_settings.h"
#include "host/cast/encode/video_encoder.h"

namespace host {

// What a session builds besides its settings; the defaults are the real ones.
struct CastDeps {
  // Opens the encoder of a session (ChooseEncoderBackends by default).
  std::function<std::unique_ptr<IVideoEncoder>(int width, int height, int fps, int kbps, VideoCodec codec,
                                               std::shared_ptr<platform::gpu::Device> device,
                                               platform::gpu::DeviceContext* context, bool tenBit,
                                               std::shared_ptr<platform::gpu::Texture2D> p010)>
      openEncoder;
  // Microseconds of the clock the access-loss window is kept on (the steady clock by default).
  std::function<int64_t()> lossClockUs;
};

// Thread body: sessions while settings.running, 500 ms apart. Every wait of a session's set-up
// and the pause between sessions end as soon as settings.RequestStop is called.
void CastSupervisor(CastSettings& settings);
void CastSupervisor(CastSettings& settings, const CastDeps& deps);
// One cast session; returns when it ends.
void CastLoop(CastSettings& settings);
void CastLoop(CastSettings& settings, const CastDeps& deps);
// True as soon as the virtual monitor is attached; polls every 50 ms for at most ms. False also
// when a pause between polls answers false (casting stopped).
bool WaitForVirtualMonitor(int ms, const std::function<bool(std::chrono::milliseconds)>& pause);

// The encode size of a w x h frame for a panel of panelW x panelH (0: no panel): the frame
// shrunk to fit the panel in either orientation, even sides of at least 16, never enlarged.
struct EncodeSize {
  int width = 0;
  int height = 0;
  bool scaled = false;
};
EncodeSize ComputeEncodeSize(int w, int h, int panelW, int panelH);

// The session's bit rate: from the quality percentage when pct > 0 (2000..120000), else kbps.
int ComputeSessionKbps(int encW, int encH, int fps, int pct, VideoCodec codec, int kbps);

// The packet type byte of an encoded frame.
uint8_t VideoPacketFlags(bool clientRotates, bool settling, bool repeat, int rotation);

}  // namespace host
