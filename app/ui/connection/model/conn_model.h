#pragma once
// One ordered list of the tablets the PC knows about (sessions, paired, discovered, Bluetooth
// pairing requests), with the routes each can be reached over and a one-line status. The
// connection card, the connection window and the tray flyout all read it; it holds no state and
// is evaluated again at every redraw.
//
// Names in it are plain text: cleaned of control and format characters and cut to
// ConnModel::kMaxNameChars. Views must still show them as plain text (Qt::PlainText), since
// a name may read like markup ("<b>").
#include "app/controller/dashboard_controller.h"
#include "app/link/discovery/udp_discovery.h"
#include "app/link/session/session_manager.h"
#include "app/link/transport/transport.h"
#include "app/services/links/pair_requests.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

namespace app {

enum class ConnGroup { connected, mine, fresh };

struct ConnDevice {
  QString id;
  QString name;
  ConnGroup group = ConnGroup::fresh;
  // The id is in the trust store.
  bool paired = false;
  // The registered session (group connected only).
  std::optional<SessionInfo> session;
  // Wall-clock ms when the reconnect wait after a lost link ends (group connected only).
  std::optional<qint64> reconnectBy;
  // Routes over which the tablet is reachable now.
  QSet<TransportKind> routes;
  // Preferred LAN address from discovery.
  std::optional<QString> address;
  // Known only through a Bluetooth LE pairing request.
  bool viaBluetooth = false;

  bool seen() const { return session.has_value() || address.has_value() || viaBluetooth; }
  // The session's route, hotspot reported as wifiLan.
  std::optional<TransportKind> route() const;
  // The first of usb, wifiDirect, wifiLan that is in routes.
  std::optional<TransportKind> bestRoute() const;
};

// What the model reads of the controller, taken in one go.
struct ConnFacts {
  QList<SessionInfo> sessions;
  QList<PairedDevice> paired;  // newest pairing first
  QSet<QString> blocked;
  QList<DiscoveredDevice> discovered;
  QHash<QString, qint64> reconnectBy;  // wall-clock ms, per device in a reconnect wait
  QHash<StreamFunction, QString> holders;
  QSet<StreamFunction> starting;  // held streams whose start the device has not answered yet
  bool wifiDirectEnabled = true;
  QString wifiDirectRole = QStringLiteral("wgo");
  bool usbEnabled = true;
  bool lanEnabled = true;
  bool usbCableReady = false;
  std::optional<QString> tetherPrefix;
  std::optional<qint64> usbRetryAt;  // wall-clock ms
  qint64 nowMs = 0;                  // wall-clock ms

  static ConnFacts of(const DashboardController& controller);
};

class ConnModel {
 public:
  // Longest name shown, in UTF-16 units, the ellipsis of a cut included.
  static constexpr qsizetype kMaxNameChars = 64;

  static QList<ConnDevice> build(const DashboardController& controller, const QList<PairRequest>& requests);
  static QList<ConnDevice> build(const ConnFacts& facts, const QList<PairRequest>& requests);

  static QString status(const DashboardController& controller, const ConnDevice& device, bool connecting = false);
  static QString status(const ConnFacts& facts, const ConnDevice& device, bool connecting = false);

  // Shown when no tablet is connected.
  static QString idleSummary(const DashboardController& controller, const QList<ConnDevice>& devices);
  static QString idleSummary(const ConnFacts& facts, const QList<ConnDevice>& devices);

  // The streams the device holds, in the order screen, camera, mic, audio.
  static QList<StreamFunction> heldBy(const DashboardController& controller, const QString& deviceId);
  static QList<StreamFunction> heldBy(const ConnFacts& facts, const QString& deviceId);

  static QString funcName(StreamFunction function);

  // Whole seconds from nowMs until atMs, rounded up; 0 once passed.
  static int secsLeft(qint64 atMs, qint64 nowMs);
  static int secsLeft(const DashboardController& controller, qint64 atMs);

  // A name from a device made fit to show: control and format characters dropped, line breaks
  // and tabs as spaces, runs of white space as one, cut with an ellipsis; empty falls back to
  // the start of the id.
  static QString displayName(const QString& name, const QString& deviceId);
};

// "USB", "Wi-Fi Direct", "Wi-Fi".
QString routeShort(TransportKind kind);

}  // namespace app
