#pragma once
// Decides when the captured desktop has settled after a cast session starts or the frame
// source is re-opened (the shell's desktop window covers the monitor, the secondary taskbar
// is back, no black borders), and writes a one-second redraw report after each start.
// Runs on the cast loop's thread only; only when the device rotates the picture itself.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/display/topology.h"

namespace host {

// Whether the captured monitor showed a secondary taskbar when it last settled or at the last
// periodic check: -1 not known yet, else 0 or 1. Read and written by the cast loop only.
inline std::atomic<int32_t> SecondaryTaskbarSeen{-1};

// What the settle step reads of the frame source.
class ISettleSource {
 public:
  virtual ~ISettleSource() = default;
  virtual bool FrameWasUpdated() const = 0;
  virtual int DirtyPercent() const = 0;
  virtual int BlackEdgePercent() const = 0;
  virtual int32_t DesktopLeft() const = 0;
  virtual int32_t DesktopTop() const = 0;
  virtual int32_t DesktopWidth() const = 0;
  virtual int32_t DesktopHeight() const = 0;
};

// A visible window of class "Shell_SecondaryTrayWnd" inside the monitor that spans its full
// width along its top or bottom edge, or its full height along its left or right edge.
bool HasSecondaryTaskbar(const platform::display::Rect& monitor);

inline constexpr int kBigUpdatePercent = 12;
inline constexpr int64_t kBigUpdateGapUs = 25000;
inline constexpr int kAnimatedRun = 30;
inline constexpr int64_t kShellQuietUs = 30000;
inline constexpr int64_t kShellReadyUs = 80000;
inline constexpr int64_t kSettleCapUs = 1500000;
inline constexpr int64_t kSettleCapRotationUs = 1200000;
inline constexpr int64_t kBlackWaitUs = 2500000;
inline constexpr int kBlackEdgePercent = 8;
inline constexpr int64_t kRedrawReportUs = 1000000;
inline constexpr size_t kRedrawReportEntries = 200;
inline constexpr int64_t kTaskbarCheckUs = 2000000;

class DesktopSettle {
 public:
  // log: where the lines go (default: the program's log).
  explicit DesktopSettle(bool clientRotates, std::function<void(const std::string&)> log = {});

  // Once per cast-loop iteration after the acquire (r = 0: new frame), at steady time now (µs).
  // Returns whether the desktop is still settling.
  bool Step(int r, int64_t now, const ISettleSource& source);
  // After a successful re-open inside the session.
  void RestartAsRotationEvent();
  bool Settling() const { return settling_; }

 private:
  void Decide(int r, int64_t now, const ISettleSource& source, const platform::display::Rect& monitor);
  void CheckTaskbar(const platform::display::Rect& monitor);

  bool clientRotates_;
  std::function<void(const std::string&)> log_;
  bool settling_;
  bool rotationEvent_ = false;
  int64_t settleStart_ = 0;
  int64_t reportStart_ = 0;
  std::vector<std::pair<int64_t, int>> entries_;
  int64_t lastBigUpdate_ = 0;
  int bigRun_ = 0;
  int64_t shellReady_ = 0;
  int64_t firstUpdateAfterShell_ = 0;
  bool blackLogged_ = false;
  bool hadTaskbar_;
  int64_t lastTaskbarCheck_ = 0;
};

}  // namespace host
