/*
 * Converts channels, routes, ports and greeting bytes between their wire or text form and typed
 * values. The functions keep no state beyond constant statics, so they can be called in any order.
 * A greeting goes through two steps: takeGreetingLine cuts and decodes the first line from the
 * gathered bytes, and parseHello then splits that trimmed line into id and name. Input that does
 * not fit comes back as an empty optional or a result code, not as an exception.
 */
#include "app/link/transport/transport.h"

#include <QStringDecoder>

#include <algorithm>

namespace app {

QString logicalChannelName(LogicalChannel channel) {
  switch (channel) {
    case LogicalChannel::control: return QStringLiteral("control");
    case LogicalChannel::screen: return QStringLiteral("screen");
    case LogicalChannel::cursor: return QStringLiteral("cursor");
    case LogicalChannel::camera: return QStringLiteral("camera");
    case LogicalChannel::audio: return QStringLiteral("audio");
    case LogicalChannel::mic: return QStringLiteral("mic");
  }
  return {};
}

QString toString(LogicalChannel channel) { return QStringLiteral("LogicalChannel.") + logicalChannelName(channel); }

int channelNumber(LogicalChannel channel) { return static_cast<int>(channel); }

// The bounds rely on the channel values running from 0 to mic without gaps. 5 gives mic, while 6
// and -1 give none; a channel added after mic needs the upper bound moved.
std::optional<LogicalChannel> logicalChannelFromNumber(int number) {
  if (number < 0 || number > static_cast<int>(LogicalChannel::mic)) return std::nullopt;
  return static_cast<LogicalChannel>(number);
}

int defaultPort(LogicalChannel channel) {
  switch (channel) {
    case LogicalChannel::control: return 5000;
    case LogicalChannel::screen: return 8182;
    case LogicalChannel::cursor: return 8183;
    case LogicalChannel::camera: return 8184;
    case LogicalChannel::audio: return 8185;
    case LogicalChannel::mic: return 8186;
  }
  return 0;
}

const std::array<LogicalChannel, 5>& mediaChannels() {
  static const std::array<LogicalChannel, 5> channels{LogicalChannel::screen, LogicalChannel::cursor,
                                                      LogicalChannel::camera, LogicalChannel::audio,
                                                      LogicalChannel::mic};
  return channels;
}

QString transportKindName(TransportKind kind) {
  switch (kind) {
    case TransportKind::wifiLan: return QStringLiteral("wifiLan");
    case TransportKind::usb: return QStringLiteral("usb");
    case TransportKind::wifiDirect: return QStringLiteral("wifiDirect");
    case TransportKind::hotspot: return QStringLiteral("hotspot");
  }
  return {};
}

QString toString(TransportKind kind) { return QStringLiteral("TransportKind.") + transportKindName(kind); }

std::optional<TransportKind> transportKindFromName(const QString& name) {
  // Compares exactly, so "usb" is found and "USB" is not. A new route must be added to this list
  // too, or its name will not be read back.
  for (auto kind : {TransportKind::wifiLan, TransportKind::usb, TransportKind::wifiDirect, TransportKind::hotspot}) {
    if (transportKindName(kind) == name) return kind;
  }
  return std::nullopt;
}

QString toString(TransportState state) {
  return state == TransportState::connected ? QStringLiteral("TransportState.connected")
                                            : QStringLiteral("TransportState.disconnected");
}

QString toString(ChannelEndpointKind kind) {
  return kind == ChannelEndpointKind::tcp ? QStringLiteral("ChannelEndpointKind.tcp")
                                          : QStringLiteral("ChannelEndpointKind.usbAccessory");
}

QString ChannelEndpoint::toString() const {
  if (kind == ChannelEndpointKind::usbAccessory) return host;
  return host + QLatin1Char(':') + QString::number(port);
}

QString toString(DeviceLinkEventType type) {
  switch (type) {
    case DeviceLinkEventType::connected: return QStringLiteral("DeviceLinkEventType.connected");
    case DeviceLinkEventType::disconnected: return QStringLiteral("DeviceLinkEventType.disconnected");
    case DeviceLinkEventType::rejected: return QStringLiteral("DeviceLinkEventType.rejected");
  }
  return {};
}

TransportKind transportKindFromHost(const QString& remoteHost, const std::optional<QString>& tetherPrefix,
                                    bool pcRunsGroup) {
  if (remoteHost.startsWith(QLatin1String("usb:"))) return TransportKind::usb;
  if (remoteHost.startsWith(QLatin1String("rev:"))) return TransportKind::wifiLan;
  if (remoteHost.startsWith(QLatin1String("192.168.49."))) return TransportKind::wifiDirect;
  if (remoteHost.startsWith(QLatin1String("192.168.137."))) {
    return pcRunsGroup ? TransportKind::wifiDirect : TransportKind::hotspot;
  }
  // Every string starts with the empty string, so without the isEmpty test an empty prefix would
  // turn all remaining hosts into usb.
  if (tetherPrefix && !tetherPrefix->isEmpty() && remoteHost.startsWith(*tetherPrefix)) return TransportKind::usb;
  return TransportKind::wifiLan;
}

std::optional<Hello> parseHello(const QString& line) {
  static const QString kPrefix = QStringLiteral("HELLO:");
  if (!line.startsWith(kPrefix)) return std::nullopt;
  const QString rest = line.mid(kPrefix.size());
  // Splits at the first colon, so a name may hold colons but an id cannot: "HELLO:a1:Tab:2" gives
  // id "a1" and name "Tab:2".
  const qsizetype colon = rest.indexOf(QLatin1Char(':'));
  // -1 means there is no second colon, 0 an empty id, and a colon in last place an empty name; all
  // three are refused.
  if (colon <= 0 || colon == rest.size() - 1) return std::nullopt;
  return Hello{rest.left(colon), rest.mid(colon + 1)};
}

std::optional<int> portOf(const ChannelPorts& ports, LogicalChannel channel) {
  for (const auto& entry : ports) {
    if (entry.first == channel) return entry.second;
  }
  return std::nullopt;
}

QString encodeChannelPorts(const ChannelPorts& ports) {
  QStringList entries;
  for (const auto& [channel, port] : ports) {
    if (channel == LogicalChannel::control) continue;
    entries << logicalChannelName(channel) + QLatin1Char('=') + QString::number(port);
  }
  return QStringLiteral("CHANNEL_PORTS:") + entries.join(QLatin1Char(','));
}

GreetingStep takeGreetingLine(const QByteArray& buffer) {
  GreetingStep step;
  const qsizetype lf = buffer.indexOf('\n');
  if (lf < 0) {
    // Without a line feed, 4096 gathered bytes still ask for more and 4097 are too long, which
    // bounds what a caller has to buffer.
    step.result = buffer.size() > kMaxHelloLineBytes ? GreetingStep::Result::tooLong : GreetingStep::Result::needMore;
    return step;
  }
  if (lf > kMaxHelloLineBytes) {
    step.result = GreetingStep::Result::tooLong;
    return step;
  }
  // Filled before decoding, so a badUtf8 result still carries the raw line and the bytes that
  // follow it.
  step.rawLine = buffer.left(lf);
  step.rest = buffer.mid(lf + 1);
  // Stateless makes a multi-byte character cut off at the end an error instead of being held back
  // for a later call. The conversion runs when the result becomes a QString, so hasError has to be
  // asked after that.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decoder(step.rawLine);
  if (decoder.hasError()) {
    step.result = GreetingStep::Result::badUtf8;
    return step;
  }
  step.line = text.trimmed();
  step.result = GreetingStep::Result::line;
  return step;
}

bool isByePacket(const QByteArray& packet) {
  // The limit applies before trimming: "BYE" with CR LF is 5 bytes and passes, "BYE" with six
  // spaces is 9 and does not.
  if (packet.size() > 8) return false;
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decoder(packet);
  if (decoder.hasError()) return false;
  return text.trimmed() == QLatin1String("BYE");
}

}  // namespace app
