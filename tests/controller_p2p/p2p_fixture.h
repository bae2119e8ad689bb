/*
 * Wires a real DashboardController to in-memory stores, scripted plugins and a manual clock, so a
 * test can drive it and read what it did. The constructor builds the services, make() hands them
 * to the controller and wraps two of its callbacks, and start() runs init and waits until it is
 * listening. From there a test feeds in device commands or upkeep calls, moves time with step(),
 * and checks sent, notices, nativeLines and the plugins' call records. Services are shared by raw
 * pointer or reference, so the controller has to go before them.
 */
#pragma once
// A controller with the Wi-Fi Direct upkeep on scripted peers: the scripted Wi-Fi Direct plugin,
// a scripted Bluetooth LE plugin, the screen caster (sleep resumes) and the mic receiver (the
// main program's log), the manual clock, a table of interfaces, a firewall guard of its own and
// a process runner that answers the firewall probe as scripted.
#include "app/common/async.h"
#include "app/common/store/preferences.h"
#include "app/controller/core/controller_prefs.h"
#include "app/controller/devices/command_dispatcher.h"
#include "app/controller/dashboard_controller.h"
#include "app/controller/routes/route_upkeep.h"
#include "app/controller/wfd/wifi_direct_upkeep.h"
#include "app/link/auth/device_identity.h"
#include "app/link/codec/control_codec.h"
#include "app/link/routes/tcp_host_transport.h"
#include "app/link/trust/blocked_devices.h"
#include "app/link/trust/wd_trust_store.h"
#include "app/link/wfd/p2p_upgrade_host.h"
#include "app/services/links/ble_client.h"
#include "app/services/links/wifi_direct_client.h"
#include "app/services/system/firewall_guard.h"
#include "engine/method_channel.h"
#include "platform/process/process_runner.h"
#include "tests/discovery/table_interfaces.h"
#include "tests/support/manual_clock.h"
#include "tests/support/memory_services.h"
#include "tests/support/peers/recording_link.h"
#include "tests/support/peers/scripted_plugin.h"
#include "tests/support/qt_app.h"
#include "tests/support/temp_env.h"
#include "tests/wfd/scripted_wifi_direct.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>

namespace p2p_ctl {

using routes_test::MethodReply;
using testing_support::RecordingLink;

// Answers every program with the scripted output (the firewall probe's counts).
class ProbeRunner : public platform::ProcessRunner {
 public:
  // The runner is in force for the lifetime of this object. The destructor sets null rather than
  // the runner that was there before, so two of these must not be nested.
  ProbeRunner() { platform::SetProcessRunner(this); }
  ~ProbeRunner() override { platform::SetProcessRunner(nullptr); }
  platform::ProcessResult Run(const platform::ProcessRequest&) override {
    // The guard's probe runs on a worker while the test thread calls answer() or runs(), so the
    // members are touched only under the lock.
    std::lock_guard lock(mutex_);
    ++runs_;
    platform::ProcessResult r;
    r.started = true;
    r.exitCode = 0;
    r.output = output_;
    return r;
  }
  void answer(std::string output) {
    std::lock_guard lock(mutex_);
    output_ = std::move(output);
  }
  int runs() {
    std::lock_guard lock(mutex_);
    return runs_;
  }

 private:
  std::mutex mutex_;
  // With this text the session life cases still get their hint; with "0 1 0" or "0 0 0" they get
  // none.
  std::string output_ = "1 0 1";
  int runs_ = 0;
};

struct ShownNotice {
  QString text;
  qint64 durMs = 0;
  bool important = false;
};

class P2pFixture : public ::testing::Test {
 protected:
  P2pFixture() {
    // The Qt application comes first, because the objects below rely on its event loop.
    testing_support::qtApp();
    // Built before trust, wd and the firewall guard, which are all given these preferences.
    prefs = std::make_unique<app::Preferences>(env.dir() / "prefs.json");
    identity = std::make_unique<app::DeviceIdentity>(secrets, QStringLiteral("pc-test"));
    trust = std::make_unique<app::WdTrustStore>(secrets, *prefs, clock);
    blocked = std::make_unique<app::BlockedDevices>(secrets, clock);
    wdNative = std::make_unique<wfd_test::ScriptedWifiDirect>(&messenger);
    bleNative = std::make_unique<routes_test::ScriptedPlugin>(&messenger, "com.qel/ble");
    screenNative = std::make_unique<routes_test::ScriptedPlugin>(&messenger, "com.qel/screen_caster");
    micNative = std::make_unique<routes_test::ScriptedPlugin>(&messenger, "com.qel/mic_receiver");
    wd = std::make_unique<app::WifiDirectClient>(&messenger, *prefs);
    ble = std::make_unique<app::BleClient>(&messenger);
    resetFirewall();
    interfaces.table = {discovery_test::TableInterfaces::iface("eth0", "192.168.1.10")};
  }

  ~P2pFixture() override {
    if (controller) {
      // dispose() finishes on the event loop, so the loop must turn until it reports the end; only
      // then may the controller be destroyed. A test that has already reset the controller skips
      // this block.
      controller->dispose();
      testing_support::runUntil([this] { return controller->disposeFinished(); }, 5000);
      controller.reset();
    }
    // The codec callbacks write into sent, which is declared after codecs and so would be
    // destroyed before them. Clearing here drops the fixture's references while sent still exists.
    codecs.clear();
    testing_support::spin(3);
  }

  // A guard that probed nothing yet (the next controller made gets it).
  void resetFirewall() {
    app::FirewallGuardOptions fw;
    fw.exePath = QString::fromStdString((env.dir() / "QEL").string());
    fw.prefs = prefs.get();
    fw.clock = &clock;
    // No connection was opened under this name, so Qt gives a disconnected bus and the guard
    // reaches no service of the machine that runs the tests.
    fw.bus = [] { return QDBusConnection(QStringLiteral("qel-no-such-bus")); };
    fw.ports = [] { return QList<app::FirewallPort>{{5000, "tcp"}}; };
    // This destroys the old guard, to which an earlier controller still holds a raw pointer. Call
    // it before make(), or after the controller has been reset.
    firewall = std::make_unique<app::FirewallGuard>(fw);
  }

  // The controller, made once the test wrote what a previous run left in the preferences.
  app::DashboardController& make() {
    app::ControllerDeps deps;
    deps.messenger = &messenger;
    deps.clock = &clock;
    deps.prefs = prefs.get();
    deps.secrets = &secrets;
    deps.identity = identity.get();
    deps.trust = trust.get();
    deps.blocked = blocked.get();
    deps.wifiDirect = wd.get();
    deps.ble = ble.get();
    deps.interfaces = &interfaces;
    deps.firewall = firewall.get();
    testing_support::useLoopbackPorts(deps, interfaces);
    deps.discovery.self = [] { return app::DiscoverySelf{QStringLiteral("pc-test"), QStringLiteral("PC")}; };
    controller = std::make_unique<app::DashboardController>(deps, app::CloseAction::ask);
    auto& c = ctx();
    // The original callback is copied before it is replaced, so the wrapper can record the notice
    // and then pass it on. Calling c.showNotice from inside the wrapper would recurse without end.
    auto show = c.showNotice;
    c.showNotice = [this, show](const QString& text, qint64 durMs, bool important) {
      notices.push_back({text, durMs, important});
      show(text, durMs, important);
    };
    auto native = c.nativeLog;
    c.nativeLog = [this, native](const QString& line) {
      nativeLines << line;
      native(line);
    };
    return *controller;
  }

  // make, init, and wait for the listener and the identity.
  void start() {
    // A test may call make() itself first, to look at or change the context before init runs.
    if (!controller) make();
    controller->init();
    // A failed ASSERT returns from start() only; the test body that called it goes on.
    ASSERT_TRUE(testing_support::runUntil([this] { return ctx().tcp->isListening() && identity->ready(); }));
    settle();
  }

  // This and the two accessors below dereference the controller, so make() must have run.
  app::ControllerContext& ctx() { return controller->context(); }
  app::WifiDirectUpkeep& upkeep() { return *ctx().wfd; }
  app::RouteSwitches& switches() { return ctx().routes->switches; }

  // A session registered by hand, with its link and a codec whose commands are recorded.
  std::shared_ptr<RecordingLink> addSession(const QString& id, const QString& host, const QString& name = {}) {
    // No transport is passed in: the tests tell Wi-Fi Direct, hotspot and LAN sessions apart by
    // the host address alone. The returned link is the one the controller uses, so its closes
    // counter shows whether the session was closed.
    auto link = std::make_shared<RecordingLink>(id, host);
    EXPECT_TRUE(ctx().sessions->registerSession(id, name.isEmpty() ? id : name, host));
    ctx().linkOf[id] = link;
    auto codec = std::make_shared<app::ControlCodec>(
        [](const QString&) {}, [this, id](const QByteArray& bytes) { sent[id] << QString::fromUtf8(bytes).trimmed(); });
    ctx().codecOf[id] = codec;
    codecs.push_back(std::move(codec));
    return link;
  }

  bool logged(const QString& line) const { return controller->logs().contains(line); }
  int loggedCount(const QString& line) const { return static_cast<int>(controller->logs().count(line)); }
  int noticesWith(const QString& start) const {
    int n = 0;
    for (const auto& s : notices) n += s.text.startsWith(start) ? 1 : 0;
    return n;
  }
  // Points into the vector, so it is valid only until the next notice is added or the list is
  // cleared.
  const ShownNotice* lastNotice() const { return notices.empty() ? nullptr : &notices.back(); }
  int wdCalls(const std::string& method) const { return wdNative->count(method); }
  // Position of the first call of the method to the Wi-Fi Direct plugin; -1 when none.
  int wdCallAt(const std::string& method) const {
    // Two results can be compared to check the order of calls. A missing call gives -1 and so
    // sorts before a real one; check the expected earlier index for >= 0 too.
    for (size_t i = 0; i < wdNative->calls.size(); ++i) {
      if (wdNative->calls[i].method == method) return static_cast<int>(i);
    }
    return -1;
  }

  void settle() { testing_support::spin(8); }
  void step(qint64 ms) {
    // Time jumps in one piece and the loop turns afterwards, so work that runs in settle() already
    // sees the new time.
    clock.advance(ms);
    settle();
  }
  // Runs the task to its end on the loop.
  void run(QCoro::Task<void> task) {
    bool done = false;
    // The task and the flag are parameters because those live in the coroutine's own frame, while
    // captures would stay behind in the lambda object.
    auto wrap = [](QCoro::Task<void> t, bool* flag) -> QCoro::Task<> {
      co_await std::move(t);
      *flag = true;
    };
    app::spawn(wrap(std::move(task), &done));
    ASSERT_TRUE(testing_support::runUntil([&] { return done; }));
  }

  // Members are destroyed in reverse order, so the environment, clock, messenger and secrets
  // declared first outlive the services that use them.
  testing_support::TempEnv env;
  testing_support::ManualClock clock;
  engine::BinaryMessenger messenger;
  testing_support::MemorySecretStorage secrets;
  std::unique_ptr<app::Preferences> prefs;
  std::unique_ptr<app::DeviceIdentity> identity;
  std::unique_ptr<app::WdTrustStore> trust;
  std::unique_ptr<app::BlockedDevices> blocked;
  std::unique_ptr<wfd_test::ScriptedWifiDirect> wdNative;
  std::unique_ptr<routes_test::ScriptedPlugin> bleNative;
  std::unique_ptr<routes_test::ScriptedPlugin> screenNative;
  std::unique_ptr<routes_test::ScriptedPlugin> micNative;
  std::unique_ptr<app::WifiDirectClient> wd;
  std::unique_ptr<app::BleClient> ble;
  std::unique_ptr<app::FirewallGuard> firewall;
  discovery_test::TableInterfaces interfaces;
  std::unique_ptr<app::DashboardController> controller;
  std::vector<std::shared_ptr<app::ControlCodec>> codecs;
  // Keyed by session id. Reading an id that was sent nothing yields an empty list, so isEmpty()
  // checks need no lookup first.
  std::map<QString, QStringList> sent;
  std::vector<ShownNotice> notices;
  QStringList nativeLines;
};

}  // namespace p2p_ctl
