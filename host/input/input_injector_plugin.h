#pragma once
// The input injector: the channel "com.qel/input_injector" that turns a device's touch, pen and
// mouse records into input of the desktop. Touch and pen go to the virtual HID device when it
// is usable (with the gesture logic: deferred touches, taps, drags, long press to right click,
// stale contacts, pen idle lift), otherwise to the system's pen, touch and mouse injection.
//
// Lifetime: one per process, owned by the engine's plugin registrar; everything runs on the
// platform thread. The tick timer runs only while something is held; the destructor stops it,
// lets go of what the system path holds down, removes the log hook, destroys the synthetic pen
// and closes the virtual HID device (held contacts are not lifted: the device's lease does that).
// What the system path presses (mouse buttons, touch contacts, the synthetic pen) is kept, and
// let go at a lift of all input (link drop, session end, input reset) and at a change of path.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/engine.h"
#include "host/input/injector_timer.h"
#include "host/input/input_records.h"
#include "host/input/virtual_hid_device.h"
#include "platform/desktop/pointer/input_injection.h"
#include "platform/desktop/windows/window_system.h"

namespace host {

inline constexpr const char* kInputInjectorChannel = "com.qel/input_injector";
inline constexpr uint32_t kTickMs = 16;
inline constexpr int64_t kStaleContactMs = 1000;
inline constexpr int64_t kPenIdleHoverMs = 300;
inline constexpr int64_t kPenIdleTipMs = 5000;
inline constexpr double kDefaultDragThreshold = 12.0;

struct InjectorOptions {
  std::function<int64_t()> nowMs;               // monotonic milliseconds; default: steady clock
  std::unique_ptr<InjectorTimer> timer;         // default: a timer of the platform thread
  std::function<void(const std::string&)> log;  // default: the process log
};

class InputInjectorPlugin : public engine::Plugin {
 public:
  static void Register(engine::PluginRegistrar* registrar);

  InputInjectorPlugin(std::unique_ptr<engine::MethodChannel> channel, InjectorOptions options = {});
  ~InputInjectorPlugin() override;
  InputInjectorPlugin(const InputInjectorPlugin&) = delete;
  InputInjectorPlugin& operator=(const InputInjectorPlugin&) = delete;

  void HandleMethodCall(const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result);

  void Inject(const std::string& text);
  void Tick();
  void LiftAll(int64_t now);

  // Read by tests.
  double dragThreshold() const { return dragThreshold_; }
  const TargetRect& target() const { return target_; }
  bool useDriverInput() const { return useDriverInput_; }
  bool TimerRunning() const { return timer_->Running(); }

 private:
  enum class Path { kNone, kHid, kSystem };

  struct ContactSlot {
    bool active = false;
    bool tap = false;      // a tap's contact, lifted by the next tick
    int32_t clientId = 0;
    int32_t px = 0, py = 0;  // desktop position (system touch)
    int32_t x = 0, y = 0;    // raw position (virtual HID)
    int32_t pressure = 512;  // system touch; kept across reuse
    bool cancelled = false;
    int64_t downMs = 0;
    int64_t lastMs = 0;  // time of the contact's last record
  };
  struct PendingTouch {
    bool active = false;
    int32_t clientId = 0;
    int32_t x = 0, y = 0;
    int64_t downMs = 0;
  };
  struct LongPressCandidate {
    int slot = -1;
    int64_t startMs = 0;
    int32_t x = 0, y = 0;
  };
  struct PenRightClick {
    int state = 0;
    int32_t x = 0, y = 0;
    bool hasClient = false;
    int32_t clientId = 0;
  };
  struct HidPenState {
    bool inRange = false, tip = false, barrel = false, eraser = false;
    int32_t x = 0, y = 0, pressure = 0, tiltX = 0, tiltY = 0;
    int64_t lastMs = 0;
  };
  struct SyntheticPen {
    platform::desktop::SyntheticPointerDevice device = 0;
    bool tried = false;
    platform::desktop::SyntheticPointerFunctions fns;
    bool inRange = false;
    bool contact = false;
    int32_t px = 0, py = 0;
    uint32_t pressure = 0;
    int32_t tiltX = 0, tiltY = 0;
    uint32_t penFlags = 0;
  };

  static void InjectTimerProc();
  int64_t Now() const { return options_.nowMs(); }
  void Log(const std::string& line) const { options_.log(line); }
  void EnsureTimer();
  void DropState();
  int FreeSlot() const;
  int SlotOf(int32_t clientId) const;
  bool AnySlotActive() const;

  // Gesture logic of the virtual HID path.
  void DispatchRecord(const InjectRecord& r, const std::optional<DesktopPoint>& at, Path path, int64_t now);
  void HidPenRecord(const InjectRecord& r, int64_t now);
  void HandleTouch(const InjectRecord& r, int64_t now);
  void SubmitTouchFrame(int liftedSlot);
  void SubmitPen();
  void LiftPen();
  void CancelStaleContacts(int64_t now, int64_t maxAge);
  void PromotePendingTouch();
  void HoldTick(int64_t now);
  void StartRightClick(int32_t x, int32_t y, int32_t clientId, int64_t heldMs);
  double TargetDistance(double dx, double dy) const;
  void LiftAllOn(int64_t now, bool hidPath);

  // Back-ends.
  void BuildTouchRecord(const TouchFrame& frame);
  void BuildPenRecord(const PenReport& pen);
  void SendMouseInput(const InjectRecord& r, int32_t px, int32_t py);
  // Lets go of what the system path holds down: the mouse buttons and, with contacts, the
  // system touch contacts and the synthetic pen.
  void ReleaseSystemInput(bool contacts);
  void InjectSyntheticPen(const InjectRecord& r, int32_t px, int32_t py);
  void SyntheticPenKeepAlive();
  void InjectTouchContact(const InjectRecord& r, int32_t px, int32_t py);
  void InjectTouchFrame(int changedSlot, char action);
  void MouseLogHook(int code, uint32_t message, const platform::desktop::MouseHookData& data);
  void PumpHook();

  // Channel.
  void SetTarget(const engine::EncodableMap& args);
  bool CaptionRule(const InjectRecord& r, const std::optional<DesktopPoint>& at);

  std::unique_ptr<engine::MethodChannel> channel_;
  InjectorOptions options_;
  std::unique_ptr<InjectorTimer> timer_;

  // Settings.
  bool logging_ = false;
  bool useDriverInput_ = true;
  int32_t holdMs_ = 500;
  bool captionMouse_ = false;
  bool touchDefer_ = true;
  double dragThreshold_ = kDefaultDragThreshold;
  TargetRect target_;

  // Gesture state.
  ContactSlot slots_[kMaxContacts];
  PendingTouch pending_;
  int tapRelease_ = -1;
  LongPressCandidate longPress_;
  PenRightClick rightClick_;
  HidPenState pen_;
  bool dirty_ = false;
  bool touchSent_ = false;
  bool penSent_ = false;
  Path path_ = Path::kNone;
  uint32_t loggedCode_ = 0;

  bool captionDrag_ = false;
  int32_t captionDragId_ = -1;

  // Back-end state.
  static constexpr uint32_t kHeldLeft = 1, kHeldRight = 2;
  uint32_t heldButtons_ = 0;  // mouse buttons pressed through the system and not let go
  VirtualHidDevice hid_;
  SyntheticPen synthPen_;
  bool touchInitialised_ = false;
  std::unique_ptr<platform::desktop::MouseHook> hook_;
};

}  // namespace host
