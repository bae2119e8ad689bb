#pragma once
// The controller's picture of the desktop's displays: the active displays, each one's modes and
// scaling, the virtual monitor, the display selected in the display workspace, and the user's
// mode and scale changes.
#include "app/controller/core/controller_context.h"
#include "app/link/display/display_models.h"
#include "app/link/display/pixel_placement.h"

#include <QList>
#include <QString>

#include <map>
#include <optional>

namespace app {

class DisplayList {
 public:
  explicit DisplayList(ControllerContext& ctx);

  // Rebuilds the state below; a refresh overtaken by a newer one drops its results.
  QCoro::Task<void> refreshDisplays();

  const QList<DisplayInfo>& displays() const { return displays_; }
  std::optional<DisplayInfo> virtualDisplay() const;
  void selectDisplay(const QString& gdiName);
  const std::optional<QString>& selectedGdiName() const { return selectedGdiName_; }
  // The selected display; else the virtual display; else the first; else none.
  std::optional<DisplayInfo> selectedDisplay() const;
  std::optional<DisplayInfo> displayByGdi(const std::optional<QString>& gdiName) const;
  QList<DisplayMode> modesFor(const QString& gdiName) const;
  std::optional<DisplayScaleInfo> scaleFor(const QString& gdiName) const;
  const QList<DisplayMode>& virtualModes() const { return virtualModes_; }
  const std::optional<DisplayScaleInfo>& virtualScale() const { return virtualScale_; }

  // The resolution verdicts of a display against the physical layout.
  QList<ResFit> displayFits(const QString& gdiName) const;

  // The display's answer once it has one; none when no change was asked of it (no such display,
  // or one that follows another), which the log or a notice has said.
  QCoro::Task<std::optional<SetModeResult>> applyDisplayMode(int width, int height, int refreshHz, QString gdiName);
  QCoro::Task<std::optional<SetModeResult>> applyDisplayScale(int percent, QString gdiName);

  // Landscape sizes without repeats (width, height, refresh and depth), first kept.
  static QList<DisplayMode> landscapeModes(const QList<DisplayMode>& modes);

 private:
  ControllerContext& ctx_;
  QList<DisplayInfo> displays_;
  qint64 generation_ = 0;
  std::map<QString, QList<DisplayMode>> modesByGdi_;
  std::map<QString, DisplayScaleInfo> scaleByGdi_;
  QList<DisplayMode> virtualModes_;
  std::optional<DisplayScaleInfo> virtualScale_;
  std::optional<QString> selectedGdiName_;
};

}  // namespace app
