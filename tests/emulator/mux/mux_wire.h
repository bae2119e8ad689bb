#pragma once
// The mux wire format as the device writes and reads it: frames of a channel byte, a 32-bit
// big-endian length and the payload; link control on channel 15 ("QELM", version, type).
#include <cstdint>
#include <string>
#include <vector>

namespace emu::mux {

using Bytes = std::string;

inline constexpr uint8_t kControl = 15;
inline constexpr uint32_t kMaxPayload = 0x400000;
inline constexpr uint8_t kSyn = 0;
inline constexpr uint8_t kAck = 1;
inline constexpr uint8_t kKeepAlive = 2;

// A frame whose header announces `length` (the payload's own size when negative).
Bytes frame(uint8_t channel, const Bytes& payload, int64_t length = -1);
// A link-control payload: magic, version and (when withType) the type byte.
Bytes controlPayload(uint8_t type, uint8_t version = 2, bool withType = true);
Bytes control(uint8_t type);

struct Frame {
  uint8_t channel = 0;
  Bytes payload;
};

// Reassembles frames from a byte stream; a bad channel or length stops it for good.
class FrameReader {
 public:
  void feed(const char* data, size_t len);
  // Whole frames read so far (taken out).
  std::vector<Frame> take();
  bool broken() const { return broken_; }
  size_t pending() const { return buf_.size(); }

 private:
  Bytes buf_;
  std::vector<Frame> frames_;
  bool broken_ = false;
};

// The control type of a channel-15 payload; -1 when it is not a valid control payload.
int controlType(const Bytes& payload);

}  // namespace emu::mux
