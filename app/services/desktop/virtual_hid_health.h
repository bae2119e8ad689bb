#pragma once
// The health report of the virtual HID driver's device nodes ("hidHealth" of the input injector).
#include "engine/value.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace app {

struct VirtualHidPart {
  QString id;    // device instance id, never empty
  QString kind;  // "touch", "pen", ...; "other" when the report has none
  bool disabled = false;
};

struct VirtualHidHealth {
  bool installed = false;
  QList<VirtualHidPart> parts;

  // Never fails: a reply that is not a map gives the empty report; unreadable parts are skipped.
  static VirtualHidHealth parse(const engine::EncodableValue& reply);
  // A touch or pen node is disabled.
  bool touchOff() const;
  // Ids of every disabled node, in part order.
  QStringList disabledIds() const;
  // Over installed, touchOff and disabledIds only.
  bool operator==(const VirtualHidHealth& o) const {
    return installed == o.installed && touchOff() == o.touchOff() && disabledIds() == o.disabledIds();
  }
};

}  // namespace app
