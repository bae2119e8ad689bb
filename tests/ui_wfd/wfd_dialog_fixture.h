#pragma once
// The Wi-Fi Direct host dialog over a window, on a controller built with every service it reads
// (real stores in memory, the host identity, real Bluetooth and Wi-Fi Direct clients) and never
// started. Both channels are answered by scripted plugins; time is a manual clock moved in small
// steps, each step letting the replies it caused arrive. Tablets are emulated P2P peers that
// write their requests into the scripted Bluetooth status.
#include "app/common/store/preferences.h"
#include "app/controller/dashboard_controller.h"
#include "app/link/auth/device_identity.h"
#include "app/link/trust/blocked_devices.h"
#include "app/link/trust/wd_trust_store.h"
#include "app/services/links/ble_client.h"
#include "app/services/links/wifi_direct_client.h"
#include "app/ui/connection/pairing/pairing_code_panel.h"
#include "app/ui/connection/wifi_direct/wifi_direct_host_dialog.h"
#include "app/ui/shell/modal_dialog_frame.h"
#include "engine/method_channel.h"
#include "tests/emulator/p2p_peer.h"
#include "tests/support/manual_clock.h"
#include "tests/support/memory_services.h"
#include "tests/support/qt_app.h"
#include "tests/support/temp_env.h"
#include "tests/ui_wfd/scripted_ble.h"
#include "tests/wfd/scripted_wifi_direct.h"

#include <QLineEdit>
#include <QStringList>
#include <QWidget>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace wfd_ui_test {

using Json = nlohmann::ordered_json;

// The scripted Wi-Fi Direct plugin behind the real channel, with "leave_link" answered here
// (the PC's client link is given up). Every method reaching the channel is recorded in order.
class WifiDirectPeer {
 public:
  explicit WifiDirectPeer(engine::BinaryMessenger* outer);
  wfd_test::ScriptedWifiDirect& plugin() { return *plugin_; }
  std::vector<std::string> methods;
  int count(const std::string& method) const;
  // Answers the method with an error reply (code, message) until erased, whatever the plugin says.
  std::map<std::string, std::pair<std::string, std::string>> failures;

 private:
  engine::BinaryMessenger inner_;
  std::unique_ptr<wfd_test::ScriptedWifiDirect> plugin_;
  engine::MethodChannel channel_;
};

// A tablet that asks over Bluetooth.
struct Tablet {
  explicit Tablet(std::string name, std::string wdName = "Emu-Tab", std::string seed = {});
  emu::P2pPeer peer;
  QString id;
  std::string name;
  std::string wdName;
  // Its request: id, name, pk, wdName, pair, req, caps, then the extra members.
  std::string request(const Json& extra = Json::object(), bool pair = true, const Json& req = 1) const;
  // base64 Ed25519 signature over the nonce followed by the host's public key.
  std::string sign(const std::string& nonce, const QByteArray& hostPk) const;
};

class WfdDialogTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  app::ControllerContext& ctx() { return controller->context(); }
  // A controller on the fixture's services, in the role "ago".
  void makeController();
  // The environment the dialog gets: the controller's services and the two hooks recorded here.
  app::WifiDirectHostEnv env();
  app::ui::QelModalRoute* open(std::optional<QString> deviceId = std::nullopt);
  app::WifiDirectHostDialog* dialog() const { return app::WifiDirectHostDialog::openDialog(); }
  app::WifiDirectHostDialogState* state() const;
  // Lets posted replies arrive.
  void settle();
  // Moves the clock in steps, letting every step's replies arrive.
  void run(qint64 ms, qint64 step = 50);
  bool runUntil(const std::function<bool()>& cond, qint64 limitMs = 10000, qint64 step = 50);

  void ask(const std::vector<std::string>& requests) { ble->clientReqs = requests; }
  void trust(const Tablet& t);
  void blockDevice(const QString& id, const QString& name);
  void setRole(const QString& role);

  // The code dialog shown over the window, or null.
  app::PairCodeEntryPanel* codePanel() const;
  // Digits typed through the window (to whatever has its focus), then Enter.
  void typeCode(const QString& code);
  bool logged(const QString& part) const;
  int loggedCount(const QString& part) const;
  // The phase of the dialog's state, "closed" when no dialog is open.
  QString phase() const;
  // The last state served to the tablet.
  Json lastState() const { return ble->lastState(); }
  std::string nonce() const;

  std::unique_ptr<testing_support::TempEnv> tempEnv;
  testing_support::ManualClock clock;
  testing_support::MemorySecretStorage secrets;
  engine::BinaryMessenger messenger;
  std::unique_ptr<WifiDirectPeer> wfd;
  std::unique_ptr<ScriptedBle> ble;
  std::unique_ptr<app::Preferences> prefs;
  std::unique_ptr<app::DeviceIdentity> identity;
  std::unique_ptr<app::WdTrustStore> trustStore;
  std::unique_ptr<app::BlockedDevices> blocked;
  std::unique_ptr<app::WifiDirectClient> wdClient;
  std::unique_ptr<app::BleClient> bleClient;
  testing_support::NoInterfaces interfaces;
  std::unique_ptr<app::DashboardController> controller;
  std::unique_ptr<QWidget> window;
  QLineEdit* behind = nullptr;  // a field of the window behind the dialog

  // Lines written to the main program's log.
  QStringList native;
  // Hook calls: releaseWifiDirect (the id kept) and noteWgoClient (id|name).
  QStringList released;
  bool releaseAnswer = false;
  QStringList noted;
};

}  // namespace wfd_ui_test
