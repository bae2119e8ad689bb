#pragma once
// Shared by the microphone receiver's tests: the device's side of the microphone stream (sealed
// PCM blocks over TCP or as mux payloads), a scripted virtual audio driver on \\.\QELAudioCtl
// that records what the receiver sends it, and the signals and measures the tests use.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/audio_client.h"
#include "tests/support/audio_apps.h"
#include "platform/devices/device_io.h"

namespace mic_test {

using Pcm = std::vector<int16_t>;
using Bytes = std::string;

inline constexpr int kRate = 48000;

// A sine of `hz` at `dbfs` peak level, n samples.
Pcm Sine(double hz, double dbfs, size_t n, size_t phase = 0);
// Gaussian white noise at `dbfs` RMS.
Pcm WhiteNoise(double dbfs, size_t n, uint32_t seed = 1);
double RmsDbfs(const int16_t* s, size_t n);
inline double RmsDbfs(const Pcm& p) { return RmsDbfs(p.data(), p.size()); }
double PeakDbfs(const Pcm& p);
// Amplitude (peak, as a fraction of full scale) of the `hz` component.
double ToneLevel(const int16_t* s, size_t n, double hz);
inline double ToneLevel(const Pcm& p, double hz) { return ToneLevel(p.data(), p.size(), hz); }
Bytes PcmBytes(const Pcm& p);

// What a recorded endpoint played: the peak over its loud part (10 ms windows above -40 dBFS)
// and how far the tone stands above a few other frequencies there. A loaded machine may let a
// real-time stream run dry for a period, so the level is read from the peak, which such gaps do
// not lower.
struct Played {
  double peak = -120;
  double above = 0;  // dB
};
Played PlayedTone(const audio_apps::Recording& r, int channel, double hz);

// The device's microphone stream: seals each block for channel 5 with its own stream id and a
// rising counter.
class MicDevice {
 public:
  explicit MicDevice(Bytes key);
  // One sealed frame (counter moves on unless `counter` is given).
  Bytes Seal(const Bytes& plain);
  Bytes Seal(const Pcm& pcm) { return Seal(PcmBytes(pcm)); }
  Bytes SealWithCounter(const Bytes& plain, uint64_t counter);
  // A TCP record: 32-bit big-endian length, then the frame.
  static Bytes Record(const Bytes& frame);
  static Bytes LengthOnly(uint32_t length);
  const Bytes& key() const { return key_; }

 private:
  Bytes key_;
  Bytes streamId_;
  uint64_t counter_ = 0;
};

// A loopback TCP connection to the receiver.
class Connection {
 public:
  explicit Connection(int port, const char* from = "127.0.0.1");
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool Send(const Bytes& bytes);
  // True when the host closed the connection within the limit.
  bool ClosedByHost(int limitMs = 10000);
  // True when nothing has closed the connection within waitMs.
  bool StillOpen(int waitMs);

 private:
  int fd_ = -1;
};

// A free loopback TCP port (one nobody listens on just now).
int FreePort();

// A scripted virtual audio driver: answers SET_ENDPOINT_VISIBLE and records INJECT_MIC blocks.
// With feedEngine it also does what the driver does in the audio engine: shows and hides
// "QEL Mic" and plays the injected blocks into it. onInject, when set, runs on the device's
// thread with each block.
class DriverDouble {
 public:
  struct Visibility {
    uint32_t endpoint;
    uint32_t visible;
  };
  // refuse: every open fails with access denied.
  explicit DriverDouble(bool refuse = false, bool feedEngine = false);
  ~DriverDouble();
  bool published() const { return published_; }

  // Handles opened so far.
  int Opens();
  size_t Blocks();
  std::vector<size_t> BlockSizes();  // in samples
  Pcm Samples();                     // all blocks, in order
  void Clear();
  std::vector<Visibility> VisibilityRequests();
  // Waits until at least n samples have come (false after the limit).
  bool WaitSamples(size_t n, int limitMs = 10000);
  bool WaitBlocks(size_t n, int limitMs = 10000);

  std::function<void(const Pcm&)> onInject;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Pcm> blocks_;
  std::vector<Visibility> visibility_;
  int opens_ = 0;
  std::unique_ptr<platform::audio::IMicFeed> feed_;
  std::unique_ptr<platform::DeviceEndpoint> endpoint_;
  bool published_ = false;
};

}  // namespace mic_test
