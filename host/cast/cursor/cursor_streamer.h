#pragma once
// The cursor thread of a cast session: follows the pointer over the captured monitor and sends
// its position and shape on the cursor stream. A low-level mouse hook wakes it on every move
// and records the time of the last move for the pacing.
//
// Lifetime: the cast loop creates one per session after the frame source is open, runs Run()
// on a thread of its own and joins it after clearing sessionLive. The source, the sink and the
// two flags outlive it. Run() stops the sink before it returns.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "host/cast/cursor/cursor_records.h"

namespace host {

class StreamServer;

// System clock in microseconds since 1970 of the last mouse move seen by a cursor thread's hook.
inline std::atomic<int64_t> LastMouseMoveTime{0};

// What the cursor thread reads of the frame source.
class ICursorSource {
 public:
  virtual ~ICursorSource() = default;
  // True when a new shape was pending; fills shape.
  virtual bool TakeCursorShape(RawCursorShape* shape) = 0;
  // Makes the cached shape pending again; false when none is cached.
  virtual bool ResendCursorShape() = 0;
  // False when the driver did not answer; else its cursor relative to the monitor.
  virtual bool PollDriverCursor(bool* visible, int32_t* x, int32_t* y) = 0;
  virtual int32_t DesktopLeft() const = 0;
  virtual int32_t DesktopTop() const = 0;
  virtual int32_t DesktopWidth() const = 0;
  virtual int32_t DesktopHeight() const = 0;
};

// Where the records go: one Send per record, fire and forget.
class ICursorSink {
 public:
  virtual ~ICursorSink() = default;
  virtual void Send(const std::vector<uint8_t>& record) = 0;
  virtual void Stop() = 0;
};

// The session's cursor stream server as a sink.
class StreamServerCursorSink : public ICursorSink {
 public:
  explicit StreamServerCursorSink(StreamServer& server) : server_(server) {}
  void Send(const std::vector<uint8_t>& record) override;
  void Stop() override;

 private:
  StreamServer& server_;
};

inline constexpr int64_t kCursorRepeatUs = 100000;    // still or hidden: one record per 100 ms
inline constexpr int64_t kCursorResyncUs = 5000000;   // hash list emptied every 5 s
inline constexpr int64_t kCursorReportUs = 2000000;
inline constexpr uint32_t kCursorWaitMs = 4;
inline constexpr size_t kCursorHashSlots = 16;

class CursorStreamer {
 public:
  struct Options {
    std::function<int64_t()> steadyMicros;            // default: the steady clock
    std::function<void(const std::string&)> log;      // default: the program's log
  };

  CursorStreamer(std::atomic<bool>& sessionLive, std::atomic<bool>& resyncCursor, ICursorSource& source,
                 ICursorSink& sink, Options options = {});

  // The thread body: hook, wait, pump and Step until sessionLive is cleared; then unhooks and
  // stops the sink.
  void Run();

  // One pass at steady time now (µs): resync, position and shape. Public for tests.
  void Step(int64_t now);
  // The report of the last 2 s when due; wakes are counted by Run.
  void Report(int64_t now);

  // The hashes known to the device, most recent first.
  const std::list<uint64_t>& Hashes() const { return hashes_; }

 private:
  void SendHidden(int64_t now);
  void SendPosition(int32_t x, int32_t y, int64_t now);
  void HandleShape();
  void Emit(const std::vector<uint8_t>& record) { sink_.Send(record); }

  std::atomic<bool>& sessionLive_;
  std::atomic<bool>& resyncCursor_;
  ICursorSource& source_;
  ICursorSink& sink_;
  Options options_;

  std::list<uint64_t> hashes_;
  static constexpr int32_t kNone = INT32_MIN;
  int32_t lastX_ = kNone, lastY_ = kNone;
  bool hiddenSent_ = false;
  bool started_ = false;
  int64_t lastPositionAt_ = 0;
  int64_t lastResyncAt_ = 0;
  int64_t reportStart_ = 0;
  uint64_t wakes_ = 0, positions_ = 0, shapes_ = 0, reuses_ = 0;
};

// Tests: forgets the process-wide log memory (the last hash logged and the shapes drawn).
void ResetCursorLogForTest();

}  // namespace host
