#pragma once
// What every device link shares: logical channels, routes, ports, the greeting,
// and the DeviceLink interface.
#include "app/common/text/log_safe.h"

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>

namespace app {

// The channels of a device link; the value is the mux channel number.
enum class LogicalChannel { control = 0, screen = 1, cursor = 2, camera = 3, audio = 4, mic = 5 };

// "screen", "cursor", ...
QString logicalChannelName(LogicalChannel channel);
// "LogicalChannel.screen"
QString toString(LogicalChannel channel);
int channelNumber(LogicalChannel channel);
std::optional<LogicalChannel> logicalChannelFromNumber(int number);
int defaultPort(LogicalChannel channel);
// screen, cursor, camera, audio, mic
const std::array<LogicalChannel, 5>& mediaChannels();

// The route by which a device reaches the host.
enum class TransportKind { wifiLan, usb, wifiDirect, hotspot };
QString transportKindName(TransportKind kind);
// "TransportKind.usb"
QString toString(TransportKind kind);
std::optional<TransportKind> transportKindFromName(const QString& name);

enum class TransportState { connected, disconnected };
QString toString(TransportState state);

enum class ChannelEndpointKind { tcp, usbAccessory };
QString toString(ChannelEndpointKind kind);

// Where the native side serves one media channel of a link.
struct ChannelEndpoint {
  QString host;
  int port = 0;
  ChannelEndpointKind kind = ChannelEndpointKind::tcp;

  // host alone for usbAccessory, else host:port
  QString toString() const;
  bool operator==(const ChannelEndpoint&) const = default;
};

enum class DeviceLinkEventType { connected, disconnected, rejected };
QString toString(DeviceLinkEventType type);

// The control link of one device. Lives on the application's event loop.
class DeviceLink : public QObject {
  Q_OBJECT
 public:
  ~DeviceLink() override = default;

  virtual QString deviceId() const = 0;
  virtual QString displayName() const = 0;
  virtual QString remoteHost() const = 0;
  virtual TransportState state() const = 0;
  // Writes the bytes on the control channel (the channel is not looked at);
  // nothing is sent once the link is disconnected.
  virtual QCoro::Task<void> send(LogicalChannel channel, QByteArray bytes) = 0;
  // Ends the link from the host's side; the transport then reports disconnected.
  virtual QCoro::Task<void> close() = 0;
  // None for control; for a media channel, where the native side serves it.
  virtual std::optional<ChannelEndpoint> nativeEndpoint(LogicalChannel channel) const = 0;

 Q_SIGNALS:
  // The control stream: bytes received on the control channel, in arrival chunks.
  // Every channel maps to this one stream.
  void channelData(const QByteArray& chunk);
  // The control stream ended (emitted once, when the link becomes disconnected).
  void channelClosed();
};

using DeviceLinkPtr = std::shared_ptr<DeviceLink>;

// What a transport reports about its links.
struct DeviceLinkEvent {
  DeviceLinkEventType type = DeviceLinkEventType::connected;
  QString deviceId;
  DeviceLinkPtr link;  // connected, disconnected
  QString reason;      // rejected
  QString name;        // rejected
};

// (device id, device name, remote host) -> admitted
using AcceptFunction = std::function<bool(const QString& deviceId, const QString& name, const QString& remoteHost)>;
// The owner's reason for its last refusal.
using RejectReasonFunction = std::function<QString()>;

// Map of remote host to route; tetherPrefix is the USB-tethering subnet prefix,
// pcRunsGroup is true when the PC owns the Wi-Fi Direct group.
TransportKind transportKindFromHost(const QString& remoteHost, const std::optional<QString>& tetherPrefix,
                                    bool pcRunsGroup);

struct Hello {
  QString deviceId;
  QString name;
  bool operator==(const Hello&) const = default;
};
// Reads a trimmed greeting line "HELLO:<id>:<name>".
std::optional<Hello> parseHello(const QString& line);

// Ports of the media channels, in insertion order; control never appears.
using ChannelPorts = QList<QPair<LogicalChannel, int>>;
std::optional<int> portOf(const ChannelPorts& ports, LogicalChannel channel);
// "CHANNEL_PORTS:screen=8182,cursor=8183,..."
QString encodeChannelPorts(const ChannelPorts& ports);

// The control port the host actually listens on (5000 until the TCP transport opened its listener).
int activeControlPort();
void setActiveControlPort(int port);
// The media ports in use, created with the defaults (screen, cursor, camera, audio, mic).
ChannelPorts& activeChannelPorts();

// Binds a TCP listener on the port (0 = any free port), closes it at once and answers
// the port it got, or none when the bind failed.
using PortProbe = std::function<std::optional<int>(int port)>;
// The real probe: binds on 0.0.0.0.
std::optional<int> probeTcpPort(int port);
// Checks each media channel's default port and moves taken ones to a free port;
// answers the log lines. Writes the chosen ports into `into` (activeChannelPorts by default).
QCoro::Task<QStringList> pickMediaPorts(PortProbe probe = probeTcpPort, ChannelPorts* into = nullptr);

// Largest greeting line accepted (bytes before the line feed).
inline constexpr int kMaxHelloLineBytes = 4096;

// One step of the greeting on the bytes gathered so far.
struct GreetingStep {
  enum class Result { needMore, line, tooLong, badUtf8 };
  Result result = Result::needMore;
  QString line;          // trimmed greeting line (Result::line)
  QByteArray rest;       // bytes after the line feed (line, badUtf8)
  QByteArray rawLine;    // the undecoded line (line, badUtf8)
};
// Looks for the first line feed in the buffer; over kMaxHelloLineBytes without one is tooLong.
GreetingStep takeGreetingLine(const QByteArray& buffer);

// A mux control packet that says the device leaves: at most 8 bytes, UTF-8, trimmed "BYE".
bool isByePacket(const QByteArray& packet);

}  // namespace app

Q_DECLARE_METATYPE(app::DeviceLinkEvent)
