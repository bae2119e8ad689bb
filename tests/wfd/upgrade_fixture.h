#pragma once
// The upgrade host against the scripted Wi-Fi Direct plugin, real stores in a private folder,
// a manual clock and devices played by the emulator's P2P peer.
#include "app/common/store/preferences.h"
#include "app/common/store/secret_storage.h"
#include "app/services/links/wifi_direct_client.h"
#include "app/link/wfd/p2p_upgrade_host.h"
#include "app/link/auth/device_identity.h"
#include "app/link/trust/wd_trust_store.h"
#include "engine/method_channel.h"
#include "tests/emulator/p2p_peer.h"
#include "tests/support/manual_clock.h"
#include "tests/support/qt_app.h"
#include "tests/support/temp_env.h"
#include "tests/wfd/scripted_wifi_direct.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <vector>

namespace wfd_test {

// Secrets in memory; every operation completes at once.
class MemorySecrets : public app::SecretStorage {
 public:
  std::map<QString, QByteArray> entries;
  QCoro::Task<app::SecretRead> read(QString key) override;
  QCoro::Task<app::SecretWrite> write(QString key, QByteArray value) override;
  QCoro::Task<app::SecretWrite> remove(QString key) override;
};

// Runs the loop until the task has finished.
void runTask(QCoro::Task<void> task);

class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  app::P2pUpgradeActions actions();
  void makeHost();
  void trustDevice(const emu::P2pPeer& peer, const QString& name = "Tab");
  void untrustDevice(const emu::P2pPeer& peer);

  // Lets posted replies arrive.
  void settle();
  // Moves the clock in small steps, letting every step's replies arrive.
  void run(qint64 ms, qint64 step = 50);
  // Runs until the condition holds or the limit passes; answers the condition.
  bool runUntil(const std::function<bool()>& cond, qint64 limitMs = 80000, qint64 step = 50);

  QString id(const emu::P2pPeer& p) const { return QString::fromStdString(p.id()); }
  void say(const emu::P2pPeer& p, const std::string& line, const QString& name = "Tab");
  void hello(const emu::P2pPeer& p, const QString& name = "Tab") { say(p, p.helloLine(), name); }

  // Lines sent to the device, in order.
  std::vector<std::string> linesTo(const emu::P2pPeer& p) const;
  std::optional<std::string> lastTo(const emu::P2pPeer& p) const;
  bool sentTo(const emu::P2pPeer& p, const std::string& line) const;
  int countTo(const emu::P2pPeer& p, const std::string& prefix) const;
  // The last "P2P_GO:" sent to the device, read as the device reads it.
  std::optional<emu::P2pPeer::Go> goFor(const emu::P2pPeer& p) const;
  std::optional<emu::P2pPeer::Up> upFor(const emu::P2pPeer& p) const;
  bool logged(const QString& fragment) const;

  std::unique_ptr<testing_support::TempEnv> env;
  testing_support::ManualClock clock;
  MemorySecrets secrets;
  engine::BinaryMessenger messenger;
  std::unique_ptr<ScriptedWifiDirect> plugin;
  std::unique_ptr<app::Preferences> prefs;
  std::unique_ptr<app::WdTrustStore> trust;
  std::unique_ptr<app::DeviceIdentity> identity;
  std::unique_ptr<app::WifiDirectClient> wd;
  std::unique_ptr<app::P2pUpgradeHost> host;

  // What the controller would answer.
  bool enabled = true;
  QString role = "ago";
  QString hostWdName = "DESKTOP-QEL";
  std::set<QString> onLan;
  std::set<QString> onUsb;
  std::set<QString> onWifiDirect;
  bool dialogOpen = false;
  int hints = 0;

  std::vector<std::pair<QString, QString>> sent;
  QStringList logs;

  emu::P2pPeer device{emu::P2pPeer::Options{std::string(32, '\x11'), "Galaxy-Tab", std::vector<std::string>{"wgo", "ago"}}};
};

}  // namespace wfd_test
