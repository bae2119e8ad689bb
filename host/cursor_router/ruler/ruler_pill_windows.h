#pragma once
// The ruler pills' windows on the hook thread: one topmost layered window per pill (it takes
// the pointer, unlike the lights), the drag that a button press on a pill starts (the pill
// holds the capture and the pointer stays on the pill's monitor), and the wheel over a pill.
// Every event goes to RulerShared's queue.
//
// Lifetime: made by the plugin and handed to the router state as its pill hooks; every call
// arrives on the hook thread, which owns the windows, the pill records and the drag. Only one
// instance lives at a time (the window procedure finds it through a process-wide pointer).
#include <cstdint>
#include <memory>
#include <vector>

#include "host/cursor_router/core/cursor_router_state.h"
#include "host/cursor_router/ruler/ruler_pills.h"
#include "platform/desktop/windows/window_system.h"

namespace host {

inline constexpr const char* kPillWindowClass = "QelEdgeLedPill";
inline constexpr const char* kPillWindowTitle = "QEL led pill";

class RulerPillWindows : public RulerPillHooks {
 public:
  RulerPillWindows();
  ~RulerPillWindows() override;
  RulerPillWindows(const RulerPillWindows&) = delete;
  RulerPillWindows& operator=(const RulerPillWindows&) = delete;

  void RefreshPills(const std::vector<EdgeLight>& lights) override;
  void DestroyPills() override;
  void RaisePills() override;

  // Read by tests while the hook thread is idle.
  std::vector<RulerPill> Pills() const;
  std::vector<platform::desktop::WindowHandle> Windows() const { return windows_; }
  bool Dragging() const { return dragging_; }
  uint64_t Renders() const { return renders_; }

  static intptr_t PillWindowProc(platform::desktop::WindowHandle window, uint32_t message, uint64_t wParam,
                                 int64_t lParam);

 private:
  intptr_t Handle(platform::desktop::WindowHandle window, RulerPill* pill, uint32_t message, uint64_t wParam,
                  int64_t lParam);
  void Render(size_t i);
  void StartDrag(platform::desktop::WindowHandle window, const RulerPill& pill);
  void DragUpdate(int32_t phase);
  void EndDrag();
  void DropWindows();

  std::vector<platform::desktop::WindowHandle> windows_;
  std::vector<std::unique_ptr<RulerPill>> pills_;  // same order; the windows point at them
  bool dragging_ = false;
  platform::desktop::WindowHandle dragWindow_ = 0;
  int32_t dragStartX_ = 0, dragStartY_ = 0;
  PixelRect dragTarget_;
  bool dragVertical_ = false;
  double dragScale_ = 0;
  int32_t wheelRemainder_ = 0;
  uint64_t renders_ = 0;
};

// Platform thread: starts the hook thread, stores the monitors whose edges carry pills and asks
// the hook thread for a refresh.
void SetInteractiveRects(std::vector<PixelRect> rects);
// Platform thread, after SetInteractiveRects: stores the names and the ruler switch, and asks
// for a refresh.
void SetRulerLabels(bool on, std::vector<RulerLabel> labels);

// The band a taskbar takes on the given edge of the monitor nearest the zone's centre; 0 when
// none or unknown.
int32_t WorkAreaBand(const CursorZone& zone, int32_t side);

}  // namespace host
