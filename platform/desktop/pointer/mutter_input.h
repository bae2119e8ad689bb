#pragma once
// Input on the GNOME desktop: a remote-desktop session of this process's own (mutter takes a
// session's input only from the bus client that made it) with a screen cast of the monitors it
// serves, so a position lands through the stream of the monitor under it, in that stream's
// pixels. Input is queued and sent from a worker thread of its own, which never waits for
// mutter's answer to each call; a pointer or finger moves at most once every 8 ms (mutter answers
// before it handled the event, and a flood of moves would queue up in mutter), moves that a later
// move overtakes merging meanwhile.
//
// The session is made as soon as there is a monitor to serve (the tablet's monitor appeared, or
// input came), before input needs it; a new one, when the monitors changed, is made and settled
// before the old one is dropped, so nothing lands in a session whose devices are not ready. It
// ends with the worker, or with the process's bus connection.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::desktop::mutter_input {

struct Event {
  enum class Kind : uint8_t { kMove, kButton, kWheel, kTouchDown, kTouchMotion, kTouchUp, kKeysym, kKeycode };
  Kind kind = Kind::kMove;
  // A button's Linux input code (BTN_LEFT 0x110), a finger's slot, a keysym or a key code; for a
  // wheel 1 when horizontal.
  uint32_t code = 0;
  int32_t x = 0, y = 0;  // the position; a wheel's clicks in x (positive away from the user, or right)
  bool down = false;
  bool operator==(const Event&) const = default;
};

// A move (the pointer's, or a finger's) joins the queue by replacing the position of the queued
// move of the same pointer or finger when only moves of others stand behind it; presses,
// releases, fingers down or up and keys are never merged and never overtaken. The first from
// events are left as they are. True when merged.
bool MergeInto(std::deque<Event>& queue, const Event& e, size_t from = 0);

// What a position is: a pixel of the desktop's layout over every monitor shown, or a point of
// the virtual monitor (the tablet's, 0..32767 both ways).
enum class Place { kDesktop, kVirtualMonitor };

class Injector {
 public:
  // Input waiting for the worker; past it new input is refused.
  static constexpr size_t kMaxQueued = 1024;
  // Calls sent whose answer has not come.
  static constexpr int kMaxInFlight = 64;

  struct Counts {
    // failed: calls mutter refused; resent: events of those sent again through a new session.
    uint64_t taken = 0, merged = 0, refused = 0, sent = 0, answered = 0, failed = 0, resent = 0, sessions = 0;
  };

  // serving: told (on the worker's thread) when a session starts or stops serving.
  explicit Injector(Place place, std::function<void(bool serving)> serving = {});
  // Drops what waits and lifts what the session holds; waits a bounded time for the worker,
  // which never outlives its use.
  ~Injector();
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;

  // Queues the event; never waits on mutter. False with why when refused (the queue is full, or
  // the injector is stopping). A point on no monitor is dropped by the worker, said in the log.
  bool Post(const Event& e, std::string* why);
  // Lets the worker look at the monitors now (one may have appeared).
  void Prepare();
  bool Serving() const;
  // Waits up to ms until everything taken was sent and answered; false when not.
  bool Flush(int ms) const;
  Counts counts() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// The process's injector of desktop positions (made on first use).
bool MoveTo(int32_t x, int32_t y, std::string* why);
// button: a Linux input code (BTN_LEFT 0x110, BTN_RIGHT 0x111, BTN_MIDDLE 0x112).
bool Button(int32_t button, bool down, std::string* why);
// Wheel clicks (positive away from the user, or right).
bool Wheel(bool horizontal, int32_t steps, std::string* why);
// A finger (slot) down, moved or up at a desktop position.
bool TouchDown(uint32_t slot, int32_t x, int32_t y, std::string* why);
bool TouchMotion(uint32_t slot, int32_t x, int32_t y, std::string* why);
bool TouchUp(uint32_t slot, std::string* why);
bool Keysym(uint32_t keysym, bool down, std::string* why);
// An evdev key code (the scan code's kernel key).
bool Keycode(uint32_t code, bool down, std::string* why);
// The process's injector looks at the monitors now (the tablet's monitor appeared).
void Prepare();
// Waits up to ms until the process's input reached mutter (tests).
bool Flush(int ms);
// What the process's injector did so far (all 0 without one).
Injector::Counts ProcessCounts();
// Drops the process's injector and its session, with bounded waits (exit, tests, and the desktop
// chosen again); the next input makes a new one.
void Reset();

// The virtual HID device's touch (report 1, 102 bytes) and pen (report 2, 12 bytes) reports on
// the tablet's monitor through a session of this process: each finger a touch of its own; the
// pen the pointer (mutter 43 has no pen tool, so no pressure, tilt, eraser or proximity):
// moved while in range, its tip the left button, the tip with the barrel button the right one.
// Other bytes are no input. Thread-safe.
// What the reports held so far: the fingers down and the pen's button.
struct DigitizerState {
  std::array<bool, 256> down{};
  std::array<uint16_t, 256> x{}, y{};
  uint32_t penButton = 0;  // held: BTN_LEFT, BTN_RIGHT or 0
};
// The events a report makes, in order (positions 0..32767 of the monitor).
std::vector<Event> DigitizerEvents(DigitizerState& s, const uint8_t* bytes, size_t length);
// The events that lift what is held.
std::vector<Event> DigitizerRelease(DigitizerState& s);

class Digitizer {
 public:
  explicit Digitizer(std::function<void(bool serving)> serving = {});
  ~Digitizer();
  void Report(const uint8_t* bytes, size_t length);
  // Lifts every finger and the pen's button.
  void Release();
  Injector& injector() { return injector_; }

 private:
  std::mutex mu_;
  DigitizerState state_;
  Injector injector_;
};

// Binds the kernel's HID device of the given vendor and product to the tablet's monitor on
// GNOME: the output key of org.gnome.desktop.peripherals.touchscreen and .tablet for the
// device's "vvvv:pppp" path holds the monitor's [vendor, product, serial], set while the monitor
// is there and reset when destroyed. Works from its own thread.
class OutputBinding {
 public:
  OutputBinding(uint16_t vendor, uint16_t product);
  ~OutputBinding();
  OutputBinding(const OutputBinding&) = delete;
  OutputBinding& operator=(const OutputBinding&) = delete;
  // The settings path of a schema's device ("touchscreens" or "tablets").
  static std::string PathOf(const char* folder, uint16_t vendor, uint16_t product);

  struct Worker;

 private:
  std::shared_ptr<Worker> worker_;
};

}  // namespace platform::desktop::mutter_input
