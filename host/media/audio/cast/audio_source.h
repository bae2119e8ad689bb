#pragma once
// The PC's sound for the cast: a source captures it on its own thread, converts it to the cast
// format (resampled, equalised, 16-bit or packed 24-bit little-endian PCM) and hands each
// buffer to the cast's callback. While nothing plays it sends 10 ms blocks of silence.
//
// Lifetime: the cast creates a source, gives it the equaliser, starts it once and stops and
// destroys it; a stopped source is not started again. Start and Stop run on the platform
// thread, never on the capture thread; the callback runs on the capture thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/media/audio/cast/cast_format.h"

struct SwrContext;

namespace host {

class Equalizer;

class IAudioSource {
 public:
  // One buffer of interleaved PCM in the output format, valid only during the call.
  using Callback = std::function<void(const uint8_t* data, size_t bytes)>;

  virtual ~IAudioSource() = default;
  // True when capture runs. A running source keeps its callback and answers true.
  virtual bool Start(Callback callback) = 0;
  virtual void Stop() = 0;
  // What is captured, or the reason of the last failure.
  virtual std::string Describe() = 0;
};

// The rules both sources share: the output format and its conversion, the silence run, the
// resampler's set-up, the flags and the description.
class CastSourceBase : public IAudioSource {
 public:
  // Told once, on the capture thread, when capture ends by itself after a successful start;
  // the text says why. Set before Start.
  using EndHandler = std::function<void(const std::string& reason)>;

  explicit CastSourceBase(const CastFormat& format);
  ~CastSourceBase() override;

  std::string Describe() override;
  // The cast's equaliser (may be none); it outlives the source.
  void SetEqualizer(Equalizer* equalizer) { equalizer_ = equalizer; }
  void SetEndHandler(EndHandler handler) { endHandler_ = std::move(handler); }
  const CastFormat& outputFormat() const { return format_; }

 protected:
  void SetDescription(std::string text);
  int BytesPerSample() const { return format_.bitsPerSample / 8; }
  // Equalises n frames of float in the output layout in place, converts them and calls back.
  void Deliver(float* samples, int frames);
  // One pass without sound; gives the silent blocks sent.
  int KeepSilence(int64_t nowNs);
  void EndSilence() { silenceRun_ = false; }
  // Output: the cast's channels (stereo or front centre), float, the cast's rate. Input: the
  // default layout of inChannels. Null when it cannot be made.
  SwrContext* MakeResampler(int inChannels, int inSampleFormat, int inRate) const;
  // Sizes the float buffer for the resampler's output of frames and resamples into it; gives
  // the frames that came out (<= 0 for none).
  int Resample(SwrContext* swr, const uint8_t* in, int frames);
  // Once per source, from the capture thread when capture ends by itself.
  void ReportEnded(const std::string& reason);

  const CastFormat format_;
  Callback callback_;
  Equalizer* equalizer_ = nullptr;
  std::atomic<bool> running_{false};
  std::atomic<bool> initDone_{false};
  std::atomic<bool> initOk_{false};
  std::thread thread_;
  std::vector<float> floats_;

 private:
  mutable std::mutex descriptionMu_;
  std::string description_ = "chua khoi tao";
  EndHandler endHandler_;
  std::atomic<bool> endReported_{false};
  std::vector<uint8_t> bytes_;
  bool silenceRun_ = false;
  int64_t silenceSinceNs_ = 0;
};

}  // namespace host
