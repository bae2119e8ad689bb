#pragma once
// The records of the microphone's TCP stream: a 32-bit big-endian length, then one sealed frame
// of that many bytes (at most 1 MiB). One connection's reader; the buffers are reused and only
// grow.
#include <cstdint>
#include <functional>
#include <vector>

#include "host/links/media/media_frame.h"

namespace host {

class MicFrameReader {
 public:
  enum class Result {
    Frame,    // opened: plain() holds the block
    Empty,    // a length of 0, skipped
    TooLong,  // a length above 1 MiB: the connection ends
    Invalid,  // the frame does not open: the connection ends
    Closed,   // a read failed
  };
  // Reads exactly n bytes into out; false when the stream ends or is to end.
  using Read = std::function<bool(uint8_t* out, size_t n)>;

  Result Next(const Read& read, MediaFrameOpener& opener);
  // The last record's length word and, after Frame, its plaintext.
  uint64_t length() const { return length_; }
  const std::vector<uint8_t>& plain() const { return plain_; }

 private:
  std::vector<uint8_t> frame_;
  std::vector<uint8_t> plain_;
  uint64_t length_ = 0;
};

}  // namespace host
