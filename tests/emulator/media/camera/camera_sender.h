#pragma once
// The device's camera stream: encodes the test picture at the mode's rate, seals every access unit
// as one frame of channel 3 under the session's camera key and sends it to the host, over TCP
// (records of a 32-bit big-endian length and the frame) or as the payloads of mux channel 3.
// On TCP a connection the host ends is dialled again and the stream goes on at a key frame.
// Every Start begins a new sealed stream (a fresh stream id, counters from 0).
// Bad input on demand: one injected fault takes the place of one frame.
//
// Threads: one sender thread from Start to Stop (or destruction); every other member may be
// called from any thread.
#include "tests/emulator/emu_frames.h"
#include "tests/emulator/media/camera/camera_encoder.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace emu::mux {
class MuxPeer;
}

namespace emu::media {

inline constexpr uint8_t kCameraChannel = 3;
inline constexpr uint32_t kMaxCameraRecord = 10'485'760;

enum class CameraFault {
  wrongKey,                 // a frame sealed under another key
  replay,                   // the last frame again, byte for byte
  shortFrame,               // a frame of 20 bytes
  oversizeLength,           // a TCP record announcing 10,485,761 bytes (nothing follows)
  randomUnit,               // a sealed payload of random bytes
  truncatedUnit,            // the next access unit cut to its first half
  absurdSps,                // the next key frame with an SPS of 100000 x 100000 pixels
  keyWithoutParameterSets,  // the next key frame without its VPS, SPS and PPS
};
const char* FaultName(CameraFault f);

struct SenderRoute {
  uint16_t tcpPort = 0;           // the host's camera port on 127.0.0.1
  mux::MuxPeer* mux = nullptr;    // instead: mux channel 3 (outlives the sender)
};

class CameraSender {
 public:
  struct Stats {
    uint64_t frames = 0;        // sealed frames sent (faults not counted)
    uint64_t keyFrames = 0;
    uint64_t faults = 0;        // faults sent
    uint64_t bytes = 0;
    std::optional<uint32_t> lastCounter;  // frame number of the last frame sent
    int connections = 0;        // TCP connections made
    int hostCloses = 0;         // TCP connections the host ended
    int encoderFailures = 0;
    uint64_t turns = 0;         // turns of the sending loop begun (a turn reads the pause first)
    std::string codec;
    int width = 0, height = 0, fps = 0;
  };

  CameraSender(EncoderOptions options, Bytes cameraKey, SenderRoute route);
  ~CameraSender();
  CameraSender(const CameraSender&) = delete;
  CameraSender& operator=(const CameraSender&) = delete;

  void Start();
  void Stop();
  bool running() const { return thread_.joinable(); }

  // Takes effect at the next frame, which is then a key frame.
  void Reconfigure(int width, int height, int fps);
  void SetCodec(const std::string& codec);
  void SetQuality(int percent);
  void ForceKeyFrame();
  // While paused no frames go out; injected faults still do.
  void SetPaused(bool paused);
  void Inject(CameraFault fault);

  Stats stats() const;

 private:
  void Loop();
  bool EnsureConnected();
  bool PeerClosed();
  void CloseSocket();
  bool SendFrame(const Bytes& frame);
  bool SendRaw(const Bytes& bytes);
  void SendFault(CameraFault fault);
  void SendUnits(std::vector<EncodedUnit> units);

  const Bytes key_;
  const SenderRoute route_;
  Sealer sealer_;
  std::unique_ptr<CameraEncoder> encoder_;  // sender thread only
  Bytes lastFrame_;                         // sender thread only
  uint32_t counter_ = 0;                    // sender thread only

  mutable std::mutex mu_;
  std::condition_variable cv_;
  EncoderOptions options_;
  bool rebuild_ = true;
  bool forceKey_ = true;
  bool paused_ = false;
  bool stop_ = false;
  std::deque<CameraFault> faults_;
  Stats stats_;
  int fd_ = -1;  // written by the sender thread under mu_
  std::thread thread_;
};

}  // namespace emu::media
