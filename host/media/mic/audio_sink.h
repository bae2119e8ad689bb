#pragma once
// Where the microphone receiver ends every processed block: 48000 Hz, signed 16-bit
// little-endian, mono PCM of any length.
//
// Open, Close and destruction run on the platform thread while the receive path is stopped;
// Write runs on the receive path's thread, one call at a time.
#include <cstddef>
#include <cstdint>
#include <string>

namespace host {

class IAudioSink {
 public:
  virtual ~IAudioSink() = default;
  // Makes the sink ready; true at once on an open sink.
  virtual bool Open() = 0;
  // Hands one block to the sink; reports nothing.
  virtual void Write(const uint8_t* pcm, size_t bytes) = 0;
  // Stops the sink and releases what Open acquired.
  virtual void Close() = 0;
  // The status text (the reason after a failed Open).
  virtual std::string Describe() = 0;
};

}  // namespace host
