/*
 * Answers the views from plain members that a test writes directly, and collects what the views
 * ask for in one shared call list. A direct write emits nothing, so notify() has to follow it
 * before listeners of changed() react. The setters for the switches and the diagonal notify by
 * themselves, selection does so when the name changes, and the position calls never do.
 */
#pragma once
// A display state the arrangement views read, with every call they make recorded. A diagonal
// set through it becomes the display's user size, as the controller does.
#include "app/ui/display/arrangement/arrangement_source.h"

#include <QList>
#include <QPointF>
#include <QString>

#include <optional>
#include <utility>

namespace ui_arrangement {

// The op decides which fields are filled. The point is in pixels for "applyPx" and in millimetres
// for "applyMm" and "preview".
struct Call {
  QString op;
  QString gdi;
  QPointF at;
  // Also carries the switches, as 1.0 for on and 0.0 for off. Empty on a "diagonal" call when the
  // user size is to be dropped.
  std::optional<double> inches;
};

class FakeArrangementSource : public app::ui::ArrangementSource {
 public:
  explicit FakeArrangementSource(app::Clock& clock) : clock_(clock) {}

  QList<app::DisplayInfo> displays() const override { return displays_; }
  QMap<QString, app::DisplayPhysical> displayPhysical() const override;
  std::optional<app::DisplayInfo> selectedDisplay() const override;
  app::ui::ArrangeLayout physLayout() const override { return layout_; }
  bool cursorRouterEnabled() const override { return router_; }
  bool cursorRouterOffered() const override { return offered_; }
  bool easyCursor() const override { return easy_; }
  bool sizeCalibration() const override { return calibrating_; }
  std::optional<bool> screenPending() const override { return pending_; }
  std::optional<QString> screenHolderName() const override { return holder_; }
  app::Clock& clock() const override { return clock_; }

  void selectDisplay(const QString& gdiName) override;
  void applyDisplayPosition(const QString& gdiName, int x, int y) override;
  void applyDisplayPhysicalPosition(const QString& gdiName, QPointF topLeftMm) override;
  void previewDisplayPhysicalPosition(const QString& gdiName, QPointF topLeftMm) override;
  void setCursorRouterEnabled(bool on) override;
  void setEasyCursor(bool on) override;
  void setSizeCalibration(bool on) override;
  void setDisplayDiagonal(const QString& gdiName, std::optional<double> inches) override;

  // Test side.
  void notify() { Q_EMIT changed(); }
  QList<Call> take(const QString& op);
  // Keeps growing across steps of a test until take() removes an op or the test clears it.
  QList<Call> calls;

  QList<app::DisplayInfo> displays_;
  QMap<QString, app::DisplayPhysical> phys_;  // automatic sizes
  // User diagonals in inches by gdiName, laid over phys_ on each read.
  QMap<QString, double> overrides_;
  app::ui::ArrangeLayout layout_;
  std::optional<QString> selected_;
  bool router_ = false;
  bool offered_ = true;
  bool easy_ = true;
  bool calibrating_ = false;
  std::optional<bool> pending_;
  std::optional<QString> holder_;

 private:
  // Held by reference, so the clock must outlive the source.
  app::Clock& clock_;
};

app::DisplayInfo display(const QString& gdi, qint64 x, qint64 y, qint64 w, qint64 h, bool primary = false,
                         bool isVirtual = false);
app::DisplayPhysical physical(double wMm, double hMm, qint64 wPx, qint64 hPx,
                              app::PhysicalSource source = app::PhysicalSource::edid);

}  // namespace ui_arrangement
