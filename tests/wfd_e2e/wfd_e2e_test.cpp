// QEL in-process (the Wi-Fi Direct and Bluetooth LE plugins on the engine, the controller on its
// channels, the pairing prompter over a window) and the emulator program on one simulated air: the
// tablet's Bluetooth request opens the Wi-Fi Direct host dialog once, the code it shows is typed
// into the window, the link comes up in the role the dialog chose, and the tablet reads "link
// ready", connects over the link address and pairs with that code; the connection window shows
// it on Wi-Fi Direct. A tablet that fails to join the PC's group gets the dialog's failure text.
#include "app/common/async.h"
#include "app/common/channel_call.h"
#include "app/controller/core/controller_context.h"
#include "app/services/links/ble_client.h"
#include "app/services/links/wifi_direct_client.h"
#include "app/ui/connection/pairing/pairing_prompt_watcher.h"
#include "app/ui/connection/parts/conn_parts.h"
#include "app/ui/connection/window/connection_window.h"
#include "app/ui/connection/wifi_direct/wifi_direct_host_dialog.h"
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/shell/modal_dialog_frame.h"
#include "engine/engine.h"
#include "host/links/ble/ble_plugin.h"
#include "host/links/rev_dial/reverse_dial_plugin.h"
#include "host/links/wifi_direct/wifi_direct_plugin.h"
#include "tests/controller/device_links_fixture.h"
#include "tests/emulator/emu_crypto.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_env.h"

#include <QElapsedTimer>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using app::TransportKind;

const QString kCode = QStringLiteral("482913");

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class WfdE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("QEL_BIN_DIR");
    ASSERT_NE(bin, nullptr) << "QEL_BIN_DIR is not set";
    emulator_ = fs::path(bin) / "qel-device-emulator";
    root_ = env_.systemRoot();
    testing_support::qtApp();
    app::QelMotion::setReduced(true);
    english_ = std::make_unique<testing_support::English>();
    engine_ = std::make_unique<engine::Engine>(engine::Project::FromDataFolder("/nonexistent"));
    host::WifiDirectPlugin::Register(engine_->GetRegistrarForPlugin("WifiDirectPlugin"));
    host::BlePlugin::Register(engine_->GetRegistrarForPlugin("BlePlugin"));
    host::ReverseDialPlugin::Register(engine_->GetRegistrarForPlugin("ReverseDialPlugin"));
    fixture_ = std::make_unique<links_test::ControllerFixture>(engine_->messenger(), [this](app::ControllerDeps& d) {
      // Any address: under the loopback scope a listener on every loopback address, the link
      // aliases included.
      d.tcp.address = QHostAddress(QHostAddress::AnyIPv4);
      // Named after the machine, as the program's identity is: the PC's group on the air goes by
      // the host name, and the dialog tells the tablet to join that name.
      identity_ = std::make_unique<app::DeviceIdentity>(*d.secrets, app::DeviceIdentity::systemHostName());
      d.identity = identity_.get();
      wdClient_ = std::make_unique<app::WifiDirectClient>(d.messenger, *d.prefs);
      bleClient_ = std::make_unique<app::BleClient>(d.messenger);
      d.wifiDirect = wdClient_.get();
      d.ble = bleClient_.get();
    });
    // QEL, its plugins and the emulator on one air.
    ::setenv("QEL_SYSTEM_ROOT", root_.c_str(), 1);
    app::QelMotion::setClock(&fixture_->clock);
    ASSERT_TRUE(fixture_->start());

    window_ = std::make_unique<QWidget>();
    window_->resize(900, 700);
    window_->show();
    prompter_ = new app::PairPrompter(c(), new QWidget, [] { return app::ConnectionWindow::isOpen(); }, window_.get());
    prompter_->setOpenWifiDirect([this](const QString& id) {
      opened_ << id;
      app::showWifiDirectHostDialog(window_.get(), c(), id);
    });
    run_ = env_.dir() / "tablet";
    fs::create_directories(run_);
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      if (!testing_support::WaitExit(pid_, 10000)) {
        ::kill(pid_, SIGKILL);
        testing_support::WaitExit(pid_, 10000);
      }
    }
    if (HasFailure()) {
      std::cerr << "tablet:\n" << ReadAll(run_ / "out") << ReadAll(run_ / "err");
      for (const QString& l : fixture_->c->logs()) std::cerr << "host: " << l.toStdString() << "\n";
      for (const QString& l : fixture_->nativeLines) std::cerr << "native: " << l.toStdString() << "\n";
    }
    connWindow_.clear();
    window_.reset();
    testing_support::settle();
    // The Wi-Fi Direct plugin's workers (a rejoin after the tablet went, the PC's group) end
    // before the air's root goes: they find the air below the system root of the moment.
    endWifiDirect();
    fixture_.reset();
    // The advertisement's stop and the provider's release end on the plugin's worker, and the
    // air finds its state below the system root of the moment: done before the root goes.
    EXPECT_TRUE(testing_support::WaitFor([this] { return !offersServices(); }, 20000));
    wdClient_.reset();
    bleClient_.reset();
    identity_.reset();
    engine_.reset();
    app::QelMotion::setClock(nullptr);
    app::QelMotion::setReduced(false);
    english_.reset();
  }

  app::DashboardController* c() { return fixture_->c.get(); }

  // Runs the loop until the client's call has answered; its result, none on a channel error.
  template <class T>
  std::optional<T> await(QCoro::Task<T> task) {
    auto out = std::make_shared<std::optional<std::optional<T>>>();
    app::spawn([](QCoro::Task<T> t, std::shared_ptr<std::optional<std::optional<T>>> o) -> QCoro::Task<> {
      try {
        *o = std::optional<T>(co_await std::move(t));
      } catch (...) {
        *o = std::optional<T>();
      }
    }(std::move(task), out));
    EXPECT_TRUE(pump([&] { return out->has_value(); }, 30'000));
    return out->value_or(std::nullopt);
  }

  // The Wi-Fi Direct plugin's workers (a rejoin after a tablet went, the PC's group) end before
  // the air's root goes: they find the air below the system root of the moment.
  void endWifiDirect() {
    await([](app::WifiDirectClient* wd) -> QCoro::Task<bool> {
      co_await wd->disconnectPeer();
      co_await wd->wgoStop();
      co_return true;
    }(wdClient_.get()));
    for (int i = 0;; ++i) {
      const auto status = await(wdClient_->clientStatus());
      if (status && !app::mapFlag(*status, "rejoining") && !app::mapFlag(*status, "connected")) return;
      if (i == 100) {
        ADD_FAILURE() << "the Wi-Fi Direct client link did not end";
        return;
      }
      pump([] { return false; }, 200);
    }
  }

  // This process still has a GATT service on the simulated air (its shared state file).
  bool offersServices() const {
    const Json state = Json::parse(ReadAll(root_ / "ble" / "air.json"), nullptr, false);
    if (!state.is_object() || !state.contains("hosts") || !state["hosts"].is_object()) return false;
    const auto host = state["hosts"].find(std::to_string(::getpid()));
    return host != state["hosts"].end() && host->is_object() && host->contains("services") &&
           (*host)["services"].is_object() && !(*host)["services"].empty();
  }

  // Runs the loop until cond holds, the controller's clock moving along with real time.
  bool pump(const std::function<bool()>& cond, int ms = 120'000) {
    QElapsedTimer t;
    t.start();
    qint64 moved = 0;
    while (t.elapsed() < ms) {
      testing_support::spin(5);
      if (cond()) return true;
      const qint64 now = t.elapsed();
      fixture_->clock.advance(now - moved);
      moved = now;
    }
    return cond();
  }

  void startTablet(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--ble", "--code", kCode.toStdString(), "--name", "Air Tab",
                                     "--key-file", (run_ / "tab.key").string(), "--wait-ms", "600000"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = testing_support::StartCaptured(emulator_, args, run_);
    ASSERT_GT(pid_, 0);
  }
  std::vector<Json> events() const {
    std::vector<Json> out;
    std::istringstream lines(ReadAll(run_ / "out"));
    for (std::string l; std::getline(lines, l);) {
      Json j = Json::parse(l, nullptr, false);
      if (j.is_object()) out.push_back(std::move(j));
    }
    return out;
  }
  std::optional<Json> event(const std::string& name, const std::string& state = {}) const {
    for (const Json& e : events())
      if (e.value("event", "") == name && (state.empty() || e.value("state", "") == state)) return e;
    return std::nullopt;
  }
  // The code entry over the window, shown for the tablet's request.
  QWidget* codeDialog() const {
    for (QWidget* d : window_->findChildren<QWidget*>(QStringLiteral("pair-code-dialog")))
      if (d->isVisible()) return d;
    return nullptr;
  }
  void typeCode(const QString& code) {
    window_->winId();
    QWindow* w = window_->windowHandle();
    for (const QChar ch : code) QTest::sendKeyEvent(QTest::Click, w, Qt::Key(ch.unicode()), QString(ch), Qt::NoModifier);
    QTest::keyClick(w, Qt::Key_Return);
  }

  std::optional<app::SessionInfo> session(const QString& id) {
    for (const app::SessionInfo& s : c()->sessions())
      if (s.id == id) return s;
    return std::nullopt;
  }

  // The tablet's row in a connection window: its route lamp for Wi-Fi Direct is in use.
  bool windowShowsOnWifiDirect(const QString& id) {
    if (!connWindow_) connWindow_ = app::showConnectionWindow(window_.get(), c());
    for (auto* w : window_->findChildren<app::ConnectionWindow*>()) {
      QWidget* row = w->findChild<QWidget*>(QStringLiteral("conn-row-") + id);
      if (!row) continue;
      for (auto* lamps : row->findChildren<app::RouteLamps*>())
        if (lamps->lamps().value(1) == app::RouteLamps::Lamp::inUse) return true;
    }
    return false;
  }

  // The whole pairing: the dialog opens for the tablet's request, the code it shows is typed,
  // and it ends authenticated over the link. The tablet's id.
  QString pairOverTheAir() {
    EXPECT_TRUE(pump([&] { return event("ble", "code").has_value() && codeDialog() != nullptr; }))
        << "no code dialog for the tablet";
    if (!codeDialog()) return {};
    EXPECT_EQ(opened_.size(), 1);
    const QString target = opened_.value(0);
    typeCode(kCode);
    EXPECT_TRUE(pump([&] { return event("authenticated").has_value() && c()->isConnected(target); }))
        << "the tablet did not authenticate over the link";
    return target;
  }

  testing_support::TempEnv env_;
  testing_support::EnvGuard scope_{"QEL_NET_SCOPE", "loopback"};
  testing_support::EnvGuard backend_{"QEL_BLE_BACKEND", "sim"};
  fs::path root_, emulator_, run_;
  std::unique_ptr<engine::Engine> engine_;
  std::unique_ptr<app::DeviceIdentity> identity_;
  std::unique_ptr<app::WifiDirectClient> wdClient_;
  std::unique_ptr<app::BleClient> bleClient_;
  std::unique_ptr<links_test::ControllerFixture> fixture_;
  std::unique_ptr<QWidget> window_;
  app::PairPrompter* prompter_ = nullptr;
  QPointer<app::ui::QelModalRoute> connWindow_;
  QStringList opened_;
  std::unique_ptr<testing_support::English> english_;
  pid_t pid_ = -1;
};

TEST_F(WfdE2E, AndroidGoThePcJoinsTheTabletsGroupAndTheTabletPairsOverIt) {
  c()->setWifiDirectRole(QStringLiteral("ago"));
  startTablet({"--wd-name", "Air-Tab"});
  const QString id = pairOverTheAir();
  ASSERT_FALSE(id.isEmpty());

  const auto ready = event("ble", "ready");
  ASSERT_TRUE(ready);
  const std::string pcIp = (*ready)["wdHostIp"];
  EXPECT_EQ(pcIp.rfind("192.168.49.", 0), 0u) << pcIp;
  EXPECT_NE(pcIp, "192.168.49.1");
  EXPECT_EQ((*ready)["localIp"], "192.168.49.1");
  EXPECT_EQ((*ready)["pcGo"], false);
  EXPECT_EQ(event("authenticated")->value("paired", false), true);
  const auto s = session(id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kind, TransportKind::wifiDirect);
  EXPECT_TRUE(pump([&] { return windowShowsOnWifiDirect(id); }));
  // The request stays listed: the dialog opened for it once.
  pump([&] { return false; }, 3000);
  EXPECT_EQ(opened_, QStringList{id});
}

TEST_F(WfdE2E, PcGoTheTabletJoinsThePcGroupAndPairsOverIt) {
  ASSERT_EQ(c()->wifiDirectRole(), QStringLiteral("wgo"));
  startTablet({"--wd-role", "pc-go", "--wd-name", "Air-Tab"});
  const QString id = pairOverTheAir();
  ASSERT_FALSE(id.isEmpty());

  const auto joined = event("ble", "joined");
  ASSERT_TRUE(joined);
  const std::string clientIp = (*joined)["clientIp"];
  EXPECT_EQ(clientIp.rfind("192.168.137.", 0), 0u) << clientIp;
  const auto ready = event("ble", "ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["wdHostIp"], "192.168.137.1");
  EXPECT_EQ((*ready)["localIp"], clientIp);
  EXPECT_EQ((*ready)["pcGo"], true);
  EXPECT_EQ(event("authenticated")->value("paired", false), true);
  const auto s = session(id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kind, TransportKind::wifiDirect);
  EXPECT_TRUE(pump([&] { return windowShowsOnWifiDirect(id); }));
  pump([&] { return false; }, 3000);
  EXPECT_EQ(opened_, QStringList{id});
}

TEST_F(WfdE2E, APairedTabletComesBackBySigningTheNonceWithoutACode) {
  c()->setWifiDirectRole(QStringLiteral("ago"));
  startTablet({"--wd-name", "Air-Tab"});
  const QString id = pairOverTheAir();
  ASSERT_FALSE(id.isEmpty());
  // The tablet goes (its Bluetooth request with it) and comes back as the same device.
  ::kill(pid_, SIGTERM);
  testing_support::WaitExit(pid_, 30000);  // none: ended by the signal
  pid_ = -1;
  ASSERT_TRUE(pump([&] { return !c()->isConnected(id) && !app::WifiDirectHostDialog::isOpen(); }));
  fs::remove(run_ / "out");
  startTablet({"--wd-name", "Air-Tab", "--known"});
  ASSERT_TRUE(pump([&] { return event("authenticated").has_value() && c()->isConnected(id); }));
  EXPECT_EQ(event("authenticated")->value("paired", true), false);  // no code pairing this time
  EXPECT_TRUE(event("ble", "signed"));
  EXPECT_FALSE(event("ble", "code"));
  EXPECT_EQ(opened_, (QStringList{id, id}));
  const auto s = session(id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kind, TransportKind::wifiDirect);
}

TEST_F(WfdE2E, ATrustedTabletsReverseRequestGetsItDialledBack) {
  // A tablet the PC trusts, on a network the PC reaches but that does not reach the PC.
  const emu::SigningKey key = emu::SigningKey::generate();
  {
    std::ofstream f(run_ / "rev.key");
    f << emu::hexLower(key.seed) << "\n";
  }
  ASSERT_TRUE(QCoro::waitFor(fixture_->trust->remember(QString::fromStdString(key.id()),
                                                       QByteArray(key.pk.data(), static_cast<qsizetype>(key.pk.size())),
                                                       QStringLiteral("Rev Tab"))));
  const QString id = QString::fromStdString(key.id());
  pid_ = testing_support::StartCaptured(emulator_,
                                        {"--ble", "--known", "--rev", "192.168.49.77", "--name", "Rev Tab", "--key-file",
                                         (run_ / "rev.key").string(), "--wait-ms", "600000"},
                                        run_);
  ASSERT_GT(pid_, 0);
  ASSERT_TRUE(pump([&] { return event("authenticated").has_value() && c()->isConnected(id); }));
  EXPECT_EQ(event("authenticated")->value("paired", true), false);
  EXPECT_TRUE(fixture_->hasLog(QStringLiteral("Gọi ra Rev Tab qua Wi-Fi (192.168.49.77:")));
  // The dial's own wait ends too (its status poll names the peer).
  EXPECT_TRUE(pump([&] { return fixture_->hasLog(QStringLiteral(" OK — chờ bắt tay mux + HELLO")); }));
  const auto s = session(id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kind, TransportKind::wifiLan);  // the reverse dial is the Wi-Fi route
  EXPECT_TRUE(opened_.isEmpty());              // no pairing asked, no dialog
}

TEST_F(WfdE2E, ATabletThatCannotJoinThePcGroupGetsTheDialogsFailure) {
  startTablet({"--wd-role", "pc-go", "--join-fail"});
  ASSERT_TRUE(pump([&] { return event("ble", "code").has_value() && codeDialog() != nullptr; }));
  typeCode(kCode);
  const std::string reason = "The tablet could not join the PC's Wi-Fi Direct group (scripted failure).";
  ASSERT_TRUE(pump([&] { return event("ble", "failed").has_value(); }));
  EXPECT_EQ(event("ble", "failed")->value("reason", ""), reason);
  EXPECT_EQ(testing_support::WaitExit(pid_, 30000), 1);
  pid_ = -1;
  EXPECT_FALSE(event("authenticated"));
  auto* dialog = app::WifiDirectHostDialog::openDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->shownLines().join(QLatin1Char('\n')).contains(QString::fromStdString(reason)))
      << dialog->shownLines().join(QLatin1Char('\n')).toStdString();
}

}  // namespace
