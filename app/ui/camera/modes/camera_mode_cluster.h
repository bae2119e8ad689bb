#pragma once
// The camera panel's mode pickers: aspect ratio, resolution tier and frame rate, built from the
// modes the device reported. Each pick calls the reconfigure action once with (w, h, fps).
#include <QWidget>

#include <functional>
#include <optional>

#include "app/link/messages/camera_control_messages.h"
#include "app/ui/camera/modes/camera_mode_menus.h"
#include "app/ui/kit/glyph_icons.h"

class QVBoxLayout;

namespace app::ui {

class CameraModeCluster : public QWidget {
  Q_OBJECT
 public:
  using Reconfigure = std::function<void(int w, int h, int fps)>;
  static constexpr int kMenuMinWidth = 96;
  static constexpr int kMenuMaxWidth = 240;
  static constexpr int kResolutionMinWidth = 160;

  CameraModeCluster(const CameraStreamModes& modes, Reconfigure action, QWidget* parent = nullptr);

  // New modes rebuild the menus; the same modes keep them (an open menu stays open).
  void setModes(const CameraStreamModes& modes);
  void setAction(Reconfigure action) { action_ = std::move(action); }
  const CameraStreamModes& modes() const { return modes_; }

  static QString ratioLabel(int width, int height) { return CameraModeMenus::ratioLabel(width, height); }
  static std::optional<CameraTier> snapTier(int shorter) { return CameraModeMenus::snapTier(shorter); }
  static QString tierName(int width, int height) { return CameraModeMenus::tierName(width, height); }

  // A menu trigger: a dropdown over the entries (its value the first selected entry's, else the
  // first entry's), or, without entries, a disabled trigger that cannot open.
  static QWidget* menuButton(const StockIcon& icon, const QList<CameraMenuEntry>& entries, const QString& trigger,
                             std::function<void(const QVariant&)> action, int minWidth = kMenuMinWidth);

 private:
  void rebuild();
  void reconfigure(const std::optional<CameraReconfigRequest>& request);

  CameraStreamModes modes_;
  Reconfigure action_;
  QVBoxLayout* column_;
};

}  // namespace app::ui
