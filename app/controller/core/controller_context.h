#pragma once
// What the controller's feature units share: the services it was given, the objects it owns,
// the per-device link state, the change signal, the log sink and the notices.
#include "app/common/async.h"
#include "app/common/clock.h"
#include "app/common/ui_language.h"
#include "app/link/auth/handshake2.h"
#include "app/link/discovery/udp_discovery.h"
#include "app/link/routes/tcp_host_transport.h"
#include "app/link/transport/transport.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>

namespace engine {
class BinaryMessenger;
}

namespace app {

class AudioCasterClient;
class AudioSettings;
class AudioStreams;
class BlockedDevices;
class BleClient;
class CameraCapture;
class CameraReceiverClient;
class CameraStream;
class CommandDispatcher;
class CompositeHostTransport;
class CursorRouterClient;
class CursorRouting;
class ControlCodec;
class ControllerPrefs;
class DeviceIdentity;
class DeviceLinks;
class DiagPeerLink;
class DiagReports;
class DisplayControlClient;
class DisplayList;
class DisplayPhysicalLayout;
class EncoderGpuPref;
class FirewallGuard;
class FolderShell;
class FontSmoothingGuard;
class InAppLog;
class InputInjectorClient;
class MicReceiverClient;
class NetInterfaceSource;
class NoticeQueue;
class P2pUpgradeHost;
class Preferences;
class ReverseMuxHostTransport;
class RouteUpkeep;
class ScreenStream;
class SecretStorage;
class SessionAuthHost;
class SessionManager;
class StreamEngine;
class StreamRequests;
class StreamSwitchGate;
class TcpHostTransport;
class TouchSettings;
class UdpDiscovery;
class UsbAoaHostTransport;
class UsbAoaRetryPolicy;
class UsbHostClient;
class UsbTetheringMonitor;
class VirtualDisplay;
class WdTrustStore;
class WifiDirectClient;
class WifiDirectUpkeep;

// The services the program hands the controller; the program's own instances by default.
struct ControllerDeps {
  engine::BinaryMessenger* messenger = nullptr;
  Clock* clock = nullptr;
  Preferences* prefs = nullptr;
  SecretStorage* secrets = nullptr;
  DeviceIdentity* identity = nullptr;
  WdTrustStore* trust = nullptr;
  BlockedDevices* blocked = nullptr;
  WifiDirectClient* wifiDirect = nullptr;
  BleClient* ble = nullptr;
  NetInterfaceSource* interfaces = nullptr;
  // The encoder GPU choice (the process-wide one when null).
  EncoderGpuPref* gpuPref = nullptr;
  // The folder picker and file explorer (the system's when null).
  FolderShell* folders = nullptr;
  // The host firewall's guard (the process-wide one when null).
  FirewallGuard* firewall = nullptr;
  // The font-smoothing guard the screen casts switch (the process-wide one when null).
  FontSmoothingGuard* fontSmoothing = nullptr;
  // Where the listener and the discovery socket open (tests use port 0).
  TcpTransportOptions tcp;
  UdpDiscoveryOptions discovery;
};

struct ControllerContext {
  explicit ControllerContext(const ControllerDeps& d) : deps(d), clock(*d.clock) {}
  ControllerContext(const ControllerContext&) = delete;
  ControllerContext& operator=(const ControllerContext&) = delete;

  ControllerDeps deps;
  Clock& clock;

  // Set by dispose once its first timers are cancelled; every callback checks it.
  bool disposed = false;
  // Ended with dispose: coroutines test a guard of it after every await.
  Lifetime lifetime;

  // The change signal, the in-app log and the notice queue of the controller.
  std::function<void()> notify;
  std::function<void(const QString& line)> addLog;
  std::function<void(const QString& text, qint64 durMs, bool important)> showNotice;
  // A notice with a button the user may press (actionLabel), and what the button does.
  std::function<void(const QString& text, qint64 durMs, const QString& actionLabel, std::function<void()> action)>
      showActionNotice;
  // The main program's own log (not the in-app log).
  std::function<void(const QString& line)> nativeLog;

  // Owned objects (made by the controller, living as long as it does).
  DisplayControlClient* display = nullptr;
  InputInjectorClient* injector = nullptr;
  StreamEngine* stream = nullptr;
  AudioCasterClient* audio = nullptr;
  MicReceiverClient* mic = nullptr;
  CursorRouterClient* cursor = nullptr;
  SessionManager* sessions = nullptr;
  UdpDiscovery* discovery = nullptr;
  UsbTetheringMonitor* tether = nullptr;
  UsbAoaRetryPolicy* usbRetry = nullptr;
  UsbHostClient* usb = nullptr;
  CameraReceiverClient* camera = nullptr;
  NoticeQueue* notices = nullptr;
  InAppLog* log = nullptr;
  TcpHostTransport* tcp = nullptr;
  ReverseMuxHostTransport* rev = nullptr;
  UsbAoaHostTransport* usbT = nullptr;
  CompositeHostTransport* transport = nullptr;
  SessionAuthHost* auth = nullptr;
  StreamSwitchGate* switchGate = nullptr;
  DiagPeerLink* diag = nullptr;
  // The Wi-Fi Direct upgrade host, owned by the Wi-Fi Direct upkeep; none without the Wi-Fi
  // Direct client, the identity, the trust list or the preferences.
  P2pUpgradeHost* p2p = nullptr;

  // The feature units.
  ControllerPrefs* prefs = nullptr;
  DeviceLinks* links = nullptr;
  CommandDispatcher* dispatcher = nullptr;
  StreamRequests* streams = nullptr;
  ScreenStream* screen = nullptr;
  RouteUpkeep* routes = nullptr;
  VirtualDisplay* vdisplay = nullptr;
  DisplayList* displays = nullptr;
  DisplayPhysicalLayout* phys = nullptr;
  CursorRouting* routing = nullptr;
  TouchSettings* touch = nullptr;
  CameraStream* camStream = nullptr;
  CameraCapture* capture = nullptr;
  AudioSettings* audioSettings = nullptr;
  AudioStreams* audioStreams = nullptr;
  WifiDirectUpkeep* wfd = nullptr;
  DiagReports* diagReports = nullptr;

  // The encoder's side of the pipeline statistics, refreshed by the statistics tick and by the
  // screen holder's reports.
  struct HostStats {
    qint64 framesSent = 0;
    qint64 encUs = 0;
    qint64 sendUs = 0;
  } hostStats;

  // Per device: its current authenticated link, the session's codec (kept through a reconnect
  // wait) and the session keys.
  std::map<QString, DeviceLinkPtr> linkOf;
  std::map<QString, std::shared_ptr<ControlCodec>> codecOf;
  std::map<QString, std::shared_ptr<const Auth2Keys>> keysOf;

  // Sends a command on the device's control codec; nothing when it has none.
  void send(const QString& deviceId, const QString& command) const;
  bool hasCodec(const QString& deviceId) const { return codecOf.count(deviceId) != 0; }
  // The name of the first registered session with this id; the id itself when none.
  QString deviceName(const QString& deviceId) const;
  // Starts a task without waiting; its failure goes to the in-app log.
  void spawn(QCoro::Task<> task) const;
  template <typename T>
    requires(!std::is_void_v<T>)
  void spawn(QCoro::Task<T> task) const {
    spawn(detail::discard(std::move(task)));
  }
};

}  // namespace app
