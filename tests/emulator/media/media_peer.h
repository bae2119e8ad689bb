#pragma once
// The device's side of the media streams, from the wire format alone: sealed frames
// (16-byte stream id, 64-bit big-endian counter, XChaCha20-Poly1305 ciphertext and tag,
// associated data "QEL2" + channel), the stream server's length-prefixed TCP framing and
// the 8-byte video packet header.
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>

namespace emu::media {

using Bytes = std::string;

// One sealed frame as a device (or a replaying attacker) writes it.
Bytes SealFrame(const Bytes& key, uint8_t channel, const Bytes& streamId, uint64_t counter, const Bytes& plain);

// Opens the frames of one stream: counters rise within a stream, and a stream id left
// behind is refused while it is among the last 4096 seen.
class FrameOpener {
 public:
  FrameOpener(Bytes key, uint8_t channel);
  std::optional<Bytes> Open(const Bytes& frame);

 private:
  Bytes key_;
  uint8_t channel_;
  std::optional<Bytes> stream_;
  uint64_t last_ = 0;
  std::deque<Bytes> order_;
  std::set<Bytes> seen_;
};

struct VideoPacket {
  uint8_t flags = 0;
  uint64_t timestamp = 0;  // 56 bits
  Bytes unit;
};
std::optional<VideoPacket> ParseVideoPacket(const Bytes& plain);

// A device connecting to a stream server on loopback and reading its frames.
class StreamClient {
 public:
  // Connects from `from` (a loopback address) to 127.0.0.1:port; receiveBuffer > 0 sets a
  // small receive buffer (for a device that stops reading).
  StreamClient(uint16_t port, const char* from = "127.0.0.1", int receiveBuffer = 0);
  ~StreamClient();
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // The next body after its 4-byte length; none at the end of the stream or on an error.
  std::optional<Bytes> ReadFrame();
  // True when the server has closed the connection (reads the end of the stream).
  bool ClosedByServer();
  // Ends a read blocked on another thread.
  void Shutdown();
  void Close();

 private:
  bool ReadExact(char* p, size_t n);
  int fd_ = -1;
};

}  // namespace emu::media
