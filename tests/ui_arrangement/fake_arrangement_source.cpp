/*
 * Logs the calls a view makes on its display source and answers reads from state the test has set.
 * The switch and diagonal setters log first, then change state, then notify, so a listener that
 * reads back inside the signal sees the new value. Position calls are logged and change nothing,
 * so displays stay where the test put them. The free functions at the end build the display values
 * that tests feed in.
 */
#include "tests/ui_arrangement/fake_arrangement_source.h"

namespace ui_arrangement {

QMap<QString, app::DisplayPhysical> FakeArrangementSource::displayPhysical() const {
  QMap<QString, app::DisplayPhysical> out;
  for (auto it = phys_.cbegin(); it != phys_.cend(); ++it) {
    app::DisplayPhysical p = it.value();
    if (const auto o = overrides_.constFind(it.key()); o != overrides_.cend()) {
      // Scales a copy, so phys_ keeps the automatic size and dropping the override brings it back.
      // An override for a display that phys_ lacks has no effect.
      p.sizeMm = p.sizeForDiagonal(*o);
      p.imageMm = app::PhysRect{0, 0, p.sizeMm.width, p.sizeMm.height};
      p.source = app::PhysicalSource::user;
    }
    out.insert(it.key(), p);
  }
  return out;
}

// A chosen name that has left displays_ falls through to the first virtual display, then to the
// first listed one.
std::optional<app::DisplayInfo> FakeArrangementSource::selectedDisplay() const {
  for (const auto& d : displays_)
    if (selected_ && d.gdiName == *selected_) return d;
  for (const auto& d : displays_)
    if (d.isVirtual) return d;
  if (!displays_.isEmpty()) return displays_.first();
  return std::nullopt;
}

void FakeArrangementSource::selectDisplay(const QString& gdiName) {
  // Logged before the early return: selecting the current display again adds a call but no signal.
  calls.append({QStringLiteral("select"), gdiName, {}, {}});
  if (selected_ == gdiName) return;
  selected_ = gdiName;
  notify();
}

void FakeArrangementSource::applyDisplayPosition(const QString& gdiName, int x, int y) {
  calls.append({QStringLiteral("applyPx"), gdiName, QPointF(x, y), {}});
}

void FakeArrangementSource::applyDisplayPhysicalPosition(const QString& gdiName, QPointF topLeftMm) {
  calls.append({QStringLiteral("applyMm"), gdiName, topLeftMm, {}});
}

void FakeArrangementSource::previewDisplayPhysicalPosition(const QString& gdiName, QPointF topLeftMm) {
  calls.append({QStringLiteral("preview"), gdiName, topLeftMm, {}});
}

void FakeArrangementSource::setCursorRouterEnabled(bool on) {
  calls.append({QStringLiteral("router"), {}, {}, on ? 1.0 : 0.0});
  router_ = on;
  notify();
}

void FakeArrangementSource::setEasyCursor(bool on) {
  calls.append({QStringLiteral("easy"), {}, {}, on ? 1.0 : 0.0});
  easy_ = on;
  notify();
}

void FakeArrangementSource::setSizeCalibration(bool on) {
  calls.append({QStringLiteral("calibration"), {}, {}, on ? 1.0 : 0.0});
  calibrating_ = on;
  notify();
}

void FakeArrangementSource::setDisplayDiagonal(const QString& gdiName, std::optional<double> inches) {
  calls.append({QStringLiteral("diagonal"), gdiName, {}, inches});
  // Empty, zero and negative values drop the override; the logged call keeps the value as passed.
  if (inches && *inches > 0) overrides_[gdiName] = *inches;
  else overrides_.remove(gdiName);
  notify();
}

QList<Call> FakeArrangementSource::take(const QString& op) {
  QList<Call> out;
  QList<Call> rest;
  // Both lists keep call order, and calls of other ops stay for a later take.
  for (const auto& c : calls) (c.op == op ? out : rest).append(c);
  calls = rest;
  return out;
}

app::DisplayInfo display(const QString& gdi, qint64 x, qint64 y, qint64 w, qint64 h, bool primary, bool isVirtual) {
  app::DisplayInfo d;
  d.gdiName = gdi;
  d.posX = x;
  d.posY = y;
  d.width = w;
  d.height = h;
  d.isPrimary = primary;
  d.isVirtual = isVirtual;
  return d;
}

app::DisplayPhysical physical(double wMm, double hMm, qint64 wPx, qint64 hPx, app::PhysicalSource source) {
  app::DisplayPhysical p;
  p.sizeMm = {wMm, hMm};
  p.imageMm = {0, 0, wMm, hMm};
  p.source = source;
  p.aspect = {double(wPx), double(hPx)};
  return p;
}

}  // namespace ui_arrangement
