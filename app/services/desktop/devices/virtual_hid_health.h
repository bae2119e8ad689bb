#pragma once
// The health report of the virtual HID driver's device nodes ("hidHealth" of the input injector),
// the PowerShell text that re-enables disabled nodes, and the "VTOUCH:state=" line.
#include "engine/value.h"

#include <QHashFunctions>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace app {

struct VirtualHidPart {
  QString id;    // device instance id, never empty
  QString kind;  // "touch", "pen", ...; "other" when the report has none
  bool disabled = false;
};

struct VirtualHidHealth {
  bool installed = false;
  QList<VirtualHidPart> parts;
  // What serves touch and pen: "device" (a HID device of the system, bound to the tablet's
  // monitor), "pointer" (the desktop's pointer on that monitor); empty when unknown.
  QString delivery;

  // Never fails: a reply that is not a map gives the empty report; unreadable parts are skipped.
  static VirtualHidHealth parse(const engine::EncodableValue& reply);
  // A touch or pen node is disabled.
  bool touchOff() const;
  // Ids of every disabled node, in part order.
  QStringList disabledIds() const;
  // Over installed, touchOff and disabledIds only (not delivery).
  bool operator==(const VirtualHidHealth& o) const {
    return installed == o.installed && touchOff() == o.touchOff() && disabledIds() == o.disabledIds();
  }
};

// Over the same fields as equality: installed, touchOff and the disabled ids joined with "|".
size_t qHash(const VirtualHidHealth& health, size_t seed = 0) noexcept;

// "$ids = @('A','B''C')" and a loop that runs "pnputil.exe /enable-device" for each id; every
// single quote inside an id is doubled, so an id stays one literal.
QString virtualHidEnableScript(const QStringList& ids);

// The script as PowerShell's -EncodedCommand wants it: UTF-16LE code units, standard base64.
QString psEncode(const QString& script);

// "VTOUCH:state=off" or "VTOUCH:state=ok", with ",result=" + result when one is given.
QString virtualTouchCommand(bool touchOff, const std::optional<QString>& result = std::nullopt);

}  // namespace app
