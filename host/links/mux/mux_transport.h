#pragma once
// The byte pipe under the mux: a connected TCP socket or the accessory's bulk pipes.
//
// Lifetime: a transport belongs to one start of the link. The link calls RunReader on its
// reader thread, Write under its write mutex, Interrupt from Stop to end a blocked read, and
// Close after the reader was joined (under the write mutex).
#include <cstddef>
#include <cstdint>

namespace host {

class MuxLink;

// The readers' shared sizes: one read at most, the reassembly buffer's first size, and the
// longest a reader waits before it ticks the link again.
inline constexpr uint32_t kMuxReadSize = 65536;
inline constexpr size_t kMuxReassemblyReserve = 131072;
inline constexpr int kMuxWaitSliceMs = 500;

class IMuxTransport {
 public:
  virtual ~IMuxTransport() = default;
  virtual bool IsTcp() const = 0;
  // The reader thread's body: ticks the link at least every 500 ms and hands what arrives to
  // MuxLink::Receive; returns when the link is stopped or failed.
  virtual void RunReader(MuxLink& link) = 0;
  // Writes all len bytes; a failure is reported to the link (MuxLink::Fail) before false.
  virtual bool Write(MuxLink& link, const uint8_t* data, uint32_t len, int timeoutMs, bool fatalOnTimeout) = 0;
  // Makes a pending read return (the link's running flag is already clear).
  virtual void Interrupt() = 0;
  // Releases what the transport owns (a socket); handles it does not own are only forgotten.
  virtual void Close() = 0;
};

}  // namespace host
