#pragma once
// The virtual HID device's digitizer on the X desktop: the system associates it with the
// virtual monitor, so that a touch at a point of the tablet lands on the same point of its
// monitor, not of the whole screen.
// - Where the device is a real HID device of the kernel (uhid), the X server's input devices it
//   brings are bound to the monitor: their "Coordinate Transformation Matrix" maps the whole
//   digitizer onto the monitor's part of the screen, again whenever devices come or the
//   monitors change (XDigitizerBinding).
// - Where there is none, the device's touch and pen reports become the server's pointer
//   (XTest) on the monitor (XDigitizerPointer): the first contact down moves it with the left
//   button held; the pen moves it while in range (hover), its tip holds the left button, the
//   tip with the barrel button the right one.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/display/topology.h"

namespace platform::display::x11 {
class Connection;
}

namespace platform::desktop {

class XInput;

namespace x11 {

// The virtual monitor's place on the desktop: the active display an indirect display driver
// added; none without one.
std::optional<display::Rect> VirtualMonitorRect();

// The transformation matrix (row-major, 3×3) that maps a digitizer's [0, 1] square onto the
// rectangle of a screen of the given size.
struct Matrix {
  float m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
};
Matrix MatrixOnto(const display::Rect& r, int32_t screenWidth, int32_t screenHeight);

// Binds every input device of the server whose name starts with the prefix to the virtual
// monitor, once. The number of devices bound; -1 with why when the server cannot be reached or
// has no XInput 2.
int BindInputDevices(const std::string& namePrefix, std::string* why);

// Keeps the devices of the prefix bound from its own thread, with its own connection, until
// destroyed (which joins it).
class XDigitizerBinding {
 public:
  explicit XDigitizerBinding(std::string namePrefix);
  ~XDigitizerBinding();
  XDigitizerBinding(const XDigitizerBinding&) = delete;
  XDigitizerBinding& operator=(const XDigitizerBinding&) = delete;

 private:
  void Run();
  std::string prefix_;
  int wake_ = -1;
  std::thread thread_;
};

// What one report asks of the pointer: a move to a point of the digitizer (0..32767 both
// ways) and the button that is to be down (1 left, 3 right, 0 none).
struct PointerStep {
  bool pointer = false;  // a touch or pen report
  bool move = false;
  uint16_t x = 0, y = 0;
  uint8_t button = 0;
};

// The touch (id 1, 102 bytes) and pen (id 2, 12 bytes) reports of the virtual HID device, read
// into pointer steps: the first contact down leads until it lifts (an unconfident contact is
// cancelled), and another leads from the next report on; the pen moves the pointer while in
// range, its tip is the left button, the tip with the barrel button the right one. Bytes of any
// other form are no pointer input.
class DigitizerReports {
 public:
  PointerStep Take(const uint8_t* bytes, size_t length);
  void Reset();

 private:
  int touchId_ = -1;  // the contact the pointer follows
  uint8_t touchButton_ = 0;
  uint8_t penButton_ = 0;
};

// The reports of one virtual HID device as the server's pointer. Thread-safe; the connection
// is opened on the first report and again after the server went away.
class XDigitizerPointer {
 public:
  XDigitizerPointer();
  ~XDigitizerPointer();
  XDigitizerPointer(const XDigitizerPointer&) = delete;
  XDigitizerPointer& operator=(const XDigitizerPointer&) = delete;

  // One input report, report id first: 1 touch, 2 pen; others are not pointer input.
  void Report(const uint8_t* bytes, size_t length);
  // Lets go of the buttons it holds.
  void Release();

 private:
  bool Ready();
  bool Place(uint16_t x, uint16_t y, int32_t* px, int32_t* py);
  void Hold(uint8_t button);

  std::mutex mu_;
  std::unique_ptr<display::x11::Connection> conn_;
  std::unique_ptr<XInput> input_;
  DigitizerReports reports_;
  uint8_t held_ = 0;  // the button down now (1 left, 3 right), 0 none
  std::optional<display::Rect> monitor_;
  uint64_t monitorAtMs_ = 0;
};

}  // namespace x11
}  // namespace platform::desktop
