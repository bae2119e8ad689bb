#pragma once
// The sound from end to end: QEL in-process with the real audio caster and microphone receiver
// (and the reverse-dial link for the mux route), the virtual audio driver in the driver host, the
// controller on the engine's channels, and device emulators that play the PC's sound and give
// their microphone. Programs play into and record the system's endpoints as any application would.
#include "host/links/rev_dial/reverse_dial_plugin.h"
#include "host/media/audio/cast/audio_caster_plugin.h"
#include "host/media/audio/cast/one_shot_timer.h"
#include "host/media/audio/driver/audio_driver_client.h"
#include "host/media/audio/driver/render_endpoints.h"
#include "host/media/mic/mic_receiver_plugin.h"
#include "tests/cast_e2e/qel_e2e_fixture.h"
#include "tests/emulator/media/audio/audio_peer.h"
#include "tests/emulator/mux/mux_peer.h"
#include "tests/support/audio_apps.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace audio_e2e {

using emu::media::AudioPeer;
using emu::media::AudioPeerOptions;
using emu::media::TestSignal;
using e2e_test::qs;

// The timers of the platform thread that the audio caster is given: they fire (on the test's
// thread) only when the test moves them on.
class ManualTimers : public host::OneShotTimer {
 public:
  uintptr_t Set(uint32_t ms, Proc proc) override;
  void Kill(uintptr_t id) override;
  void Advance(int64_t ms);
  int pending() const { return static_cast<int>(timers_.size()); }
  void Reset();

 private:
  struct Entry {
    int64_t due;
    Proc proc;
  };
  int64_t now_ = 0;
  uintptr_t next_ = 1;
  std::map<uintptr_t, Entry> timers_;
};
ManualTimers& CasterTimers();
// Registers the audio caster as the program does, on CasterTimers().
void RegisterCaster(engine::PluginRegistrar* registrar);

// A tablet with its sound (destroyed first).
struct Tablet {
  explicit Tablet(emu::DeviceOptions d, AudioPeerOptions o = {})
      : dev(std::move(d)), audio(std::make_unique<AudioPeer>(dev, std::move(o))) {}
  ~Tablet() { audio.reset(); }
  std::string id() const { return dev.id(); }
  emu::DeviceEmulator dev;
  std::unique_ptr<AudioPeer> audio;
};

// A new tablet that pairs with the code.
emu::DeviceOptions PairingTablet(const std::string& code = "482913");

// The friendly name's endpoint among the active outputs (or inputs); empty when none.
std::string RenderEndpointNamed(const std::string& name);
std::string CaptureEndpointNamed(const std::string& name);

class AudioE2E : public e2e_test::QelE2E {
 protected:
  void SetUp() override;
  void TearDown() override;
  // False: the virtual audio driver is not installed.
  virtual bool WithDriver() const { return true; }

  app::DashboardController& c() { return *fixture_->c; }

  // The tablet connects over TCP and pairs with the code the PC user types.
  void pairOverTcp(Tablet& t, const std::string& code = "482913");
  // The trusted tablet is dialled over the mux (its cast on channel 4, its microphone on 5).
  void connectOverMux(Tablet& t, emu::mux::MuxPeer& peer);
  // Until the host has handled every command the device sent so far.
  void settle(emu::DeviceEmulator& dev);

  // The tablet asks for the PC's audio and plays it once the host has started the cast.
  void playPcAudio(Tablet& t);
  // The tablet offers its microphone and sends once the host receives it.
  void giveMic(Tablet& t);

  // The tone the tablet plays, over the last `seconds` of what came once at least `seconds`
  // more have arrived after `from` (seconds of the current format).
  emu::media::ToneStats toneAfter(Tablet& t, double from, double seconds = 1.0);
  // The RMS level the caster's meter reads, the median of the controller's next `n` readings
  // (its 33 ms poll).
  double speakerMeterMedian(int n = 15);

  // `seconds` of an endpoint as a program records it.
  audio_apps::Recording record(const std::string& endpointId, audio_apps::StreamKind kind, double seconds);

  int settles_ = 0;
};

// The 10 ms windows of channel 0 of a recording that reach the threshold: the medians of their
// peaks and of their RMS levels. A loaded machine may let a real-time stream run dry for a moment;
// the windows it leaves silent are not counted, and those it cuts keep their peak.
struct Windows {
  double peakDbfs = -120;
  double rmsDbfs = -120;
  size_t count = 0;
};
Windows LoudWindows(const audio_apps::Recording& r, double thresholdDbfs = -60);
// A tone in channel 0 of a recording: its frequency (the median over windows of its loud part)
// and its level (the median peak of the loud windows).
audio_apps::ToneReading LoudTone(const audio_apps::Recording& r, double hz, double thresholdDbfs = -50);

}  // namespace audio_e2e
