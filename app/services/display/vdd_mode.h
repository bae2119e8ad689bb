#pragma once
// A display mode of the virtual monitor and an ordered list of them with a preferred entry.
#include <QList>
#include <QString>

#include <cstdint>

namespace app {

struct VddMode {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t refreshHz = 0;

  // "1920x1080@60"
  QString toString() const {
    return QStringLiteral("%1x%2@%3").arg(width).arg(height).arg(refreshHz);
  }
  bool operator==(const VddMode&) const = default;
};

struct ModeSet {
  QList<VddMode> modes;
  int nativeIndex = 0;

  bool isEmpty() const { return modes.isEmpty(); }
  bool operator==(const ModeSet&) const = default;
};

}  // namespace app
