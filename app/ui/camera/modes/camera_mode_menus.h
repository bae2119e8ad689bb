#pragma once
// The camera's offered sizes sorted into aspect ratios and resolution tiers, and the three menus
// (ratio, resolution, frame rate) built from them. No widgets: CameraModeCluster shows these.
#include <QList>
#include <QPair>
#include <QString>
#include <QVariant>

#include <optional>

#include "app/link/messages/camera_control_messages.h"

namespace app::ui {

// One offered size: as the device lists it (bw × bh) and as the preview shows it (dw × dh).
struct CameraSizeEntry {
  int area = 0;
  int bw = 0, bh = 0;
  int dw = 0, dh = 0;
  bool operator==(const CameraSizeEntry&) const = default;
};

struct CameraTier {
  QString name;
  int nominal = 0;
  bool operator==(const CameraTier&) const = default;
};

struct CameraMenuEntry {
  QString label;
  bool selected = false;
  QVariant value;
};

// A menu: its entries and the text of its trigger.
struct CameraMenu {
  QList<CameraMenuEntry> entries;
  QString trigger;
};

class CameraModeMenus {
 public:
  // Aspect label of a size: the nearest ratio of the fixed table when within 6 %, else the
  // reduced ratio ("5:4"); a zero side gives the raw numbers.
  static QString ratioLabel(int width, int height);
  // The resolution tier nearest a shorter side, within its tolerance.
  static std::optional<CameraTier> snapTier(int shorter);
  // The tier name of a size, else "w×h".
  static QString tierName(int width, int height);
  // The size as shown: swapped when the camera turns an odd number of quarter turns.
  static QPair<int, int> display(int width, int height, int rot);

  explicit CameraModeMenus(const CameraStreamModes& modes);

  // Aspect labels in the order they first appeared, each with its tiers in insertion order.
  struct Group {
    QString label;
    QList<QPair<QString, CameraSizeEntry>> tiers;
  };
  const QList<Group>& groups() const { return groups_; }

  CameraMenu ratioMenu() const;
  CameraMenu resolutionMenu() const;
  CameraMenu fpsMenu() const;

  // The mode a pick asks for (w, h, fps); none when the pick asks for nothing.
  std::optional<CameraReconfigRequest> pickRatio(const QString& label) const;
  std::optional<CameraReconfigRequest> pickResolution(int index) const;
  CameraReconfigRequest pickFps(int fps) const;

 private:
  const Group* group(const QString& label) const;
  // The entries of the current mode's ratio in tier order.
  QList<CameraSizeEntry> currentTierEntries() const;
  QString currentLabel() const;

  CameraStreamModes modes_;
  QList<Group> groups_;
};

}  // namespace app::ui
