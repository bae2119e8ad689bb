#pragma once
// The device's sound on the control link: it asks for the PC's audio ("START_AUDIO_STREAM") and
// offers its microphone ("START_MIC_STREAM"); on the host's start of either it plays the cast
// (AudioReceiver) or sends its microphone (MicSender) on the route given, and stops them on the
// host's stops. It reports what a device reports: its media volume ("AUDIO_VOLUME:pct=") once the
// PC's audio plays, its microphone processing ("MIC_DSP_STATE:") in answer to "MIC_DSP:" and when
// its microphone starts, and keeps every audio command the host sends (volume, microphone gain,
// processing, refusals). Bad input on demand: faults of the microphone stream, broken reports.
//
// Lifetime: attach to a DeviceEmulator (and a MuxPeer, for the mux route) before it connects;
// the peer must be destroyed before both (its destructor detaches and stops the streams).
// Commands arrive on the emulator's reader thread and, on the mux, the cast on the mux's reader;
// every accessor is thread-safe and returns a copy.
#include "tests/emulator/device_emulator.h"
#include "tests/emulator/media/audio/audio_receiver.h"
#include "tests/emulator/media/audio/mic_sender.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace emu::media {

struct AudioPeerOptions {
  mux::MuxPeer* mux = nullptr;  // the cast on mux channel 4 and the microphone on 5, instead of TCP
  int volumePct = 70;           // the device's media volume
  bool reportVolume = true;     // "AUDIO_VOLUME:pct=" when the PC's audio starts
  bool answerDsp = true;        // "MIC_DSP_STATE:" in answer to "MIC_DSP:" and at each mic start
  std::string dspReport;        // replaces the report the device makes of what the host asked
  TestSignal mic;               // what the microphone hears
  int receiveBuffer = 0;        // > 0: the cast's TCP connection gets a small receive buffer
  double keepSeconds = 120;     // PCM of the cast kept at most
};

class AudioPeer {
 public:
  AudioPeer(DeviceEmulator& device, AudioPeerOptions options = {});
  ~AudioPeer();
  AudioPeer(const AudioPeer&) = delete;
  AudioPeer& operator=(const AudioPeer&) = delete;

  // ---- the device's requests and reports
  void RequestAudio();               // "START_AUDIO_STREAM"
  void StopAudio();                  // the player stops, "STOP_AUDIO_STREAM"
  void OfferMic();                   // "START_MIC_STREAM"
  void StopMic();                    // the microphone stops, "STOP_MIC_STREAM"
  void ReportVolume(int percent);    // the device's volume changed: "AUDIO_VOLUME:pct=" + percent
  void ReportMicGain(double db);     // "MIC_GAIN:db=" + db
  // Reports no device should send: gains and volumes that are no numbers or out of range, and
  // processing reports without pairs, with empty keys, control characters or 4 KiB of text.
  static std::vector<std::string> BrokenReports();
  void SendBrokenReports();

  // ---- the streams
  // While false the player is stuck: it reads nothing of the cast (TCP), so the host's sends block,
  // and a host's stop does not end its connection. Applies to later starts too.
  void SetReading(bool reading);
  // While false the microphone is stuck: it sends nothing and keeps its connection (a host's stop
  // included) until the host ends it. Applies to later starts too.
  void SetMicSending(bool sending);
  void SetMicSignal(TestSignal signal);
  void InjectMic(MicFault fault);

  // ---- what the host asked and told
  bool audioPlaying() const;  // between the host's "START_AUDIO_STREAM" and its stop
  bool micSending() const;    // between the host's "START_MIC_STREAM" and its stop
  int audioStarts() const;
  int audioStops() const;
  int micStarts() const;
  int micStops() const;
  int volume() const;                          // the device's media volume now
  std::vector<std::string> rejects() const;    // texts after "STREAM_REJECT:"
  std::vector<std::string> waits() const;      // texts after "STREAM_WAIT:"
  std::vector<std::string> dspCommands() const;  // texts after "MIC_DSP:"
  std::vector<std::string> micGains() const;   // texts after "SET_MIC_GAIN:db="
  std::vector<std::string> volumes() const;    // texts after "SET_AUDIO_VOLUME:pct="
  std::vector<std::string> reports() const;    // every report the device sent, in order
  uint16_t audioPort() const;  // from "CHANNEL_PORTS:" (8185 by default)
  uint16_t micPort() const;    // from "CHANNEL_PORTS:" (8186 by default)

  // The player's and the microphone's figures; none before their first start.
  std::optional<AudioReceiver::Stats> audioStats() const;
  std::optional<MicSender::Stats> micStats() const;
  std::vector<AudioReceiver::Segment> audioSegments() const;
  std::optional<AudioFormat> audioFormat() const;
  ToneStats AnalyzeAudio(int channel = 0, double lastSeconds = 1.0) const;
  double AudioSeconds() const;
  bool SaveWav(const std::string& path) const;

  // The "MIC_DSP_STATE:" text a device answers to "MIC_DSP:" + request.
  static std::string DspReportFor(const std::string& request);

 private:
  void OnCommand(const std::string& text);
  void OnMuxPayload(const Bytes& frame);
  bool EnsureReceiver();  // under mu_
  void Report(const std::string& text);

  DeviceEmulator& device_;
  int observer_ = 0;
  mutable std::mutex mu_;
  AudioPeerOptions options_;
  std::unique_ptr<AudioReceiver> receiver_;
  std::unique_ptr<MicSender> sender_;
  bool playing_ = false, micOn_ = false;
  bool reading_ = true, micSendingWanted_ = true;
  int audioStarts_ = 0, audioStops_ = 0, micStarts_ = 0, micStops_ = 0;
  std::string lastDsp_ = "ns=0,aec=0";
  std::vector<std::string> rejects_, waits_, dsp_, gains_, volumes_, reports_;
  uint16_t audioPort_ = kDefaultAudioPort;
  uint16_t micPort_ = kDefaultMicPort;
};

}  // namespace emu::media
