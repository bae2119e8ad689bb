#pragma once
// The desktop of the stand-in system: one display topology shared by every
// process (SystemRoot()/display/topology.json, read afresh on every call and
// changed under a folder lock), the desktop's contents, and the pointer.
// In an X session the displays are the X server's instead (desktop_backend.h): the same calls
// read and change them through RandR, and the virtual monitor is one of its outputs.
// A change of the displays or of the desktop's activity bumps the topology's
// generation, which other processes can wait on; the pointer keeps its own
// sequence (it changes often and is read cheaply from its own file).
// A display entry of the file that does not read is left out of Read() and written
// back unchanged by every change.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::display {

struct Mode {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t refreshHz = 0;
  uint32_t bitsPerPixel = 32;
  bool interlaced = false;
  bool operator==(const Mode&) const = default;
};

// Settings stored for a display by a mode or position change that updates the
// registry; pending ones wait for the final applying call.
struct StoredSettings {
  Mode mode;
  int32_t x = 0, y = 0;
  uint32_t rotation = 1;
  bool pending = false;
};

struct Rect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
};

struct Display {
  std::string deviceName;  // "\\.\DISPLAY1", given by AddDisplay
  std::string adapterId;   // e.g. "PCI\VEN_1234..." or "ROOT\QELVDD\0000" for the virtual adapter
  std::string monitorId;   // e.g. "MONITOR\QEL0001\{container id}"
  std::string friendlyName;
  uint64_t adapterLuid = 0;  // adapter that renders the display
  int32_t x = 0, y = 0;      // desktop position of the top-left corner
  Mode mode;                 // current mode
  std::vector<Mode> modes;   // modes offered, preferred first
  std::vector<uint8_t> edid;
  uint32_t rotation = 1;     // 1 identity, 2 90°, 3 180°, 4 270°
  uint32_t rotations = 0xF;  // the rotations it can take: bit r - 1 for rotation r (X: its CRTC's)
  bool primary = false;
  bool active = true;
  bool virtualMonitor = false;  // added by an indirect display driver
  uint32_t colorBits = 8;       // 8 SDR, 10 when advanced colour is on
  uint32_t colourMode = 0;      // advanced colour: 0 SDR, 1 wide colour, 2 HDR
  uint32_t sdrWhiteLevel = 1000;  // SDR content brightness, 1000 = 80 nits
  uint32_t ownerPid = 0;        // process that added it (a driver host); 0 = part of the machine.
                                // Displays whose owner has died are dropped by the next read.
  std::string cloneOf;          // in clone topology: the display whose desktop it shows
  std::optional<StoredSettings> stored;
  // Scale steps: the recommended index into the scale table (-1: derived from the mode), the
  // highest step relative to it (none: derived), and the current step relative to it.
  int32_t dpiRecommended = -1;
  std::optional<int32_t> dpiHighest;
  int32_t dpiStep = 0;
  // A compositor that gives each mode its own scales (GNOME): those of the current mode, the
  // mode's preferred one and the one shown (1 = 100 %). Empty and 0 where the steps above apply.
  std::vector<double> scales;
  double preferredScale = 0;
  double scale = 0;

  Rect Bounds() const;  // position and current size (swapped for 90°/270°)
};

// Three upper-case letters of an EDID's manufacturer id ("QEL" for 0x44AC); empty when the EDID is too short.
std::string EdidManufacturer(const std::vector<uint8_t>& edid);

struct Topology {
  uint64_t generation = 0;      // every change, desktop activity included
  uint64_t configChanges = 0;   // changes of the displays only
  std::vector<Display> displays;
};

Topology Read();
// Read() for a loop that asks many times a second: on the X desktop a change made by another
// program shows once the server's notice of it arrives, with no round trip to wait for it.
Topology ReadPolled();
// Adds a display after the others (placed right of the rightmost one unless
// its position is set by the caller with placeExplicitly) and returns its device name.
std::string AddDisplay(Display d, bool placeExplicitly = false);
// False when no display has that name.
bool RemoveDisplay(const std::string& deviceName);
bool UpdateDisplay(const Display& d);
// Runs change on the displays under the topology lock and saves them when it returns true
// (dead owners' displays are dropped first). False when a wanted change could not be written.
bool ChangeTopology(const std::function<bool(Topology&)>& change);
// Waits until the generation differs from since, or ms pass. Returns the current generation.
uint64_t WaitForChange(uint64_t since, uint32_t ms);
// Waits until the display-configuration change count differs from since, or ms pass; works
// across processes. Returns the current count.
uint64_t WaitForConfigChange(uint64_t since, uint32_t ms);
// Why this thread's last AddDisplay, RemoveDisplay, UpdateDisplay or ChangeTopology failed
// (for a log line); empty after one that succeeded.
std::string LastError();
// True when this thread's last AddDisplay failed because the desktop has no free output for
// another display.
bool NoRoomForDisplay();
// Why a virtual monitor that its owner (a live process) still holds left the desktop and is not
// back yet, or why its owner's last one never joined it (its stream was never linked, with or
// without a session manager running); None while every one shows, or where a desktop does not
// tell (the stand-in, X).
enum class MonitorLoss {
  None,
  CompositorGone,
  CompositorRestarted,
  BusGone,
  PipeWireGone,
  StreamEnded,
  NeverLinked,
  NoSessionManager
};
MonitorLoss VirtualMonitorLoss();
// A test desktop with one 1920x1080@60 primary display on the first adapter,
// written when the topology file does not exist yet.
void EnsureDefault();

// ---- desktop contents ----

// Paints the test desktop for a display's frame: a background that depends on
// the display, a moving block, and the frame number written as a barcode in
// the top-left 64x8 pixels (see ReadFrameCounter). bgra: height rows of pitch bytes.
void PaintDesktop(const Display& d, uint64_t frame, uint8_t* bgra, uint32_t pitch, uint32_t width, uint32_t height);
// The frame benchmark's busy scene with the same counter.
void PaintBusyScene(uint64_t frame, uint8_t* bgra, uint32_t pitch, uint32_t width, uint32_t height);
// What the compositor shows for a display's frame: the busy scene while the desktop is busy,
// else the test desktop.
void PaintDesktopFrame(const Display& d, uint64_t frame, uint8_t* bgra, uint32_t pitch, uint32_t width,
                       uint32_t height);
// Reads back the frame number painted by PaintDesktop; none when the pixels hold no counter.
std::optional<uint64_t> ReadFrameCounter(const uint8_t* bgra, uint32_t pitch, uint32_t width, uint32_t height);

// Scripted desktop activity: while still, presents stop (nothing new to show);
// RequestRedraw asks for one present on every display (the "repaint the whole desktop" call).
void SetDesktopStill(bool still);
bool DesktopStill();
// While busy, the compositor paints the frame benchmark's busy scene: a blocky textured picture
// moving a few pixels a frame (much dearer to encode than the plain desktop); the counter stays.
void SetDesktopBusy(bool busy);
bool DesktopBusy();
void RequestRedraw();
uint64_t RedrawRequests();

// ---- pointer ----

struct CursorShape {
  uint32_t id = 0;    // changes with every new shape
  uint32_t type = 2;  // 1 masked colour, 2 alpha
  uint32_t width = 0, height = 0, pitch = 0, hotX = 0, hotY = 0;
  std::vector<uint8_t> bits;  // pitch * height bytes
};

struct Cursor {
  int32_t x = 0, y = 0;  // desktop coordinates
  bool visible = true;
  CursorShape shape;
  uint64_t sequence = 0;  // grows with every change
};

Cursor ReadCursor();
// The same without the shape's bits (shape.bits empty): where it is, whether it shows, which
// shape.
Cursor ReadCursorPlace();
void MoveCursor(int32_t x, int32_t y);
void ShowCursor(bool visible);
// Stores a new shape under a fresh id.
void SetCursorShape(CursorShape shape);

}  // namespace platform::display
