/*
 * Turns the loosely typed health reply into a report and answers questions about its disabled
 * nodes. Scalars of several types are read as text, so an id sent as a number still counts, and
 * the queries walk the parts in reply order.
 */
#include "app/services/desktop/virtual_hid_health.h"

#include "app/common/channel_call.h"

namespace app {
namespace {

// A scalar as text; empty for a missing value, a list or a map.
QString textForm(const engine::EncodableValue* v) {
  if (!v) return {};
  if (const auto* s = v->get_if<std::string>()) return QString::fromStdString(*s);
  if (const auto* b = v->get_if<bool>()) return *b ? QStringLiteral("true") : QStringLiteral("false");
  if (const auto n = v->LongValue()) return QString::number(*n);
  if (const auto* d = v->get_if<double>()) return QString::number(*d);
  return {};
}

}  // namespace

VirtualHidHealth VirtualHidHealth::parse(const engine::EncodableValue& reply) {
  VirtualHidHealth out;
  const engine::EncodableMap* map = replyMap(reply);
  if (!map) return out;
  if (const engine::EncodableList* parts = mapList(*map, "parts")) {
    for (const auto& item : *parts) {
      const engine::EncodableMap* part = replyMap(item);
      if (!part) continue;
      VirtualHidPart p;
      p.id = textForm(engine::Find(*part, "id"));
      // The id is what disabledIds hands out, so a part whose id is missing, a list or a map is
      // dropped.
      if (p.id.isEmpty()) continue;
      const engine::EncodableValue* kind = engine::Find(*part, "kind");
      // A missing or null kind becomes "other", while a list or map leaves it empty; touchOff
      // ignores both.
      p.kind = kind && !kind->IsNull() ? textForm(kind) : QStringLiteral("other");
      p.disabled = mapFlag(*part, "disabled");
      out.parts << p;
    }
  }
  out.installed = mapFlag(*map, "installed");
  return out;
}

bool VirtualHidHealth::touchOff() const {
  for (const auto& part : parts) {
    if (part.disabled && (part.kind == QLatin1String("touch") || part.kind == QLatin1String("pen"))) return true;
  }
  return false;
}

QStringList VirtualHidHealth::disabledIds() const {
  QStringList ids;
  for (const auto& part : parts) {
    if (part.disabled) ids << part.id;
  }
  return ids;
}

}  // namespace app
