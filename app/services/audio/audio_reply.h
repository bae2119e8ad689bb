#pragma once
// Reply reading shared by the two audio clients.
#include "app/common/channel_call.h"
#include "app/link/transport/transport.h"
#include "app/services/audio/audio_caster_client.h"

namespace app::audio_reply {

void print(const QString& line);
// (ok, status) of a start or format reply; a failed call or a reply that is not a map fails.
AudioStatus status(const ChannelReply& reply);
// The port a successful start reply names; 0 otherwise.
int port(const ChannelReply& reply);
// A device list; none (with the reason) for a failed call or an element that is not a map.
std::optional<QList<AudioDevice>> devices(const ChannelReply& reply, QString* error);
// deviceId, transport, key, peerIp and the channel's current port.
engine::EncodableValue startArgs(const std::optional<QString>& deviceId, bool usb, const QByteArray& key,
                                 const QString& peerIp, LogicalChannel channel);

}  // namespace app::audio_reply
