#include "app/services/desktop/devices/virtual_hid_health.h"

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
      if (p.id.isEmpty()) continue;
      const engine::EncodableValue* kind = engine::Find(*part, "kind");
      p.kind = kind && !kind->IsNull() ? textForm(kind) : QStringLiteral("other");
      p.disabled = mapFlag(*part, "disabled");
      out.parts << p;
    }
  }
  out.installed = mapFlag(*map, "installed");
  out.delivery = textForm(engine::Find(*map, "delivery"));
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

size_t qHash(const VirtualHidHealth& health, size_t seed) noexcept {
  return qHashMulti(seed, health.installed, health.touchOff(), health.disabledIds().join(QLatin1Char('|')));
}

QString virtualHidEnableScript(const QStringList& ids) {
  QStringList quoted;
  quoted.reserve(ids.size());
  for (const QString& id : ids) {
    QString literal;
    literal.reserve(id.size() + 2);
    literal += QLatin1Char('\'');
    for (const QChar c : id) {
      literal += c;
      // PowerShell also ends a single-quoted literal at the typographic single quotes.
      if (c == u'\'' || c == u'\u2018' || c == u'\u2019' || c == u'\u201A' || c == u'\u201B') literal += c;
    }
    literal += QLatin1Char('\'');
    quoted << literal;
  }
  return QStringLiteral("$ids = @(") + quoted.join(QLatin1Char(',')) +
         QStringLiteral(")\nforeach ($i in $ids) { & pnputil.exe /enable-device $i | Out-Null }");
}

QString psEncode(const QString& script) {
  QByteArray bytes;
  bytes.reserve(script.size() * 2);
  for (const QChar unit : script) {
    const char16_t u = unit.unicode();
    bytes.append(char(u & 0xFF));
    bytes.append(char(u >> 8));
  }
  return QString::fromLatin1(bytes.toBase64());
}

QString virtualTouchCommand(bool touchOff, const std::optional<QString>& result) {
  QString text = QStringLiteral("VTOUCH:state=") + (touchOff ? QStringLiteral("off") : QStringLiteral("ok"));
  if (result) text += QStringLiteral(",result=") + *result;
  return text;
}

}  // namespace app
