/*
 * Adapts the dashboard controller to the interface the arrangement views read and call. Getters
 * forward to the controller at each call and keep no copy, so a view sees new state as soon as it
 * reads again after the changed signal. Setters forward too, and those that start an asynchronous
 * operation hand it to spawn and return at once.
 */
#include "app/ui/display/arrangement/arrangement_source.h"

#include "app/common/async.h"
#include "app/controller/dashboard_controller.h"

namespace app::ui {

namespace {

// Reads the controller afresh at every call; operations are started, never awaited.
class ControllerArrangementSource final : public ArrangementSource {
 public:
  explicit ControllerArrangementSource(DashboardController& c) : c_(c) {
    // Signal to signal: each change of the controller is passed on as the source's own.
    connect(&c_, &DashboardController::changed, this, &ArrangementSource::changed);
  }

  QList<DisplayInfo> displays() const override { return c_.displays(); }
  QMap<QString, DisplayPhysical> displayPhysical() const override { return c_.displayPhysical(); }
  std::optional<DisplayInfo> selectedDisplay() const override { return c_.selectedDisplay(); }
  ArrangeLayout physLayout() const override {
    // Kept in a local so that begin and end come from the same object; two calls could give
    // iterators of two different layouts.
    const PhysLayout layout = c_.physLayout();
    return ArrangeLayout(layout.begin(), layout.end());
  }
  bool cursorRouterEnabled() const override { return c_.cursorRouterEnabled(); }
  bool cursorRouterOffered() const override { return c_.cursorRouterOffered(); }
  bool easyCursor() const override { return c_.easyCursor(); }
  bool sizeCalibration() const override { return c_.sizeCalibration(); }
  std::optional<bool> screenPending() const override { return c_.pendingOf(StreamFunction::screen); }
  std::optional<QString> screenHolderName() const override {
    const auto holder = c_.screenHolderId();
    if (!holder) return std::nullopt;
    for (const auto& s : c_.sessions())
      if (s.id == *holder) return s.name;
    // No session has this id, so the id itself stands in for the name.
    return holder;
  }
  Clock& clock() const override { return c_.clock(); }

  void selectDisplay(const QString& gdiName) override { c_.selectDisplay(gdiName); }
  void applyDisplayPosition(const QString& gdiName, int x, int y) override {
    // The caller gets no result here; a view learns the outcome from the state it reads after the
    // next change.
    spawn(c_.applyDisplayPosition(gdiName, x, y));
  }
  void applyDisplayPhysicalPosition(const QString& gdiName, QPointF topLeftMm) override {
    spawn(c_.applyDisplayPhysicalPosition(gdiName, PhysPoint{topLeftMm.x(), topLeftMm.y()}));
  }
  void previewDisplayPhysicalPosition(const QString& gdiName, QPointF topLeftMm) override {
    // A plain call, not spawned like the apply operation above.
    c_.previewDisplayPhysicalPosition(gdiName, PhysPoint{topLeftMm.x(), topLeftMm.y()});
  }
  void setCursorRouterEnabled(bool on) override { c_.setCursorRouterEnabled(on); }
  void setEasyCursor(bool on) override { c_.setEasyCursor(on); }
  void setSizeCalibration(bool on) override { c_.setSizeCalibration(on); }
  void setDisplayDiagonal(const QString& gdiName, std::optional<double> inches) override {
    spawn(c_.setDisplayDiagonal(gdiName, inches));
  }

 private:
  DashboardController& c_;
};

}  // namespace

std::unique_ptr<ArrangementSource> makeControllerArrangementSource(DashboardController& controller) {
  return std::make_unique<ControllerArrangementSource>(controller);
}

}  // namespace app::ui
