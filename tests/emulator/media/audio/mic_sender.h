#pragma once
// The device's microphone stream: every 10 ms, in real time, one block of 480 samples of the test
// signal (48000 Hz, 16-bit little-endian, mono), sealed as one frame of channel 5 under the
// session's microphone key and sent to the host, over TCP (records of a 32-bit big-endian length
// and the frame) or as one payload of mux channel 5. On TCP a connection the host ends is dialled
// again and the stream goes on. Every Start begins a new sealed stream. A late sender catches up
// with the blocks that fell due (a few at most), as a microphone's buffer would.
// Bad input on demand: one injected fault goes out before the next block.
//
// Threads: one sender thread from Start to Stop (or destruction); every other member may be
// called from any thread.
#include "tests/emulator/emu_frames.h"
#include "tests/emulator/media/audio/audio_wire.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace emu::mux {
class MuxPeer;
}

namespace emu::media {

enum class MicFault {
  wrongKey,   // the next block sealed under another key
  replay,     // the last frame again, byte for byte
  zeroLength, // TCP: a length word of 0; mux: an empty payload
  oversize,   // TCP: a length word of 1 MiB + 1 (nothing follows); mux: a frame of 1 MiB + 1 bytes
  maxLength,  // a sealed frame of exactly 1 MiB holding silence
  oddLength,  // the next block with one byte more (an odd length)
};
const char* MicFaultName(MicFault f);

struct MicRoute {
  uint16_t tcpPort = kDefaultMicPort;  // the host's microphone port on 127.0.0.1
  mux::MuxPeer* mux = nullptr;         // instead: mux channel 5 (outlives the sender)
};

class MicSender {
 public:
  struct Stats {
    uint64_t blocks = 0;    // blocks of the signal sent
    uint64_t samples = 0;   // their samples
    uint64_t faults = 0;    // faults sent
    uint64_t skipped = 0;   // blocks a late sender left out
    int connections = 0;    // TCP connections made
    int hostCloses = 0;     // TCP connections the host ended
  };

  MicSender(Bytes micKey, MicRoute route, TestSignal signal);
  ~MicSender();
  MicSender(const MicSender&) = delete;
  MicSender& operator=(const MicSender&) = delete;

  void Start();
  void Stop();
  bool running() const { return thread_.joinable(); }
  // While false nothing is sent (the connection stays open); the signal stands still.
  void SetSending(bool sending);
  void SetSignal(TestSignal signal);
  void Inject(MicFault fault);
  Stats stats() const;

 private:
  void Loop();
  bool EnsureConnected();
  bool PeerClosed();
  void DropConnection(bool byHost);
  bool SendFrame(const Bytes& frame);
  bool SendRaw(const Bytes& bytes);
  void SendFault(MicFault fault);

  const Bytes key_;
  const MicRoute route_;
  Sealer sealer_;     // sender thread only (and Start)
  Bytes lastFrame_;   // sender thread only

  mutable std::mutex mu_;
  std::condition_variable cv_;
  TestSignal signal_;
  bool stop_ = false;
  bool sending_ = true;
  std::deque<MicFault> faults_;
  Stats stats_;
  int fd_ = -1;  // written by the sender thread under mu_
  std::thread thread_;
};

}  // namespace emu::media
