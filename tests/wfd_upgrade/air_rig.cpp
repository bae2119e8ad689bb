/*
 * Moves one simulated device from loopback Wi-Fi to a Wi-Fi Direct link, with the controller,
 * plugin and radio in one process. connectOnWifi comes first, because upgrade sends its lines over
 * dev.wifi. upgrade then brings up the radio in the role the host chose, dials the link address
 * and waits for the controller to run the session there. Waits for the protocol's answers go
 * through pumpUntil, which runs the Qt loop and moves the manual clock; blocking instead would
 * stall the controller on the same thread. A step that fails leaves its reason in error_ and
 * returns false.
 */
#include "tests/wfd_upgrade/air_rig.h"

#include "app/controller/dashboard_controller.h"
#include "app/link/session/session_manager.h"
#include "host/process_log.h"
#include "platform/net/net_scope.h"
#include "tests/support/qt_app.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

namespace wfd_air_test {
namespace {

// Returns false for text that is not a dotted IPv4 address, the empty string included. The port is
// narrowed to 16 bits, so the caller checks its range; port 0 leaves the choice to the system when
// binding.
bool toAddress(const std::string& ip, int port, sockaddr_in& out) {
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(port));
  return ::inet_pton(AF_INET, ip.c_str(), &out.sin_addr) == 1;
}

// The length is passed along, so a zero byte inside a key does not cut it short.
QByteArray qb(const emu::Bytes& b) { return QByteArray(b.data(), static_cast<qsizetype>(b.size())); }

}  // namespace

// The connect blocks without running the loop. That works because the kernel completes the
// handshake for a listening socket before the controller accepts it. The caller receives the open
// descriptor.
int dialOverLink(const std::string& hostIp, int port, const std::string& localIp, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return -1;
  };
  sockaddr_in to{};
  // The range is checked before the conversion, where 65537 would otherwise wrap to port 1.
  if (port < 1 || port > 65535 || !toAddress(platform::LinkAliasOf(hostIp), port, to))
    return fail("bad address " + hostIp);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_in from{};
  // Binding makes the connection come from the tablet's link address. With an empty localIp the
  // system picks the source.
  if (!localIp.empty() && (!toAddress(platform::LinkAliasOf(localIp), 0, from) ||
                           ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return fail("bind " + localIp + ": " + std::strerror(err));
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("connect " + hostIp + ": " + std::strerror(err));
  }
  // Sends short protocol lines at once instead of holding them back to be merged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Both emulators of a device are built from these options, so they share one key and the
// controller sees one device id.
emu::DeviceOptions AirDevice::options() const {
  emu::DeviceOptions o;
  o.key = key;
  o.name = "Emu Tab";
  o.known = true;
  o.pair = false;
  return o;
}

RadioSide::RadioSide() { host::Log().OpenAt(outer.dir() / host::kLogFileName); }

RadioSide::~RadioSide() {
  auto& s = host::State();
  {
    // Rejoins are switched off and the generation moved on before the wait, both under the lock,
    // so the workers are not waited for while automatic rejoining is still on.
    std::lock_guard lock(s.clientLock);
    s.autoRejoin = false;
    ++s.connectGeneration;
  }
  host::Workers().WaitIdle(60000);
  // The client goes before the plugin and both before the bus they use. The log is closed after
  // the plugin has gone, and the air is reset last.
  wd.reset();
  plugin.reset();
  host::Log().CloseForTest();
  air::Reset();
}

// RadioSide is the first base, so its bus exists before the fixture receives it, and its objects
// outlive the fixture. That keeps the raw pointers put into deps valid.
AirRig::AirRig()
    : links_test::ControllerFixture(&bus, [this](app::ControllerDeps& deps) {
        air::Reset();
        plugin = host::WifiDirectPlugin::Create(&bus);
        app::FirewallGuardOptions fw;
        fw.exePath = QString::fromStdString((env.dir() / "QEL").string());
        fw.prefs = deps.prefs;
        fw.clock = deps.clock;
        // No connection is registered under this name, so the guard gets a disconnected bus and
        // does not reach the system's.
        fw.bus = [] { return QDBusConnection(QStringLiteral("qel-no-such-bus")); };
        fw.ports = [] { return QList<app::FirewallPort>{{5000, "tcp"}}; };
        firewall = std::make_unique<app::FirewallGuard>(fw);
        wd = std::make_unique<app::WifiDirectClient>(&bus, *deps.prefs);
        deps.wifiDirect = wd.get();
        deps.firewall = firewall.get();
        // Every loopback address, so the link aliases reach the control port.
        deps.tcp.address = QHostAddress(QHostAddress::AnyIPv4);
      }) {}

AirRig::~AirRig() {
  callPlugin("wgo_stop");
  callPlugin("disconnect_peer");
}

// The answer's content is ignored; only its arrival ends the wait. After 30 seconds the call gives
// up without reporting an error.
void AirRig::callPlugin(const std::string& method) {
  bool answered = false;
  bus.Invoke(engine::BinaryMessenger::Side::kApp, host::kWifiDirectChannel, engine::MethodCall{method, {}},
             [&answered](engine::MethodReply) { answered = true; });
  pumpUntil([&] { return answered; }, 30000);
}

bool AirRig::fail(std::string why) {
  error_ = std::move(why);
  return false;
}

std::string AirRig::logText() const {
  std::string out;
  for (const QString& l : c->logs()) out += "host: " + l.toStdString() + "\n";
  for (const QString& l : nativeLines) out += "native: " + l.toStdString() + "\n";
  return out;
}

// Events run before the condition is tested, so even a limit of zero gives the loop one turn. The
// limit counts real time, not the manual clock.
bool AirRig::pumpUntil(const std::function<bool()>& cond, int limitMs) {
  const auto start = Steady::now();
  auto last = start;
  while (true) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (cond()) return true;
    const auto now = Steady::now();
    if (now - start > std::chrono::milliseconds(limitMs)) return false;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
    if (ms > 0) {
      clock.advance(ms);
      // Moves on by whole milliseconds only, so the fraction is not lost: after 2.7 ms the clock
      // gains 2 and the other 0.7 counts in a later round.
      last += std::chrono::milliseconds(ms);
    }
    QThread::usleep(200);
  }
}

// The wait's condition cannot hold, so the loop runs for the full 50 ms.
void AirRig::setRole(const QString& role) {
  c->setWifiDirectRole(role);
  // The role change drops Wi-Fi Direct sessions and lets go of the radio: let it finish.
  pumpUntil([] { return false; }, 50);
}

std::optional<app::TransportKind> AirRig::sessionKind(const std::string& id) {
  for (const auto& s : ctx().sessions->sessions())
    if (s.id == QString::fromStdString(id)) return s.kind;
  return std::nullopt;
}

// The key is remembered before the emulator connects, since its options present it as a known
// device that does not pair.
bool AirRig::connectOnWifi(AirDevice& dev) {
  if (!QCoro::waitFor(trust->remember(QString::fromStdString(dev.id()), qb(dev.key.pk), "Emu Tab")))
    return fail("trust");
  dev.wifi = std::make_unique<emu::DeviceEmulator>(dev.options());
  if (!dev.wifi->connectTo(port())) return fail("connect on Wi-Fi");
  // Both ends must agree: the device has read the state line, and the controller lists its session
  // as Wi-Fi.
  if (!pumpUntil([&] {
        return dev.wifi->hasSealedCommand("VTOUCH:state=") && sessionKind(dev.id()) == app::TransportKind::wifiLan;
      }))
    return fail("no session on Wi-Fi");
  return true;
}

// Goes through the whole history and overwrites earlier matches, so the newest line that parses
// wins; without one the result is empty.
std::optional<emu::P2pPeer::Go> AirRig::lastGo(const emu::DeviceEmulator& d) {
  std::optional<emu::P2pPeer::Go> out;
  for (const auto& s : d.sealedCommands())
    if (auto g = emu::P2pPeer::parseGo(s)) out = g;
  return out;
}

std::optional<emu::P2pPeer::Up> AirRig::lastUp(const emu::DeviceEmulator& d) {
  std::optional<emu::P2pPeer::Up> out;
  for (const auto& s : d.sealedCommands())
    if (auto u = emu::P2pPeer::parseUp(s)) out = u;
  return out;
}

bool AirRig::upgrade(AirDevice& dev) {
  // Cleared so that a failed run does not leave the answers of an earlier one behind.
  dev.go.reset();
  dev.up.reset();
  dev.at.hello = Steady::now();
  dev.wifi->sendCommand(dev.p2p.helloLine());
  if (!pumpUntil([&] { return lastGo(*dev.wifi).has_value(); })) return fail("no P2P_GO");
  dev.at.go = Steady::now();
  dev.go = lastGo(*dev.wifi);
  // With pcGo the PC owns the group and the tablet joins it; otherwise the tablet creates the
  // group and the plugin joins.
  if (dev.go->pcGo) {
    // The join blocks on the air; the loop runs meanwhile (the host polls its group).
    const std::string name = dev.go->hostWdName;
    // The join gives up after 30 seconds, inside the 60 that the pump allows, so its own error can
    // be reported. The future waits for its thread when destroyed, which keeps the reference to
    // dev valid on an early return.
    auto join = std::async(std::launch::async, [&dev, name] { return dev.tablet.JoinPcGroup(name, 30000); });
    if (!pumpUntil([&] { return join.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }))
      return fail("join still running");
    const air::JoinResult r = join.get();
    if (!r.joined) return fail("JoinPcGroup: " + r.error);
    dev.at.radio = Steady::now();
    dev.wifi->sendCommand(dev.p2p.readyLine(*dev.go, std::nullopt, r.clientIp));
  } else {
    dev.tablet.CreateGroup();
    dev.at.radio = Steady::now();
    dev.wifi->sendCommand(dev.p2p.readyLine(*dev.go));
  }
  dev.at.ready = Steady::now();
  if (!pumpUntil([&] { return lastUp(*dev.wifi).has_value(); })) return fail("no P2P_UP");
  dev.at.up = Steady::now();
  dev.up = lastUp(*dev.wifi);
  // P2P_UP is the host's view only, so the tablet's radio is asked too before dialling.
  if (!dev.tablet.LinkUp()) return fail("P2P_UP without a link on the tablet");
  std::string why;
  const int fd = dialOverLink(dev.up->ip, dev.up->port, dev.tablet.LocalIp(), &why);
  if (fd < 0) return fail("dial: " + why);
  dev.at.dialled = Steady::now();
  // dev.wifi stays open here: replacing the old session is the controller's part.
  dev.link = std::make_unique<emu::DeviceEmulator>(dev.options());
  if (!dev.link->attachStream(fd)) return fail("attach");
  if (!pumpUntil([&] { return dev.link->hasSealedCommand("VTOUCH:state=") && wifiDirectSession(dev.id()); }))
    return fail("no session on Wi-Fi Direct");
  dev.at.session = Steady::now();
  return true;
}

}  // namespace wfd_air_test
