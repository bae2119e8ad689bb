#pragma once
// Applications of the PC's sound system for tests: a player that plays into a render endpoint
// and a recorder that records a capture endpoint or a render endpoint's loopback, both through
// IAudioClient on their own thread as a program would; and tone measurements.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audio_client.h"

namespace audio_apps {

using platform::HResult;
using platform::audio::StreamKind;
using platform::audio::WaveFormat;

// ---- signals and measurements (mono float samples unless said) ----

// A sine whose peak is `dbfs` (−6 dBFS: amplitude 0.501), interleaved into every channel.
std::vector<float> Sine(double hz, double dbfs, int rate, int channels, double seconds);
std::vector<int16_t> SineInt16(double hz, double dbfs, int rate, int channels, double seconds);
double RmsDbfs(const float* x, size_t n);
double PeakDbfs(const float* x, size_t n);
// The amplitude of the `hz` component in dBFS of peak (a sine at −6 dBFS reads −6), by Goertzel
// over the samples (best over a whole number of periods, or a long span).
double ToneDbfs(const float* x, size_t n, int rate, double hz);
// Frequency from interpolated rising zero crossings; 0 when there are fewer than two.
double EstimateFrequency(const float* x, size_t n, int rate);
// Level (as ToneDbfs) and frequency (as EstimateFrequency) of a tone: the medians over windows
// of `windowMs`, so that a glitch a busy machine causes in one window does not move them.
struct ToneReading {
  double dbfs = -300.0;
  double hz = 0.0;
  size_t windows = 0;
};
ToneReading MeasureTone(const float* x, size_t n, int rate, double hz, int windowMs = 100);
// One channel of interleaved samples.
std::vector<float> Channel(const std::vector<float>& interleaved, int channels, int channel);
// The span where 10 ms windows reach the level, less `trimMs` at each end; empty (0, 0) when none.
std::pair<size_t, size_t> LoudSpan(const std::vector<float>& x, int rate, double thresholdDbfs, int trimMs = 30);

// ---- the player ----

// Plays into a render endpoint in shared mode, event-driven (or polling), in the mix format,
// with a 200 ms buffer (a busy machine's stalls play on).
class Player {
 public:
  Player() = default;
  ~Player() { Stop(); }
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // A sine in every channel until Stop. False (with the failure in result()/error()) when
  // the stream could not be opened.
  bool PlaySine(const std::string& endpointId, double hz, double dbfs, bool eventDriven = true);
  // Interleaved samples at `rate` with `channels` channels, resampled (linear) and mapped to the
  // mix format; once, or looped until Stop.
  bool PlayFloat(const std::string& endpointId, std::vector<float> samples, int rate, int channels, bool loop,
                 bool eventDriven = true);
  bool PlayInt16(const std::string& endpointId, const std::vector<int16_t>& samples, int rate, int channels, bool loop,
                 bool eventDriven = true);
  void Stop();
  // The buffer played to its end (once), or the stream failed.
  bool Finished() const { return finished_.load(); }
  HResult result() const { return result_.load(); }
  std::string error() const;
  WaveFormat format() const;
  uint64_t framesWritten() const { return frames_.load(); }
  // Padding readings (render: queued frames) seen by the thread, for sanity checks.
  uint32_t maxPadding() const { return maxPadding_.load(); }
  uint32_t bufferFrames() const { return bufferFrames_.load(); }
  uint64_t wakeups() const { return wakeups_.load(); }

 private:
  bool Begin(const std::string& endpointId, bool eventDriven);
  void Run(std::string endpointId, bool eventDriven);
  void Fail(HResult hr, const std::string& step);
  void Fill(float* out, uint32_t frames);

  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> ready_{false};
  std::atomic<bool> finished_{false};
  std::atomic<HResult> result_{0};
  std::atomic<uint64_t> frames_{0};
  std::atomic<uint32_t> maxPadding_{0};
  std::atomic<uint32_t> bufferFrames_{0};
  std::atomic<uint64_t> wakeups_{0};
  mutable std::mutex mu_;
  std::string error_;
  WaveFormat format_;
  // The source: a sine, or samples at their own rate.
  bool sine_ = false;
  double hz_ = 0, amplitude_ = 0, phase_ = 0;
  std::vector<float> samples_;
  int srcRate_ = 48000, srcChannels_ = 1;
  bool loop_ = false;
  double srcPos_ = 0;  // in source frames
};

// ---- the recorder ----

struct Recording {
  WaveFormat format;
  std::vector<float> samples;  // interleaved, in the mix format's channels
  uint64_t packets = 0;
  uint64_t silentPackets = 0;
  HResult result = 0;  // the first failure of the stream, S_OK without one
  std::vector<float> Channel(int c) const { return audio_apps::Channel(samples, format.channels, c); }
  double seconds() const {
    return format.rate > 0 && format.channels > 0 ? double(samples.size()) / format.channels / format.rate : 0.0;
  }
};

// Records a capture endpoint (Capture) or what a render endpoint plays (Loopback) by polling
// the packets every few milliseconds on its own thread, with a 1 s buffer.
class Recorder {
 public:
  Recorder() = default;
  ~Recorder() { Stop(); }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  bool Start(const std::string& endpointId, StreamKind kind);
  // Ends the recording and hands it over.
  Recording Stop();
  // Frames recorded so far.
  uint64_t frames() const { return frames_.load(); }
  // Waits (polling) until `seconds` of audio are in, at most `timeoutMs`; false on timeout or
  // a failed stream.
  bool WaitFor(double seconds, int timeoutMs = 20000);
  HResult result() const { return result_.load(); }
  std::string error() const;

  // Starts, records `ms` of audio and stops.
  static Recording Record(const std::string& endpointId, StreamKind kind, int ms);

 private:
  void Run(std::string endpointId, StreamKind kind);

  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> ready_{false};
  std::atomic<HResult> result_{0};
  std::atomic<uint64_t> frames_{0};
  mutable std::mutex mu_;
  std::string error_;
  Recording rec_;
};

}  // namespace audio_apps
