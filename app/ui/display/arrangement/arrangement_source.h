#pragma once
// What the display arrangement and the size-calibration table read and call: the controller's
// display state and operations, behind one seam so the views never hold data of their own.
// Calls are started and never awaited; `changed` fires whenever the state may differ.
#include "app/common/clock.h"
#include "app/link/display/display_models.h"
#include "app/link/display/physical_display.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QPointF>
#include <QString>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace app {
class DashboardController;
}

namespace app::ui {

// Display id to rectangle, in insertion order (millimetres or desktop pixels).
using ArrangeLayout = std::vector<std::pair<QString, PhysRect>>;

class ArrangementSource : public QObject {
  Q_OBJECT
 public:
  ~ArrangementSource() override = default;

  virtual QList<DisplayInfo> displays() const = 0;
  virtual QMap<QString, DisplayPhysical> displayPhysical() const = 0;
  // The chosen display, else the first virtual one, else the first of the list.
  virtual std::optional<DisplayInfo> selectedDisplay() const = 0;
  // The millimetre layout, root at the origin.
  virtual ArrangeLayout physLayout() const = 0;
  virtual bool cursorRouterEnabled() const = 0;
  // False where the system moves the pointer between displays itself: the router is off.
  virtual bool cursorRouterOffered() const = 0;
  virtual bool easyCursor() const = 0;
  virtual bool sizeCalibration() const = 0;
  // The screen stream: true while a start is under way, false while a stop is, else none.
  virtual std::optional<bool> screenPending() const = 0;
  // The name of the session holding the screen stream (its id when no session matches).
  virtual std::optional<QString> screenHolderName() const = 0;
  virtual Clock& clock() const = 0;

  virtual void selectDisplay(const QString& gdiName) = 0;
  virtual void applyDisplayPosition(const QString& gdiName, int x, int y) = 0;
  virtual void applyDisplayPhysicalPosition(const QString& gdiName, QPointF topLeftMm) = 0;
  virtual void previewDisplayPhysicalPosition(const QString& gdiName, QPointF topLeftMm) = 0;
  virtual void setCursorRouterEnabled(bool on) = 0;
  virtual void setEasyCursor(bool on) = 0;
  virtual void setSizeCalibration(bool on) = 0;
  // None drops the user's size.
  virtual void setDisplayDiagonal(const QString& gdiName, std::optional<double> inches) = 0;

 Q_SIGNALS:
  void changed();
};

// The controller's state and operations; the controller must outlive the source.
std::unique_ptr<ArrangementSource> makeControllerArrangementSource(DashboardController& controller);

}  // namespace app::ui
