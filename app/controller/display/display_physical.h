#pragma once
// The controller's millimetre map of the desktop: each display's real size, the layout kept in
// step with the display list, its saved form and the user's diagonals, the zones the cursor
// router gets, and the moves of a display in millimetres or pixels that change Windows'
// positions one at a time.
//
// Owned by DashboardController; lives as long as it. Everything runs on the event loop; the
// coroutines check the controller's lifetime after every await.
#include "app/common/async.h"
#include "app/controller/core/controller_context.h"
#include "app/link/display/display_models.h"
#include "app/link/display/display_planning.h"
#include "app/link/display/physical_layout.h"
#include "app/link/display/pixel_placement.h"

#include <QList>
#include <QMap>
#include <QString>

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>

namespace app {

struct CursorZone;

class DisplayPhysicalLayout {
 public:
  static constexpr qint64 kResyncMs = 600;
  static constexpr qint64 kResyncRetryMs = 300;
  static constexpr qint64 kPreviewMs = 40;
  static inline const QString kLayoutKey = QStringLiteral("display_phys_layout_v1");
  static inline const QString kOverrideKey = QStringLiteral("display_phys_override_v1");

  explicit DisplayPhysicalLayout(ControllerContext& ctx);
  ~DisplayPhysicalLayout();
  DisplayPhysicalLayout(const DisplayPhysicalLayout&) = delete;
  DisplayPhysicalLayout& operator=(const DisplayPhysicalLayout&) = delete;

  // ---- what the screens read and call ----
  // Every display of the current list, as resolved now.
  QMap<QString, DisplayPhysical> displayPhysical() const;
  // None when no display has that name or its key is missing; none or ≤ 0 removes the value.
  QCoro::Task<void> setDisplayDiagonal(QString gdiName, std::optional<double> inches);
  void previewDisplayPhysicalPosition(const QString& gdiName, PhysPoint topLeft);
  QCoro::Task<void> applyDisplayPhysicalPosition(QString gdiName, PhysPoint topLeft);
  QCoro::Task<void> applyDisplayPosition(QString gdiName, int x, int y);
  // The resolution verdicts of one display for the display panel.
  QList<ResFit> displayFits(const QString& gdiName) const;

  // ---- used by the other units ----
  QCoro::Task<void> reconcile();
  QList<PhysMonitor> monitors() const;
  DisplayPhysical physicalOf(const DisplayInfo& display) const;
  // "tablet:<id>", the EDID key, "mon:<id>", or none.
  std::optional<QString> physKey(const DisplayInfo& display) const;
  bool persistable(const DisplayInfo& display) const;
  QString physLabelOf(const DisplayInfo& display) const;
  QCoro::Task<void> pushCursorLayout(QList<PhysMonitor> monitors, PhysLayout layout);
  void savePhysLayout();
  void savePhysOverrides();
  // Start-up: the user's diagonals, then every remembered device's EDID.
  void loadPhysOverrides();
  // Reads the saved layout on first use.
  void ensureLayoutLoaded();
  // Stops the timers (dispose); a preview already due still pushes.
  void cancelTimers();

  // The state of the layout, read by the getters and the ruler.
  PhysLayout physLayout;   // GDI name → panel rectangle, root at the origin
  PhysLayout physSaved;    // physical key → rectangle
  PixelSizes rememberedPixelSizes;
  bool pixelResyncPending = false;
  bool layoutApplyBusy = false;

 private:
  struct PixelMoveRequest {
    QString gdiName;
    int x = 0, y = 0;
  };
  struct MmMoveRequest {
    QString gdiName;
    PhysPoint topLeft;
  };
  void startResyncTimer(qint64 ms);
  QCoro::Task<void> resyncPixelsFromPhysical();
  QCoro::Task<void> runPixelMove(QString gdiName, int x, int y);
  QCoro::Task<void> runMmMove(QString gdiName, PhysPoint topLeft);
  // A move waiting in its slot once the Windows positions are free again; one of the kind that
  // just finished first.
  enum class MoveKind { pixel, mm };
  void startPendingMove(MoveKind finished);
  void onPreviewTimer();
  bool anyCloned() const;

  ControllerContext& ctx_;
  bool layoutLoaded_ = false;
  nlohmann::ordered_json layoutKept_ = nlohmann::ordered_json::object();
  nlohmann::ordered_json overridesKept_ = nlohmann::ordered_json::object();
  std::unique_ptr<TimerHandle> resyncTimer_;
  std::optional<PixelMoveRequest> pendingPixelMove_;
  std::optional<MmMoveRequest> pendingMmMove_;
  std::optional<MmMoveRequest> pendingPreview_;
  std::unique_ptr<TimerHandle> previewTimer_;
};

}  // namespace app
