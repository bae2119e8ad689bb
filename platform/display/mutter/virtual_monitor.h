#pragma once
// A monitor of mutter's own making for the virtual display: a remote-desktop session with a
// screen-cast session tied to it, RecordVirtual without the cursor, and the PipeWire stream of
// that monitor taken at the modes the monitor offers (the first is the one mutter makes); the
// cursor, as metadata, from a recording of the monitor once mutter listed it. mutter ends the sessions, and removes the monitor, when this object goes or when the
// process's bus connection closes. Its calls go to the mutter that made it (the bus's unique name
// of its owner at the start), never to another that took mutter's names since.
//
// Lifetime: the owner (the driver host's monitor) keeps it while the monitor is plugged.
// Frames arrive on the stream's PipeWire thread and are kept as the latest one; the calls here
// are safe from any thread but block on the bus: off the window's thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/display/mutter/pipewire_stream.h"
#include "platform/display/mutter/virtual_modes.h"
#include "platform/display/topology.h"

typedef struct _GVariant GVariant;
typedef struct _GDBusConnection GDBusConnection;

namespace platform::display::mutter {

class MonitorRecording;

class VirtualMonitor {
 public:
  // modes: what the monitor offers, the one to show first. Null with why.
  static std::unique_ptr<VirtualMonitor> Create(const std::vector<Mode>& modes, std::string* why);
  ~VirtualMonitor();
  VirtualMonitor(const VirtualMonitor&) = delete;
  VirtualMonitor& operator=(const VirtualMonitor&) = delete;

  // The connector mutter gave the monitor once it listed it ("Meta-1"); empty before.
  std::string Connector();
  // Waits (bounded) until mutter lists the monitor; false with why.
  bool WaitListed(uint32_t ms, std::string* why);
  // After a WaitListed that failed because the stream was never linked: NeverLinked, or
  // NoSessionManager when no session manager runs to link it; None otherwise.
  MonitorLoss Unlinked() const { return unlinked_; }
  // The stream's object path (the remote-desktop session's input names it).
  const std::string& StreamPath() const { return streamPath_; }
  const std::string& RemoteSessionPath() const { return rdSession_; }
  // False once mutter closed the session or PipeWire dropped the stream, or once the mutter that
  // made it, or the bus it was made on, went away (asked of the bus at most every quarter second).
  bool Alive();
  // Why it is not alive: the desktop's compositor, the session bus or PipeWire went away, or
  // mutter ended the stream; empty while alive.
  std::string GoneWhy();
  // The same as a cause; MonitorLoss::None while alive.
  MonitorLoss GoneCause();

  // Shows the monitor at mode: its stream is offered that size and rate, and mutter resizes the
  // monitor to it; waits (bounded) until mutter lists it so. False with why.
  bool SetMode(const Mode& mode, std::string* why);
  // The modes it can be shown at, for every process to read (OfferedModes): those of modes its
  // stream carries (mutter runs it at 60 Hz at most); those it was made with until this is called.
  void SetOffered(const std::vector<Mode>& modes);

  // Grows with every frame mutter delivered (it sends on damage).
  uint64_t FrameSequence();
  // Copies the latest frame (BGRA, alpha 255) into bgra (height rows of pitch bytes), the part
  // that fits; false before the first frame.
  bool LatestFrame(uint8_t* bgra, uint32_t pitch, uint32_t width, uint32_t height, uint32_t* gotWidth = nullptr,
                   uint32_t* gotHeight = nullptr);
  StreamCursor Cursor();
  PipeWireStream& Stream() { return *stream_; }
  // The stream whose metadata is the cursor over the monitor (the pictures' own before it is listed).
  PipeWireStream& CursorStream();

  // Input through the remote-desktop session, in the stream's pixels; false with mutter's reason.
  // mutter 43 has no pen tool: a pen is a pointer.
  bool TouchDown(uint32_t slot, double x, double y, std::string* why);
  bool TouchMotion(uint32_t slot, double x, double y, std::string* why);
  bool TouchUp(uint32_t slot, std::string* why);
  bool PointerMotion(double x, double y, std::string* why);
  // button: a Linux input code (BTN_LEFT 0x110).
  bool PointerButton(int32_t button, bool pressed, std::string* why);
  // Smooth scrolling by dx, dy; finish ends a scroll.
  bool PointerAxis(double dx, double dy, bool finish, std::string* why);
  bool Keysym(uint32_t keysym, bool pressed, std::string* why);

 private:
  VirtualMonitor() = default;
  void Close();
  // Records the listed monitor for its cursor, on a thread of its own that makes the recording
  // again whenever mutter ended it; without one the cursor stays hidden.
  void RecordCursor(const std::string& connector);
  void KeepCursor(const std::string& connector);
  bool Notify(const char* method, GVariant* params, std::string* why);
  // Checks (under checkMu_) the owner and the bus; sets gone_ for good.
  void CheckLocked();

  std::string rdSession_, scSession_, streamPath_;
  std::string owner_;                   // mutter's unique name on the bus
  GDBusConnection* bus_ = nullptr;      // the connection the sessions were made on
  std::string gone_;                    // why it died; empty while alive
  MonitorLoss cause_ = MonitorLoss::None;
  std::chrono::steady_clock::time_point checkedAt_{};
  std::chrono::steady_clock::time_point streamEndedAt_{};  // when the stream was first seen ended
  std::chrono::steady_clock::time_point unansweredSince_{};  // since when the bus did not answer
  std::vector<std::string> before_;  // connectors listed before the monitor came
  std::string connector_;
  MonitorLoss unlinked_ = MonitorLoss::None;
  std::unique_ptr<PipeWireStream> stream_;
  Mode mode_;
  std::unique_ptr<MonitorRecording> cursor_;  // under mu_
  // A mode being taken: no cursor recording until the stream agreed a newer format and shows the
  // mode, or the time is up.
  struct CursorHold {
    Mode mode;
    uint64_t formats = 0;
    std::chrono::steady_clock::time_point until;
  };
  std::optional<CursorHold> cursorHold_;  // under mu_
  std::thread cursorKeeper_;
  std::condition_variable cursorWake_;
  bool ending_ = false;  // under mu_
  std::vector<Mode> offered_;
  // Answers other processes' mode changes once the monitor is listed; ends first.
  std::unique_ptr<VirtualModeServer> modes_;
  std::mutex mu_;
  std::mutex checkMu_;
};

}  // namespace platform::display::mutter
