#pragma once
// The device's player of the PC's sound: it reads the host's audio stream (channel 4), opens
// every sealed frame under the session's audio key, reads the stream headers and keeps the PCM
// with each change of format, as a test or a person asks about it later (figures of a tone, a WAV
// file). On TCP it dials the host's audio port and reads records of a 32-bit big-endian length
// and the frame, dialling again when the host ends the connection; on the mux its owner hands
// it the payloads of channel 4 (Feed).
//
// Threads: one reader thread from Start to Stop (TCP only); Feed may run on any one thread at a
// time; every other member may be called from any thread.
#include "tests/emulator/media/audio/audio_wire.h"
#include "tests/emulator/media/media_peer.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace emu::media {

// The longest record the device accepts on TCP (a mux payload's limit).
inline constexpr uint32_t kMaxAudioRecord = 0x400000;

class AudioReceiver {
 public:
  struct Options {
    Bytes audioKey;
    uint16_t tcpPort = kDefaultAudioPort;  // the host's audio port on 127.0.0.1
    int receiveBuffer = 0;                 // > 0: a small receive buffer (a player that stops reading)
    double keepSeconds = 120;              // PCM kept at most; later bytes are counted only
  };

  // PCM of one format, in arrival order.
  struct Segment {
    AudioFormat format;
    Bytes pcm;
  };

  struct Stats {
    uint64_t frames = 0;           // sealed frames read
    uint64_t openFailures = 0;     // frames that did not open
    uint64_t headers = 0;          // stream headers read
    uint64_t badHeaders = 0;       // headers whose fields a device cannot play (their PCM is dropped)
    uint64_t pcmFrames = 0;        // PCM frames played
    uint64_t pcmBytes = 0;
    uint64_t pcmBeforeHeader = 0;  // PCM frames without a valid header in force (dropped)
    uint64_t misaligned = 0;       // PCM frames that are not whole sample frames
    uint64_t droppedBytes = 0;     // PCM beyond keepSeconds
    uint64_t oversize = 0;         // TCP records longer than kMaxAudioRecord (the connection ends)
    int connections = 0;           // TCP connections made
    int hostCloses = 0;            // TCP connections the host ended
    // Per connection and per sealed stream (a cast started anew): was its first frame a header.
    std::vector<bool> headerFirst;
    std::vector<AudioFormat> formats;  // the format of every header that changed it, in order
    std::optional<AudioHeader> lastHeader;
  };

  explicit AudioReceiver(Options options);
  ~AudioReceiver();
  AudioReceiver(const AudioReceiver&) = delete;
  AudioReceiver& operator=(const AudioReceiver&) = delete;

  // TCP: dials the port (again while the host has nothing listening) and reads until Stop.
  void Start();
  void Stop();
  bool running() const { return thread_.joinable(); }
  // While false the TCP reader reads nothing, so the host's sends fill the connection and block.
  void SetReading(bool reading);
  // One sealed frame of the stream (a mux payload or a TCP record's body).
  void Feed(const Bytes& frame);

  Stats stats() const;
  std::vector<Segment> segments() const;
  // The last segment's format; none before a valid header.
  std::optional<AudioFormat> format() const;
  // A tone in the last segment, over its last `lastSeconds`.
  ToneStats Analyze(int channel = 0, double lastSeconds = 1.0) const;
  // Seconds of PCM in the last segment.
  double SecondsInLastSegment() const;
  // Writes the PCM of the last segment's format (every segment of it, in order) as WAV; false
  // when nothing was received or the file cannot be written.
  bool SaveWav(const std::string& path) const;

 private:
  void Loop();
  bool Connect();
  bool ReadExact(int fd, char* p, size_t n);

  const Options options_;
  FrameOpener opener_;  // Feed's thread only

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool reading_ = true;
  bool runStarted_ = false;  // the current connection or stream has had its first frame
  Bytes streamId_;           // of the last frame opened
  Stats stats_;
  std::vector<Segment> segments_;
  double keptSeconds_ = 0;
  bool formatValid_ = false;  // a valid header is in force
  int fd_ = -1;  // set and cleared by the reader thread under mu_
  std::thread thread_;
};

}  // namespace emu::media
