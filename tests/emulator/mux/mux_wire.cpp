#include "tests/emulator/mux/mux_wire.h"

#include <utility>

namespace emu::mux {

Bytes frame(uint8_t channel, const Bytes& payload, int64_t length) {
  const uint32_t n = length < 0 ? uint32_t(payload.size()) : uint32_t(length);
  Bytes out;
  out.push_back(char(channel));
  out.push_back(char(n >> 24));
  out.push_back(char(n >> 16));
  out.push_back(char(n >> 8));
  out.push_back(char(n));
  return out + payload;
}

Bytes controlPayload(uint8_t type, uint8_t version, bool withType) {
  Bytes p = "QELM";
  p.push_back(char(version));
  if (withType) p.push_back(char(type));
  return p;
}

Bytes control(uint8_t type) { return frame(kControl, controlPayload(type)); }

void FrameReader::feed(const char* data, size_t len) {
  if (broken_) return;
  buf_.append(data, len);
  size_t pos = 0;
  while (buf_.size() - pos >= 5) {
    const auto* p = reinterpret_cast<const uint8_t*>(buf_.data() + pos);
    const uint8_t channel = p[0];
    const uint32_t n = (uint32_t(p[1]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 8) | p[4];
    if ((channel > 5 && channel != kControl) || n > kMaxPayload) {
      broken_ = true;
      break;
    }
    if (buf_.size() - pos - 5 < n) break;
    frames_.push_back(Frame{channel, buf_.substr(pos + 5, n)});
    pos += 5 + n;
  }
  buf_.erase(0, pos);
}

std::vector<Frame> FrameReader::take() { return std::exchange(frames_, {}); }

int controlType(const Bytes& payload) {
  if (payload.size() < 5 || payload.compare(0, 4, "QELM") != 0 || uint8_t(payload[4]) != 2) return -1;
  return payload.size() == 5 ? kSyn : uint8_t(payload[5]);
}

}  // namespace emu::mux
