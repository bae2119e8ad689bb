#pragma once
// Input that programs synthesise: mouse input (moves, buttons, wheels), keyboard input
// (recorded only: nothing on this desktop reads keys), the synthetic pen device and touch
// injection. Mouse input moves the desktop's pointer and reaches the
// low-level mouse hooks; its moves, and the moves of pen and touch contacts (with the
// pen-and-touch signature), are device moves that the hooks of low_level_hooks.h may swallow.
// Pen and touch contacts going down or up reach the hooks as the left button with the signature.
// On the X desktop the moves, buttons, wheels and keys (pen and touch as the pointer and its left
// button) also reach the X server through XTest, at the same desktop (root) positions. While a
// test asks for it, every call is recorded in order; tests can also make each facility
// unavailable or failing. All of it lives in the calling process.
#include <cstdint>
#include <vector>

#include "platform/display/topology.h"

namespace platform::desktop {

// ---- mouse ----

inline constexpr uint32_t kMouseEventMove = 0x0001;
inline constexpr uint32_t kMouseEventLeftDown = 0x0002;
inline constexpr uint32_t kMouseEventLeftUp = 0x0004;
inline constexpr uint32_t kMouseEventRightDown = 0x0008;
inline constexpr uint32_t kMouseEventRightUp = 0x0010;
inline constexpr uint32_t kMouseEventMiddleDown = 0x0020;
inline constexpr uint32_t kMouseEventMiddleUp = 0x0040;
inline constexpr uint32_t kMouseEventWheel = 0x0800;
inline constexpr uint32_t kMouseEventHWheel = 0x1000;
inline constexpr uint32_t kMouseEventVirtualDesk = 0x4000;
inline constexpr uint32_t kMouseEventAbsolute = 0x8000;

struct MouseInput {
  int32_t dx = 0, dy = 0;  // absolute: 0..65535 over the primary display or the virtual desktop
  int32_t mouseData = 0;   // wheel delta
  uint32_t flags = 0;
  uint64_t extraInfo = 0;
  bool operator==(const MouseInput&) const = default;
};

// Sends the inputs as one uninterrupted sequence; returns how many were taken (0 when refused).
uint32_t SendInput(const std::vector<MouseInput>& inputs);

// ---- keyboard ----

inline constexpr uint32_t kKeyEventExtendedKey = 0x0001;
inline constexpr uint32_t kKeyEventKeyUp = 0x0002;
inline constexpr uint32_t kKeyEventUnicode = 0x0004;
inline constexpr uint32_t kKeyEventScanCode = 0x0008;

inline constexpr uint16_t kVkVolumeDown = 0xAE;
inline constexpr uint16_t kVkVolumeUp = 0xAF;

struct KeyboardInput {
  uint16_t virtualKey = 0;
  uint16_t scanCode = 0;  // or the character with kKeyEventUnicode
  uint32_t flags = 0;
  uint64_t extraInfo = 0;
  bool operator==(const KeyboardInput&) const = default;
};

// The same for key presses and releases.
uint32_t SendInput(const std::vector<KeyboardInput>& inputs);

// ---- pointers (pen and touch) ----

inline constexpr uint32_t kPointerTypeTouch = 2;
inline constexpr uint32_t kPointerTypePen = 3;

inline constexpr uint32_t kPointerFlagNew = 0x00000001;
inline constexpr uint32_t kPointerFlagInRange = 0x00000002;
inline constexpr uint32_t kPointerFlagInContact = 0x00000004;
inline constexpr uint32_t kPointerFlagFirstButton = 0x00000010;
inline constexpr uint32_t kPointerFlagSecondButton = 0x00000020;
inline constexpr uint32_t kPointerFlagPrimary = 0x00002000;
inline constexpr uint32_t kPointerFlagCanceled = 0x00008000;
inline constexpr uint32_t kPointerFlagDown = 0x00010000;
inline constexpr uint32_t kPointerFlagUpdate = 0x00020000;
inline constexpr uint32_t kPointerFlagUp = 0x00040000;

inline constexpr uint32_t kPenFlagBarrel = 0x1;
inline constexpr uint32_t kPenFlagInverted = 0x2;
inline constexpr uint32_t kPenFlagEraser = 0x4;
inline constexpr uint32_t kPenMaskPressure = 0x1;
inline constexpr uint32_t kPenMaskTiltX = 0x4;
inline constexpr uint32_t kPenMaskTiltY = 0x8;

inline constexpr uint32_t kTouchMaskContactArea = 0x1;
inline constexpr uint32_t kTouchMaskPressure = 0x4;

inline constexpr uint32_t kFeedbackDefault = 1;

// The signature the system writes into the extra information of mouse events it makes from pen
// input (touch adds kTouchSignatureBit); the low byte is free.
inline constexpr uint64_t kPenTouchSignature = 0xFF515700;
inline constexpr uint64_t kTouchSignatureBit = 0x80;

struct PointerInfo {
  uint32_t type = 0;
  uint32_t id = 0;
  uint32_t flags = 0;
  int32_t x = 0, y = 0;  // desktop pixels
  bool operator==(const PointerInfo&) const = default;
};

struct PenInfo {
  PointerInfo pointer;
  uint32_t penFlags = 0;
  uint32_t penMask = 0;
  uint32_t pressure = 0;  // 0..1024
  int32_t tiltX = 0, tiltY = 0;
  bool operator==(const PenInfo&) const = default;
};

struct TouchInfo {
  PointerInfo pointer;
  uint32_t touchFlags = 0;
  uint32_t touchMask = 0;
  display::Rect contact;
  uint32_t orientation = 0;
  uint32_t pressure = 0;
};

using SyntheticPointerDevice = uint64_t;  // 0 = none

// The synthetic pointer functions, looked up by name in the system's user-interface library:
// each is null when the system lacks it.
struct SyntheticPointerFunctions {
  using Create = SyntheticPointerDevice (*)(uint32_t pointerType, uint32_t maxCount, uint32_t feedbackMode);
  using Inject = bool (*)(SyntheticPointerDevice device, const PenInfo* pens, uint32_t count);
  using Destroy = void (*)(SyntheticPointerDevice device);
  Create create = nullptr;
  Inject inject = nullptr;
  Destroy destroy = nullptr;
};
SyntheticPointerFunctions LookupSyntheticPointerFunctions();

// Touch injection: initialised once per process for up to maxCount contacts.
bool InitializeTouchInjection(uint32_t maxCount, uint32_t feedbackMode);
bool InjectTouchInput(const TouchInfo* touches, uint32_t count);

// ---- tests ----

struct InjectionFaults {
  bool syntheticPenMissing = false;      // the lookup finds nothing
  bool syntheticPenCreateFails = false;
  bool syntheticPenInjectFails = false;
  bool touchInitFails = false;
  bool touchInjectFails = false;
  bool sendInputFails = false;  // mouse and keyboard input alike
};
void SetInjectionFaults(const InjectionFaults& faults);

struct InjectedInput {
  enum class Kind { kMouse, kPen, kTouch, kTouchInit, kPenCreate, kPenDestroy, kKeyboard };
  Kind kind = Kind::kMouse;
  bool accepted = false;
  std::vector<MouseInput> mouse;
  std::vector<KeyboardInput> keys;
  std::vector<PenInfo> pens;
  std::vector<TouchInfo> touches;
};
// From now on every call is recorded (on) or none is and the record goes (off, as at start).
void RecordInjectedInput(bool on);
// Everything recorded since the last call, in order; clears the record.
std::vector<InjectedInput> TakeInjectedInput();
// Forgets the record (and records no more), the faults, the touch initialisation and the pen
// devices.
void ResetInjection();

}  // namespace platform::desktop
