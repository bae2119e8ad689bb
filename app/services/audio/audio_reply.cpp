/*
 * Holds the reading of replies and the building of start arguments that the audio caster and the
 * microphone receiver have in common. Both clients pass a start reply through the status and port
 * readers, which judge it separately but by the same "ok" entry, so a refused start yields false
 * and port 0 together.
 */
#include "app/services/audio/audio_reply.h"

#include <QDebug>

namespace app {

using engine::EncodableMap;
using engine::EncodableValue;

namespace audio_reply {

void print(const QString& line) { qDebug().noquote() << line; }

AudioStatus status(const ChannelReply& reply) {
  if (!reply.ok()) return {false, QStringLiteral("loi goi plugin: ") + reply.errorText()};
  const EncodableMap* map = replyMap(reply.value);
  if (!map) return {false, QStringLiteral("plugin tra ve sai dinh dang")};
  return {mapFlag(*map, "ok"), mapText(*map, "status")};
}

int port(const ChannelReply& reply) {
  // The map is looked at only after the call is known to have succeeded; a port named beside a
  // false "ok" is ignored.
  const EncodableMap* map = reply.ok() ? replyMap(reply.value) : nullptr;
  if (!map || !mapFlag(*map, "ok")) return 0;
  return int(mapInt(*map, "port").value_or(0));
}

std::optional<QList<AudioDevice>> devices(const ChannelReply& reply, QString* error) {
  if (!reply.ok()) {
    *error = reply.errorText();
    return std::nullopt;
  }
  QList<AudioDevice> out;
  const auto* list = reply.value.get_if<engine::EncodableList>();
  // A successful reply that is not a list counts as no devices, not as an error, so the error text
  // stays untouched.
  if (!list) return out;
  for (const auto& item : *list) {
    const EncodableMap* map = replyMap(item);
    if (!map) {
      *error = QStringLiteral("thiết bị không phải map");
      // One bad element discards the devices already read, so the caller never gets a partial
      // list.
      return std::nullopt;
    }
    out << AudioDevice{mapText(*map, "id"), mapFlag(*map, "isDefault"), mapText(*map, "name")};
  }
  return out;
}

EncodableValue startArgs(const std::optional<QString>& deviceId, bool usb, const QByteArray& key,
                         const QString& peerIp, LogicalChannel channel) {
  // No chosen device is sent as empty text, so the key is present in either case. The port in use
  // for the channel wins over its default.
  return EncodableMap{
      {EncodableValue("deviceId"), textValue(deviceId.value_or(QString()))},
      {EncodableValue("transport"), EncodableValue(usb ? "usb" : "tcp")},
      {EncodableValue("key"), bytesValue(key)},
      {EncodableValue("peerIp"), textValue(peerIp)},
      {EncodableValue("port"), EncodableValue(int32_t(portOf(activeChannelPorts(), channel).value_or(defaultPort(channel))))},
  };
}

}  // namespace audio_reply

}  // namespace app
