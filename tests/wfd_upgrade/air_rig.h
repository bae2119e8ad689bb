#pragma once
// The whole controller in-process with the real Wi-Fi Direct plugin on its messenger and the
// simulated air under a private system root; a device is the emulator on loopback Wi-Fi, its
// P2P peer and a tablet radio on the air. The controller's clock is the manual one, moved here
// in step with real time (the air and the plugin run in real time). Shared by the tests and
// the upgrade bench.
#include "app/controller/wfd/wifi_direct_upkeep.h"
#include "app/services/links/wifi_direct_client.h"
#include "app/services/system/firewall_guard.h"
#include "engine/method_channel.h"
#include "host/links/wifi_direct/wifi_direct_plugin.h"
#include "platform/radio/wifi_direct_air.h"
#include "tests/controller/device_links_fixture.h"
#include "tests/emulator/device_emulator.h"
#include "tests/emulator/p2p_peer.h"
#include "tests/support/temp_env.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace wfd_air_test {

namespace air = platform::wfd::air;
using Steady = std::chrono::steady_clock;

// The control connection over the link: from the tablet's link address to the host's, both
// through their loopback aliases. A connected socket, or -1 with the reason in *error.
int dialOverLink(const std::string& hostIp, int port, const std::string& localIp, std::string* error);

// What the controller's messenger and its Wi-Fi Direct client are made of; made before the
// controller and gone after it.
// Its own folder holds the plugin's log and stays the system root until the plugin's workers
// have ended (they outlive the controller's folder).
struct RadioSide {
  testing_support::TempEnv outer;
  engine::BinaryMessenger bus;  // the controller's messenger
  std::unique_ptr<host::WifiDirectPlugin> plugin;
  std::unique_ptr<app::FirewallGuard> firewall;
  std::unique_ptr<app::WifiDirectClient> wd;

  RadioSide();
  // Ends the plugin's rejoins and waits for its workers, then takes the plugin off the bus.
  ~RadioSide();
};

// One tablet: the emulator on Wi-Fi, the one that dials over the link (the same key, a known
// host), its P2P lines and its radio.
struct AirDevice {
  emu::SigningKey key = emu::SigningKey::generate();
  emu::P2pPeer p2p{emu::P2pPeer::Options{key.seed, "Emu-Tab", std::vector<std::string>{"wgo", "ago"}}};
  air::Tablet tablet{"tab-" + key.id().substr(0, 12), "Emu-Tab"};
  std::unique_ptr<emu::DeviceEmulator> wifi;
  std::unique_ptr<emu::DeviceEmulator> link;
  std::optional<emu::P2pPeer::Go> go;
  std::optional<emu::P2pPeer::Up> up;

  // When each step of the last upgrade ended.
  struct Marks {
    Steady::time_point hello, go, radio, ready, up, dialled, session;
  } at;

  emu::DeviceOptions options() const;
  std::string id() const { return key.id(); }
};

class AirRig : protected RadioSide, public links_test::ControllerFixture {
 public:
  AirRig();
  // Stops the PC's group and the client link while the controller still runs.
  ~AirRig();

  // Runs the loop, moving the manual clock with real time, until cond holds or limitMs of real
  // time pass.
  bool pumpUntil(const std::function<bool()>& cond, int limitMs = 60000);
  void setRole(const QString& role);

  // The device connects over loopback Wi-Fi and runs its session (dev.wifi); false with error().
  bool connectOnWifi(AirDevice& dev);
  // P2P_HELLO, the role's radio steps, P2P_READY, P2P_UP, and the dial over the link address
  // until the controller runs the session on Wi-Fi Direct (dev.link); false with error().
  bool upgrade(AirDevice& dev);
  const std::string& error() const { return error_; }

  // The latest "P2P_GO:" / "P2P_UP:" the device read on a connection.
  static std::optional<emu::P2pPeer::Go> lastGo(const emu::DeviceEmulator& d);
  static std::optional<emu::P2pPeer::Up> lastUp(const emu::DeviceEmulator& d);

  std::optional<app::TransportKind> sessionKind(const std::string& id);
  bool wifiDirectSession(const std::string& id) { return sessionKind(id) == app::TransportKind::wifiDirect; }
  std::string logText() const;

 private:
  bool fail(std::string why);
  void callPlugin(const std::string& method);
  std::string error_;
};

}  // namespace wfd_air_test
