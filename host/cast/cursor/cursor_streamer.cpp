/*
 * Follows the pointer and turns its state into records for the sink. Run owns the thread: it
 * publishes the wake event, installs the hook, then alternates between waiting, reporting, pumping
 * messages and calling Step. Step handles a resync first, then the position, then the shape, so
 * that a resent shape goes out in the same pass if the pointer is visible. The hook reaches the
 * running loop only through process-wide atomics, while the log memory shared by all sessions sits
 * behind a mutex.
 */
#include "host/cast/cursor/cursor_streamer.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "host/links/media/stream_server.h"
#include "host/process_log.h"
#include "platform/desktop/windows/window_system.h"
#include "platform/sync/event.h"

namespace host {
namespace {

namespace desk = platform::desktop;

// The running cursor thread's wake event; null when none runs. Set by the hook.
std::atomic<platform::Event*> wakeEvent{nullptr};

// Process-wide memory of what was logged.
std::mutex logMutex;
// Has a meaning only while anyLoggedHash is true, since 0 could be a real hash.
uint64_t lastLoggedHash = 0;
bool anyLoggedHash = false;
int shapesDrawn = 0;
// Limits the drawings for the whole process, not for one session.
constexpr int kShapesDrawnMax = 4;

// Wall clock time, as LastMouseMoveTime counts from 1970; not comparable with the steady times
// that Step and Report take.
int64_t SystemMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Windows calls a low-level hook on the thread that installed it, while that thread handles
// messages. The time is stored before the event is set, so whoever wakes already sees the new
// value.
void MouseMoveHook(int code, uint32_t message, const desk::MouseHookData&) {
  if (code != desk::kHcAction || message != desk::kWmMouseMove) return;
  LastMouseMoveTime.store(SystemMicros());
  if (platform::Event* e = wakeEvent.load()) e->Set();
}

}  // namespace

void StreamServerCursorSink::Send(const std::vector<uint8_t>& record) { server_.Send(record.data(), record.size()); }
void StreamServerCursorSink::Stop() { server_.Stop(); }

void ResetCursorLogForTest() {
  std::lock_guard<std::mutex> lock(logMutex);
  lastLoggedHash = 0;
  anyLoggedHash = false;
  shapesDrawn = 0;
}

// Empty options get working defaults here, so the other methods call both functions without
// checking them.
CursorStreamer::CursorStreamer(std::atomic<bool>& sessionLive, std::atomic<bool>& resyncCursor,
                               ICursorSource& source, ICursorSink& sink, Options options)
    : sessionLive_(sessionLive), resyncCursor_(resyncCursor), source_(source), sink_(sink),
      options_(std::move(options)) {
  if (!options_.steadyMicros) {
    options_.steadyMicros = [] {
      return std::chrono::duration_cast<std::chrono::microseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
  }
  if (!options_.log) options_.log = [](const std::string& line) { Log().Line(line); };
}

void CursorStreamer::Run() {
  auto wake = std::make_unique<platform::Event>(false, false);
  // Published before the hook goes in, so that the first move already finds an event to set.
  wakeEvent.store(wake.get());
  int error = 0;
  auto hook = desk::MouseHook::Install(MouseMoveHook, &error);
  // Not fatal: the wait below times out after kCursorWaitMs, so the loop polls the pointer
  // instead.
  if (!hook) {
    options_.log("[cursor] WH_MOUSE_LL hook FAIL (" + std::to_string(error) + ") \xE2\x80\x94 fallback poll 4ms");
  }
  while (sessionLive_.load()) {
    uint32_t r = desk::MsgWaitForMultipleObjects({wake.get()}, kCursorWaitMs);
    // Timeouts and window messages also end the wait, but only the hook's event counts as a wake.
    if (r == platform::WAIT_OBJECT_0) ++wakes_;
    int64_t now = options_.steadyMicros();
    // Until the first Step the report window is moved along, so Report sees 0 elapsed and returns
    // before dividing by it.
    if (!started_) reportStart_ = now;
    Report(now);
    desk::PumpMessages();
    // The flag may have been cleared during the wait or the pumping; checking again avoids a last
    // record.
    if (!sessionLive_.load()) break;
    Step(options_.steadyMicros());
  }
  // The order matters: without the hook no callback can load the pointer any more, then the
  // pointer is cleared, and only then is the event freed.
  hook.reset();
  wakeEvent.store(nullptr);
  wake.reset();
  sink_.Stop();
}

void CursorStreamer::Report(int64_t now) {
  int64_t elapsed = now - reportStart_;
  // With no wake and no shape the window is left open and keeps growing, so the next report
  // averages over the idle time too.
  if (elapsed < kCursorReportUs || (wakes_ == 0 && shapes_ == 0)) return;
  // For example 250 wakes in 2,000,000 µs give 250 * 1000000 / 2000000 = 125 per second; fractions
  // are cut off.
  auto perSecond = [&](uint64_t n) { return std::to_string(n * 1000000 / static_cast<uint64_t>(elapsed)); };
  options_.log("[cursor] wake=" + perSecond(wakes_) + "/s tx=" + perSecond(positions_) +
               "/s shape=" + std::to_string(shapes_) + " reuse=" + std::to_string(reuses_));
  wakes_ = positions_ = shapes_ = reuses_ = 0;
  reportStart_ = now;
}

void CursorStreamer::Step(int64_t now) {
  if (!started_) {
    started_ = true;
    // Without this the first pass would measure from 0 and could start a periodic resync at once.
    lastResyncAt_ = now;
    reportStart_ = now;
  }

  // Reading and clearing in one step means a request set meanwhile is kept for the next pass.
  bool requested = resyncCursor_.exchange(false);
  if (requested || now - lastResyncAt_ >= kCursorResyncUs) {
    // With the list empty, the shape made pending again below is treated as new by HandleShape and
    // sent in full.
    hashes_.clear();
    bool cached = source_.ResendCursorShape();
    lastResyncAt_ = now;
    if (requested) options_.log(std::string("[cursor] resync: xoa LRU + gui lai hinh") + (cached ? "" : " (chua co hinh)"));
  }

  desk::CursorInfo info;
  bool showing = desk::GetCursorInfo(&info) && info.flags == desk::kCursorShowing;
  bool driverVisible = false;
  int32_t driverX = 0, driverY = 0;
  bool driverAnswered = source_.PollDriverCursor(&driverVisible, &driverX, &driverY);
  int32_t x, y;
  if (showing) {
    // The system reports screen coordinates, so the monitor's origin is subtracted; the driver's
    // position below is already relative.
    x = info.x - source_.DesktopLeft();
    y = info.y - source_.DesktopTop();
  } else if (driverAnswered && driverVisible) {
    x = driverX;
    y = driverY;
  } else {
    // Returns before HandleShape, so a pending shape is not taken while the pointer is hidden.
    SendHidden(now);
    return;
  }

  uint32_t guiFlags = 0;
  desk::WindowHandle foreground = desk::GetForegroundWindow();
  // While the foreground window is being moved or resized the pointer is reported as hidden, yet
  // shapes are still handled below.
  if (foreground != 0 && desk::GetGuiThreadInfo(foreground, &guiFlags) && (guiFlags & desk::kGuiInMoveSize)) {
    SendHidden(now);
  } else {
    if (x != lastX_ || y != lastY_ || hiddenSent_ || now - lastPositionAt_ >= kCursorRepeatUs) SendPosition(x, y, now);
    lastX_ = x;
    lastY_ = y;
    hiddenSent_ = false;
  }
  HandleShape();
}

void CursorStreamer::SendHidden(int64_t now) {
  if (hiddenSent_ && now - lastPositionAt_ < kCursorRepeatUs) return;
  Emit(CursorPositionRecord(-1.0f, -1.0f, source_.DesktopWidth(), source_.DesktopHeight()));
  hiddenSent_ = true;
  // No real x equals kNone, so the next visible position counts as changed.
  lastX_ = kNone;
  lastPositionAt_ = now;
  ++positions_;
}

void CursorStreamer::SendPosition(int32_t x, int32_t y, int64_t now) {
  int32_t w = source_.DesktopWidth(), h = source_.DesktopHeight();
  // Positions are fractions of the monitor: x = 960 on a width of 1920 gives 0.5. They are not
  // clamped, so x = -192 gives -0.1.
  float fx = static_cast<float>(static_cast<double>(x) / w);
  float fy = static_cast<float>(static_cast<double>(y) / h);
  Emit(CursorPositionRecord(fx, fy, w, h));
  lastPositionAt_ = now;
  ++positions_;
}

void CursorStreamer::HandleShape() {
  RawCursorShape raw;
  if (!source_.TakeCursorShape(&raw)) return;
  // Counted before the conversion, so the report includes shapes that are then dropped as empty or
  // too large.
  ++shapes_;
  ConvertedCursor c;
  if (!ConvertCursorShape(raw, &c)) return;
  uint64_t hash = CursorShapeHash(c);
  bool known = false;
  if (auto it = std::find(hashes_.begin(), hashes_.end(), hash); it != hashes_.end()) {
    // Moves the entry to the front without copying, which keeps the list ordered by last use.
    hashes_.splice(hashes_.begin(), hashes_, it);
    known = true;
    ++reuses_;
    Emit(CursorHashRecord(kCursorReuseShape, hash));
  } else {
    hashes_.push_front(hash);
    // The seventeenth distinct hash pushes out the one unused for longest; that shape is sent in
    // full if it returns.
    if (hashes_.size() > kCursorHashSlots) hashes_.pop_back();
    Emit(CursorHashRecord(kCursorNewShape, hash));
    if (c.inverts) Emit(CursorInvertMaskRecord(c));
    Emit(CursorColourShapeRecord(c));
  }

  // Lines are collected under the lock and written after it is released, so the log callback never
  // runs with logMutex held.
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(logMutex);
    if (!anyLoggedHash || hash != lastLoggedHash) {
      lines.push_back("[cursor-tx] " + std::to_string(c.width) + "x" + std::to_string(c.height) + " hot=" +
                      std::to_string(c.hotX) + "," + std::to_string(c.hotY) + " type=" + std::to_string(raw.type) +
                      (known ? " reuse" : " new") + " frame=" + std::to_string(source_.DesktopWidth()) + "x" +
                      std::to_string(source_.DesktopHeight()));
      lastLoggedHash = hash;
      anyLoggedHash = true;
    }
    if (!known && shapesDrawn < kShapesDrawnMax) {
      ++shapesDrawn;
      auto art = CursorShapeArt(raw.type, c);
      lines.insert(lines.end(), art.begin(), art.end());
    }
  }
  for (const auto& line : lines) options_.log(line);
}

}  // namespace host
