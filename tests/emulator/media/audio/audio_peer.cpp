/*
 * Turns the host's text commands into starting and stopping a player and a microphone sender, and
 * answers with the reports a device would send. Commands enter at OnCommand, which changes the
 * state under mu_ and creates the receiver or sender at the first start that finds session keys.
 * On the mux route, payloads reach the receiver through OnMuxPayload, which may create it before a
 * start command has come. Settings for reading, sending and the microphone's signal are stored as
 * well as forwarded, so streams made later get them too. Both stream objects outlive a stop, so
 * their figures stay readable.
 */
#include "tests/emulator/media/audio/audio_peer.h"

#include "tests/emulator/mux/mux_peer.h"

#include <cstdio>
#include <sstream>

namespace emu::media {
namespace {

// A text shorter than the prefix compares unequal and does not throw, because compare clamps the
// length to what is there.
bool StartsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// Takes a number only if stoi uses up the whole text: "80" gives 80, while "80%" gives nothing
// because stoi stops after two characters. Empty text, words and values beyond int make stoi
// throw, which also ends in nullopt.
std::optional<int> ParseInt(const std::string& s) {
  try {
    size_t used = 0;
    const int v = std::stoi(s, &used);
    if (used == s.size()) return v;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// "k=v,k=v" as a list of pairs (pieces without exactly one "=" are left out).
std::vector<std::pair<std::string, std::string>> Pairs(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::stringstream in(text);
  for (std::string piece; std::getline(in, piece, ',');) {
    const size_t eq = piece.find('=');
    // For "comm=1=2,aec,agc=" only "agc" with an empty value is kept. An empty key or value is
    // allowed, so callers must check what they use.
    if (eq == std::string::npos || piece.find('=', eq + 1) != std::string::npos) continue;
    out.emplace_back(piece.substr(0, eq), piece.substr(eq + 1));
  }
  return out;
}

}  // namespace

AudioPeer::AudioPeer(DeviceEmulator& device, AudioPeerOptions options)
    : device_(device), options_(std::move(options)) {
  // Registered in the body, when every member is initialised, because a command may arrive on the
  // reader thread right away.
  observer_ = device_.addCommandObserver([this](const std::string& text) { OnCommand(text); });
  if (options_.mux) options_.mux->setChannelHandler(kAudioChannel, [this](const Bytes& b) { OnMuxPayload(b); });
}

AudioPeer::~AudioPeer() {
  // Both sources are detached before the streams stop, so that new commands and payloads do not
  // reach a peer that is going away. Stopping the receiver under mu_ cannot deadlock: its thread
  // takes only the receiver's own mutex.
  device_.removeCommandObserver(observer_);
  if (options_.mux) options_.mux->setChannelHandler(kAudioChannel, nullptr);
  std::lock_guard lock(mu_);
  if (receiver_) receiver_->Stop();
  if (sender_) sender_->Stop();
}

void AudioPeer::Report(const std::string& text) {
  {
    std::lock_guard lock(mu_);
    // Recorded before it is sent, so a test that sees the host react already finds the text in
    // reports(). The send itself runs without mu_.
    reports_.push_back(text);
  }
  device_.sendCommand(text);
}

// This only asks. Playing begins when the host answers with its own start command in OnCommand.
void AudioPeer::RequestAudio() { device_.sendCommand("START_AUDIO_STREAM"); }

void AudioPeer::StopAudio() {
  {
    std::lock_guard lock(mu_);
    playing_ = false;
    // On the mux the receiver has no thread of its own, so there is nothing to stop. Unlike the
    // host's stop, this one also ends a player that is not reading.
    if (receiver_ && !options_.mux) receiver_->Stop();
  }
  device_.sendCommand("STOP_AUDIO_STREAM");
}

void AudioPeer::OfferMic() { device_.sendCommand("START_MIC_STREAM"); }

void AudioPeer::StopMic() {
  {
    std::lock_guard lock(mu_);
    micOn_ = false;
    if (sender_) sender_->Stop();
  }
  device_.sendCommand("STOP_MIC_STREAM");
}

void AudioPeer::ReportVolume(int percent) {
  {
    std::lock_guard lock(mu_);
    // Kept so that the next audio start reports the same volume. The value is not checked, so a
    // test can report one out of range.
    options_.volumePct = percent;
  }
  Report("AUDIO_VOLUME:pct=" + std::to_string(percent));
}

void AudioPeer::ReportMicGain(double db) {
  char text[32];
  // One decimal place, so -3 becomes "MIC_GAIN:db=-3.0". A huge value is cut at the buffer's size
  // instead of overrunning it.
  std::snprintf(text, sizeof text, "%.1f", db);
  Report(std::string("MIC_GAIN:db=") + text);
}

std::vector<std::string> AudioPeer::BrokenReports() {
  return {
      "MIC_GAIN:db=nan",
      "MIC_GAIN:db=inf",
      "MIC_GAIN:db=-inf",
      "MIC_GAIN:db=1e400",
      "MIC_GAIN:db=1000",
      "MIC_GAIN:db=",
      "MIC_GAIN:db=6dB",
      "AUDIO_VOLUME:pct=-5",
      "AUDIO_VOLUME:pct=500",
      "AUDIO_VOLUME:pct=99999999999999999999",
      "AUDIO_VOLUME:pct=",
      "AUDIO_VOLUME:pct=abc",
      "MIC_DSP_STATE:",
      "MIC_DSP_STATE:comm",
      "MIC_DSP_STATE:=,==,comm==1,=1",
      "MIC_DSP_STATE:comm=1=2,aec,agc=",
      "MIC_DSP_STATE:comm=0\nFAKE [mic] injected line\r\x1b[2J\xe2\x80\xae,aec=sw",
      "MIC_DSP_STATE:comm=0,aec=" + std::string(4096, 'x'),
  };
}

void AudioPeer::SendBrokenReports() {
  // These go through Report and so appear in reports(), but they leave the peer's own volume and
  // processing state alone.
  for (const std::string& r : BrokenReports()) Report(r);
}

void AudioPeer::SetReading(bool reading) {
  std::lock_guard lock(mu_);
  // Besides being handed to EnsureReceiver later, this flag decides whether a host's stop ends the
  // player.
  reading_ = reading;
  if (receiver_) receiver_->SetReading(reading);
}

void AudioPeer::SetMicSending(bool sending) {
  std::lock_guard lock(mu_);
  micSendingWanted_ = sending;
  if (sender_) sender_->SetSending(sending);
}

void AudioPeer::SetMicSignal(TestSignal signal) {
  std::lock_guard lock(mu_);
  options_.mic = signal;
  if (sender_) sender_->SetSignal(signal);
}

void AudioPeer::InjectMic(MicFault fault) {
  std::lock_guard lock(mu_);
  // A fault is not stored: before the first microphone start there is no sender and the call does
  // nothing.
  if (sender_) sender_->Inject(fault);
}

// Derives the answer from "aec" alone, the last one winning: "ns=1,aec=2" gives
// "comm=1,aec=sw,agc=disabled". A missing or different value counts as off.
std::string AudioPeer::DspReportFor(const std::string& request) {
  std::string aec = "0";
  for (const auto& [k, v] : Pairs(request))
    if (k == "aec") aec = v;
  if (aec == "1") return "comm=1,aec=hw,agc=disabled";
  if (aec == "2") return "comm=1,aec=sw,agc=disabled";
  return "comm=0,aec=off,agc=enabled";
}

// Creates the receiver once; the caller must hold mu_. Without session keys it returns false and
// the next call tries again. Key, port and limits are copied here, so a later "CHANNEL_PORTS:"
// does not move a receiver that exists.
bool AudioPeer::EnsureReceiver() {
  if (receiver_) return true;
  const auto keys = device_.keys();
  if (!keys) return false;
  AudioReceiver::Options o;
  o.audioKey = keys->key(Purpose::audio);
  o.tcpPort = audioPort_;
  o.receiveBuffer = options_.receiveBuffer;
  o.keepSeconds = options_.keepSeconds;
  receiver_ = std::make_unique<AudioReceiver>(o);
  // Set before any Start, so a player meant to be stuck does not read a first record.
  receiver_->SetReading(reading_);
  return true;
}

void AudioPeer::OnMuxPayload(const Bytes& frame) {
  std::lock_guard lock(mu_);
  if (EnsureReceiver()) receiver_->Feed(frame);
}

void AudioPeer::OnCommand(const std::string& text) {
  // Filled under the lock and sent after it, because Report locks mu_ itself and a std::mutex must
  // not be locked twice by one thread.
  std::optional<std::string> report;
  {
    std::lock_guard lock(mu_);
    if (text == "START_AUDIO_STREAM") {
      // Counted before the keys are looked up, so a start that cannot be served still shows in
      // audioStarts() while audioPlaying() stays as it was.
      ++audioStarts_;
      if (!EnsureReceiver()) return;
      if (!options_.mux) receiver_->Start();
      playing_ = true;
      if (options_.reportVolume) report = "AUDIO_VOLUME:pct=" + std::to_string(options_.volumePct);
    } else if (text == "STOP_AUDIO_STREAM") {
      ++audioStops_;
      playing_ = false;
      // A player that stopped reading is stuck: it does not leave the connection either.
      if (receiver_ && !options_.mux && reading_) receiver_->Stop();
    } else if (text == "START_MIC_STREAM") {
      ++micStarts_;
      if (!sender_) {
        const auto keys = device_.keys();
        if (!keys) return;
        sender_ = std::make_unique<MicSender>(keys->key(Purpose::mic), MicRoute{micPort_, options_.mux}, options_.mic);
      }
      // Applied before Start, so that a stuck microphone is already stuck when its stream begins.
      sender_->SetSending(micSendingWanted_);
      sender_->Start();
      micOn_ = true;
      // A fixed dspReport wins over the derived one. Before any "MIC_DSP:" the initial lastDsp_
      // applies, giving "comm=0,aec=off,agc=enabled".
      if (options_.answerDsp) report = "MIC_DSP_STATE:" + (options_.dspReport.empty() ? DspReportFor(lastDsp_) : options_.dspReport);
    } else if (text == "STOP_MIC_STREAM") {
      ++micStops_;
      micOn_ = false;
      // A microphone that stopped sending is stuck: it keeps its connection until the host ends it.
      if (sender_ && micSendingWanted_) sender_->Stop();
    } else if (StartsWith(text, "STREAM_REJECT:")) {
      // The number in each substr call of these branches is the length of the prefix just matched,
      // here 14, and must change with it.
      rejects_.push_back(text.substr(14));
    } else if (StartsWith(text, "STREAM_WAIT:")) {
      waits_.push_back(text.substr(12));
    } else if (StartsWith(text, "MIC_DSP:")) {
      lastDsp_ = text.substr(8);
      dsp_.push_back(lastDsp_);
      if (options_.answerDsp) report = "MIC_DSP_STATE:" + (options_.dspReport.empty() ? DspReportFor(lastDsp_) : options_.dspReport);
    } else if (StartsWith(text, "SET_MIC_GAIN:db=")) {
      gains_.push_back(text.substr(16));
    } else if (StartsWith(text, "SET_AUDIO_VOLUME:pct=")) {
      // The raw text is kept whatever it holds, but only a whole number from 0 to 100 changes the
      // volume: "150" is listed and volume() stays put.
      volumes_.push_back(text.substr(21));
      const auto pct = ParseInt(text.substr(21));
      if (pct && *pct >= 0 && *pct <= 100) options_.volumePct = *pct;
    } else if (StartsWith(text, "CHANNEL_PORTS:")) {
      for (const auto& [name, value] : Pairs(text.substr(14))) {
        const auto port = ParseInt(value);
        // A bad port skips just its own pair: "audio=9000,mic=0" sets the audio port and leaves
        // the microphone's as it was.
        if (!port || *port <= 0 || *port > 65535) continue;
        if (name == "audio") audioPort_ = static_cast<uint16_t>(*port);
        if (name == "mic") micPort_ = static_cast<uint16_t>(*port);
      }
    }
  }
  if (report) Report(*report);
}

bool AudioPeer::audioPlaying() const {
  std::lock_guard lock(mu_);
  return playing_;
}
bool AudioPeer::micSending() const {
  std::lock_guard lock(mu_);
  return micOn_;
}
int AudioPeer::audioStarts() const {
  std::lock_guard lock(mu_);
  return audioStarts_;
}
int AudioPeer::audioStops() const {
  std::lock_guard lock(mu_);
  return audioStops_;
}
int AudioPeer::micStarts() const {
  std::lock_guard lock(mu_);
  return micStarts_;
}
int AudioPeer::micStops() const {
  std::lock_guard lock(mu_);
  return micStops_;
}
// The latest of the initial option, ReportVolume and an accepted "SET_AUDIO_VOLUME:pct=".
int AudioPeer::volume() const {
  std::lock_guard lock(mu_);
  return options_.volumePct;
}
std::vector<std::string> AudioPeer::rejects() const {
  std::lock_guard lock(mu_);
  return rejects_;
}
std::vector<std::string> AudioPeer::waits() const {
  std::lock_guard lock(mu_);
  return waits_;
}
std::vector<std::string> AudioPeer::dspCommands() const {
  std::lock_guard lock(mu_);
  return dsp_;
}
std::vector<std::string> AudioPeer::micGains() const {
  std::lock_guard lock(mu_);
  return gains_;
}
std::vector<std::string> AudioPeer::volumes() const {
  std::lock_guard lock(mu_);
  return volumes_;
}
std::vector<std::string> AudioPeer::reports() const {
  std::lock_guard lock(mu_);
  return reports_;
}
uint16_t AudioPeer::audioPort() const {
  std::lock_guard lock(mu_);
  return audioPort_;
}
uint16_t AudioPeer::micPort() const {
  std::lock_guard lock(mu_);
  return micPort_;
}
// The receiver is kept across stops, so the figures add up over all starts.
std::optional<AudioReceiver::Stats> AudioPeer::audioStats() const {
  std::lock_guard lock(mu_);
  if (!receiver_) return std::nullopt;
  return receiver_->stats();
}
std::optional<MicSender::Stats> AudioPeer::micStats() const {
  std::lock_guard lock(mu_);
  if (!sender_) return std::nullopt;
  return sender_->stats();
}
std::vector<AudioReceiver::Segment> AudioPeer::audioSegments() const {
  std::lock_guard lock(mu_);
  if (!receiver_) return {};
  return receiver_->segments();
}
std::optional<AudioFormat> AudioPeer::audioFormat() const {
  std::lock_guard lock(mu_);
  if (!receiver_) return std::nullopt;
  return receiver_->format();
}
// Without a receiver this returns default figures, just as AudioSeconds returns 0 and SaveWav
// returns false.
ToneStats AudioPeer::AnalyzeAudio(int channel, double lastSeconds) const {
  std::lock_guard lock(mu_);
  if (!receiver_) return {};
  return receiver_->Analyze(channel, lastSeconds);
}
double AudioPeer::AudioSeconds() const {
  std::lock_guard lock(mu_);
  if (!receiver_) return 0;
  return receiver_->SecondsInLastSegment();
}
bool AudioPeer::SaveWav(const std::string& path) const {
  std::lock_guard lock(mu_);
  return receiver_ && receiver_->SaveWav(path);
}

}  // namespace emu::media
