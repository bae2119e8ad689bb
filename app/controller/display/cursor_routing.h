#pragma once
// The cursor router's switches (routing by real size, easy crossing), the size-calibration mode
// with its ruler overlay, and the ruler's drags and wheel steps that move and resize displays in
// the millimetre layout.
//
// Owned by DashboardController; lives as long as it. Ruler events arrive on the event loop one
// at a time.
#include "app/controller/core/controller_context.h"
#include "app/link/display/display_models.h"
#include "app/link/display/physical_layout.h"

#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace app {

struct RulerEvent;
struct RulerRect;

// A ruler drag from its press to its release.
struct RulerDrag {
  QString gdiName;
  double min = 0;
  double max = 0;
  PhysPoint start;
  bool vertical = false;
};

class CursorRouting {
 public:
  static constexpr qint64 kCursorPushMs = 16;
  static inline const QString kEnabledKey = QStringLiteral("cursor_router_enabled");
  static inline const QString kEasyKey = QStringLiteral("cursor_easy");
  // Sides along the edge below this are not taken by a wheel step.
  static constexpr double kMinSpanMm = 20;
  static constexpr double kMinInch = 3.0;
  static constexpr double kMaxInch = 120.0;

  explicit CursorRouting(ControllerContext& ctx);
  ~CursorRouting();
  CursorRouting(const CursorRouting&) = delete;
  CursorRouting& operator=(const CursorRouting&) = delete;

  void setCursorRouterEnabled(bool on);
  void setEasyCursor(bool on);
  void setSizeCalibration(bool on);

  // Start-up: the ruler-event handler and the two switches.
  QCoro::Task<void> loadCursorRouter();
  void pushRuler(bool force = false);
  void onRulerEvent(const RulerEvent& event);
  QString rulerName(const DisplayInfo& display) const;
  // Stops the cursor-push timer (dispose).
  void cancelTimers();

  bool cursorRouterEnabled = true;
  // False where the system gives the router no pointer hook: it is off whatever the switch says.
  bool routerOffered = true;
  bool easyCursor = true;
  bool sizeCalibration = false;
  bool calibrationDirty = false;
  std::optional<RulerDrag> rulerDrag;

 private:
  void resizePhysAround(const DisplayInfo& display, const PhysRect& rect, const RulerEvent& event);
  void setPhysRectMmOnly(const QString& gdiName, const PhysRect& rect);
  void onCursorPushTimer();

  ControllerContext& ctx_;
  QList<RulerRect> lastRulerRects_;
  QString lastRulerSignature_;
  bool rulerSent_ = false;
  std::unique_ptr<TimerHandle> cursorPushTimer_;
};

}  // namespace app
