/*
 * Follows the hardware cursor of a monitor and shares its position and shape with readers. Setup
 * registers an event with the class extension, and Start runs a worker thread that waits on it and
 * calls Query for each signal. Query stores the result, publishes it through the shared state and
 * sets the named event to wake readers; Get and GetShape answer from the same fields. mu_ guards
 * the cursor state and hwMu_ only the hardware event, and the two are not held together. Stop must
 * join the worker before the hardware event is closed.
 */
#include "drivers/display/output/cursor.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "drivers/display/output/capture.h"
#include "drivers/display/driver_state.h"
#include "platform/security/identity.h"

namespace qelvdd {

using platform::trace::kInformation;
using platform::trace::kWarning;
using platform::vdd::kCursorShapeBytes;

std::string CursorEventName(uint32_t token) {
  char buf[64];
  std::snprintf(buf, sizeof buf, platform::vdd::kCursorEventNameFormat, token);
  return buf;
}

std::string CursorEventSddl() {
  return "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGWGX;;;" + platform::security::ConsoleUserSid() + ")";
}

// The console user gets read access only, since the state is written from this side alone.
std::string CursorStateSddl() {
  return "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GR;;;" + platform::security::ConsoleUserSid() + ")";
}

// A std::thread destroyed while still joinable ends the process, so the worker is joined here.
CursorShare::~CursorShare() { Stop(); }

void CursorShare::Setup(IDDCX_MONITOR monitor) {
  platform::Event* ev = nullptr;
  {
    std::lock_guard lock(hwMu_);
    // The event is kept across repeated setups because the worker may be waiting on its raw
    // pointer.
    if (!hwEvent_) hwEvent_ = std::make_unique<platform::Event>(false, false);
    ev = hwEvent_.get();
  }
  IDARG_IN_SETUP_HWCURSOR in{};
  in.CursorInfo.Size = sizeof(IDDCX_CURSOR_CAPS);
  in.CursorInfo.ColorXorCursorSupport = IDDCX_XOR_CURSOR_SUPPORT_FULL;
  in.CursorInfo.AlphaCursorSupport = 1;
  in.CursorInfo.MaxX = 128;
  in.CursorInfo.MaxY = 128;
  in.hNewCursorDataAvailable = ev;
  NTSTATUS s = IddCxMonitorSetupHardwareCursor(monitor, &in);
  if (!NT_SUCCESS(s)) Trace().Write("SetupHardwareCursorFailed", kWarning, {Status(s)});
}

void CursorShare::Start(IDDCX_MONITOR monitor) {
  std::lock_guard lock(mu_);
  monitor_ = monitor;
  if (!named_) {
    if (token_ == 0) {
      uint32_t seed = TokenSeed();
      // Zero means no token yet, so the one seed whose XOR would give 0, 0x5A5A5A5A itself, yields
      // 1 instead.
      token_ = seed == 0x5A5A5A5Au ? 1 : seed ^ 0x5A5A5A5Au;
    }
    int err = 0;
    std::string name = CursorEventName(token_);
    // Failure here does not stop the cursor share: it runs without a wake-up event, and the next
    // Start tries again because named_ is still null.
    named_ = platform::NamedEvent::Create(name, CursorEventSddl(), false, false, &err);
    if (named_) {
      eventName_ = name;
    } else {
      eventName_.clear();
      Trace().Write("CursorEventCreateFailed", kWarning, {U32("Error", uint32_t(err))});
    }
  }
  // Readers without it ask with GET_CURSOR.
  if (!state_ && named_) state_ = platform::vdd::CursorStateWriter::Create(token_, CursorStateSddl(), nullptr);
  PublishLocked();
  // A second Start while running only swaps the monitor and publishes; the worker picks up the new
  // handle at its next Query.
  if (running_) return;
  if (shape_.empty() || scratch_.empty()) {
    try {
      shape_.assign(kCursorShapeBytes, 0);
      scratch_.assign(kCursorShapeBytes, 0);
    } catch (const std::bad_alloc&) {
      // Without buffers no worker is started and running_ stays false, so readers do not see the
      // supported flag.
      shape_.clear();
      scratch_.clear();
      return;
    }
  }
  if (!stopEvent_) stopEvent_ = std::make_unique<platform::Event>(true, false);
  // Stop leaves this event set; without the reset a new worker would return at once.
  stopEvent_->Reset();
  thread_ = std::thread([this] { Run(); });
  running_ = true;
  PublishLocked();
  Trace().Write("CursorShareStarted", kInformation, {Hex("Monitor", reinterpret_cast<uintptr_t>(monitor))});
}

void CursorShare::Stop() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    // The thread is moved out and joined with the lock released, because Run and Query take mu_
    // and a join under it could deadlock.
    t = std::move(thread_);
    running_ = false;
    monitor_ = nullptr;
    PublishLocked();
    if (stopEvent_) stopEvent_->Set();
  }
  if (t.joinable()) t.join();
  std::lock_guard lock(mu_);
  // Cleared only after the join, since a Query in flight could otherwise write the old cursor
  // back. A zero byteCount_ makes GetShape answer STATUS_NOT_FOUND.
  visible_ = false;
  shapeId_ = type_ = width_ = height_ = pitch_ = hotX_ = hotY_ = byteCount_ = 0;
  PublishLocked();
  if (named_) named_->Set();
}

// Call this only after Stop: Run waits on the raw event pointer with hwMu_ already released.
void CursorShare::CloseHardwareEvent() {
  std::lock_guard lock(hwMu_);
  hwEvent_.reset();
}

void CursorShare::Run() {
  for (;;) {
    platform::Event* stop = nullptr;
    platform::Event* hw = nullptr;
    {
      std::lock_guard lock(mu_);
      stop = stopEvent_.get();
    }
    {
      std::lock_guard lock(hwMu_);
      hw = hwEvent_.get();
    }
    // Until Setup has made the event, the worker looks again every 100 ms while still reacting to
    // a stop.
    if (!hw) {
      if (stop->Wait(100) == platform::WAIT_OBJECT_0) return;
      continue;
    }
    uint32_t r = platform::WaitAny({stop, hw}, platform::INFINITE);
    if (r == platform::WAIT_OBJECT_0) return;
    if (r == platform::WAIT_OBJECT_0 + 1) {
      Query();
    } else if (r == platform::WAIT_FAILED) {
      // The pause keeps a wait that fails repeatedly from spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

void CursorShare::Query() {
  IDDCX_MONITOR monitor;
  IDARG_IN_QUERY_HWCURSOR in{};
  {
    std::lock_guard lock(mu_);
    monitor = monitor_;
    if (!monitor || scratch_.empty()) return;
    in.LastShapeId = shapeId_;
    in.ShapeBufferSizeInBytes = kCursorShapeBytes;
    // The class extension fills scratch_ with mu_ released, so readers are not held up by the
    // call; shape_ changes only under the lock and does not show a half-written image.
    in.pShapeBuffer = scratch_.data();
  }
  NTSTATUS s;
  IDARG_OUT_QUERY_HWCURSOR2 out{};
  bool takePosition = true;
  if (Driver().modes2) {
    s = IDD_IS_FUNCTION_AVAILABLE(IddCxMonitorQueryHardwareCursor2) ? IddCxMonitorQueryHardwareCursor2(monitor, &in, &out)
                                                                     : STATUS_SUCCESS;
    // The newer query says whether its position is valid; the older one has no such flag, so its
    // position is always taken.
    takePosition = out.PositionValid != 0;
  } else {
    IDARG_OUT_QUERY_HWCURSOR o1{};
    s = IddCxMonitorQueryHardwareCursor(monitor, &in, &o1);
    out.IsCursorVisible = o1.IsCursorVisible;
    out.X = o1.X;
    out.Y = o1.Y;
    out.IsCursorShapeUpdated = o1.IsCursorShapeUpdated;
    out.CursorShapeInfo = o1.CursorShapeInfo;
  }
  int64_t qpc = 0;
  QueryPerformanceCounter(&qpc);
  std::lock_guard lock(mu_);
  updates_++;
  lastStatus_ = s;
  lastQpc_ = uint64_t(qpc);
  // A failed query keeps the last good cursor and publishes only the status, count and time,
  // without waking readers.
  if (!NT_SUCCESS(s)) {
    PublishLocked();
    return;
  }
  visible_ = out.IsCursorVisible != 0;
  if (takePosition) {
    x_ = out.X;
    y_ = out.Y;
  }
  const auto& si = out.CursorShapeInfo;
  // The product is taken in 64 bits: a pitch and height of 65536 each would wrap to 0 in 32 bits
  // and pass. A 32-row shape with pitch 128 copies 4096 bytes. A refused shape leaves the old one
  // and its id in place.
  if (out.IsCursorShapeUpdated && si.Width != 0 && si.Height != 0 &&
      uint64_t(si.Pitch) * si.Height <= kCursorShapeBytes && !scratch_.empty()) {
    shapeId_ = si.ShapeId;
    type_ = si.CursorType;
    width_ = si.Width;
    height_ = si.Height;
    pitch_ = si.Pitch;
    hotX_ = si.XHot;
    hotY_ = si.YHot;
    byteCount_ = si.Pitch * si.Height;
    std::memcpy(shape_.data(), scratch_.data(), byteCount_);
  }
  PublishLocked();
  if (named_) named_->Set();
}

void CursorShare::Get(platform::vdd::VddCursorInfo* r) {
  std::lock_guard lock(mu_);
  FillLocked(r);
}

void CursorShare::PublishLocked() {
  if (!state_) return;
  platform::vdd::VddCursorInfo reply{};
  FillLocked(&reply);
  state_->Publish(reply);
}

// The caller must hold mu_ and pass a zeroed reply, as the flags are only added and the name gets
// no terminator.
void CursorShare::FillLocked(platform::vdd::VddCursorInfo* r) const {
  r->version = 1;
  if (running_ && monitor_) r->flags |= platform::vdd::kCursorSupported;
  if (visible_) r->flags |= platform::vdd::kCursorVisible;
  if (byteCount_ != 0) r->flags |= platform::vdd::kCursorShapePresent;
  r->x = x_;
  r->y = y_;
  r->shapeId = shapeId_;
  r->type = type_;
  r->width = width_;
  r->height = height_;
  r->pitch = pitch_;
  r->hotX = hotX_;
  r->hotY = hotY_;
  r->updates = updates_;
  r->lastQueryQpc = lastQpc_;
  r->lastStatus = lastStatus_;
  for (size_t i = 0; i < eventName_.size() && i < 63; ++i)
    r->event[i] = char16_t(static_cast<unsigned char>(eventName_[i]));
}

NTSTATUS CursorShare::GetShape(platform::vdd::VddCursorShape* r) {
  std::lock_guard lock(mu_);
  // The size test also covers a shape buffer emptied by a failed allocation in Start.
  if (byteCount_ == 0 || shape_.size() < byteCount_) return STATUS_NOT_FOUND;
  r->version = 1;
  r->shapeId = shapeId_;
  r->type = type_;
  r->width = width_;
  r->height = height_;
  r->pitch = pitch_;
  r->hotX = hotX_;
  r->hotY = hotY_;
  r->byteCount = byteCount_;
  r->reserved = 0;
  std::memcpy(r->bytes, shape_.data(), byteCount_);
  return STATUS_SUCCESS;
}

}  // namespace qelvdd
