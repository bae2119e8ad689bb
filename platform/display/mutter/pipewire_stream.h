#pragma once
// The consumer of one of mutter's screen-cast streams: a PipeWire thread loop of its own, the
// stream taken in BGRx or BGRA from memfd, DMA-BUF or plain memory buffers (mapped), the latest
// picture mutter sent (it sends on damage), kept in its buffer until a newer one came, and the
// cursor from the buffers' cursor metadata (position, hot spot, bitmap when it changed), never
// drawn into the pictures.
//
// Lifetime: the owner (a virtual monitor, a recording of a monitor) keeps it while it shows the
// stream. Buffers arrive on PipeWire's thread; the destructor stops that thread, waiting for a
// callback that runs, before anything of the stream goes. Calls are safe from any thread.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/display/topology.h"

namespace platform::display::mutter {

struct StreamCursor {
  bool visible = false;
  int32_t x = 0, y = 0;  // in the stream's pixels
  CursorShape shape;     // id grows with every new bitmap (of any stream of the process)
};

class PipeWireStream {
 public:
  // Takes mutter's node. modes: the sizes and rates offered, in order; with anySize each is only
  // the preferred one and mutter's size is taken whatever it is. pictures false: the cursor only
  // (two buffers, their pictures never mapped). Null with why.
  static std::unique_ptr<PipeWireStream> Connect(uint32_t node, const std::vector<Mode>& modes, bool anySize,
                                                 const char* name, std::string* why, bool pictures = true);
  ~PipeWireStream();
  PipeWireStream(const PipeWireStream&) = delete;
  PipeWireStream& operator=(const PipeWireStream&) = delete;

  // Offers these sizes and rates instead, as the stream runs (mutter renegotiates, and resizes a
  // virtual monitor to the one it takes); false with why.
  bool Offer(const std::vector<Mode>& modes, std::string* why);
  // False once PipeWire dropped the stream (mutter ended it).
  bool Alive();
  // True once PipeWire linked it to mutter's node (a format was agreed).
  bool Linked();
  // How many formats were agreed so far (mutter renegotiates as it resizes).
  uint64_t Formats();
  // True once a picture of this size came since the latest format.
  bool Shows(uint32_t width, uint32_t height);
  // Grows with every picture mutter delivered.
  uint64_t FrameSequence();
  // Waits (at most ms) until the sequence is other than seen, or the stream failed; true when it is.
  bool WaitFrame(uint64_t seen, uint32_t ms);
  // Copies the latest picture (BGRA, alpha 255) into bgra (height rows of pitch bytes), the part
  // that fits, straight out of mutter's buffer; false before the first. sequence: the picture's.
  bool LatestFrame(uint8_t* bgra, uint32_t pitch, uint32_t width, uint32_t height, uint32_t* gotWidth = nullptr,
                   uint32_t* gotHeight = nullptr, uint64_t* sequence = nullptr);
  // withShape false: the shape's id only (its bits left out).
  StreamCursor Cursor(bool withShape = true);

  struct State;

 private:
  PipeWireStream();
  std::unique_ptr<State> s_;
};

// The notices of this process's streams about the cursor: a stream took a cursor other than the
// one it had (moved, shown, hidden, another shape). One thread waits; Wake from any thread.
class CursorNotices {
 public:
  CursorNotices();
  CursorNotices(const CursorNotices&) = delete;
  CursorNotices& operator=(const CursorNotices&) = delete;

  // True when a cursor changed since this was made or the last wait ended (at once when one
  // already did); false when ms passed without one or Wake was called.
  bool Wait(uint32_t ms);
  void Wake();

 private:
  uint64_t seen_;
  bool woken_ = false;  // under the notices' lock
};

// Every waiting CursorNotices hears of a changed cursor (the streams tell it).
void CursorChanged();

}  // namespace platform::display::mutter
