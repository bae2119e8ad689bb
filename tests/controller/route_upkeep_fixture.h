/*
 * Gives a test a real DashboardController whose surroundings it controls. The constructor builds
 * the services, hands pointers to them over in ControllerDeps and creates the controller, but
 * leaves init() to the test. Tests then move time with step(), add sessions by hand, and read
 * results from the log, the scripted plugins and the recorded commands. Teardown lets the
 * controller finish disposing while the services are still alive.
 */
#pragma once
// A controller built with test services: preferences in a private folder, secrets in memory,
// the manual clock, a table of network interfaces, the listener and discovery on loopback
// with system-chosen ports, and scripted BLE, reverse-mux and USB-host plugins.
#include "app/common/store/preferences.h"
#include "app/common/store/secret_storage.h"
#include "app/controller/core/controller_prefs.h"
#include "app/controller/dashboard_controller.h"
#include "app/controller/routes/route_upkeep.h"
#include "app/link/auth/device_identity.h"
#include "app/link/codec/control_codec.h"
#include "app/link/trust/blocked_devices.h"
#include "app/link/trust/wd_trust_store.h"
#include "app/services/links/ble_client.h"
#include "engine/method_channel.h"
#include "tests/discovery/table_interfaces.h"
#include "tests/support/manual_clock.h"
#include "tests/support/memory_services.h"
#include "tests/support/qt_app.h"
#include "tests/support/peers/recording_link.h"
#include "tests/support/peers/scripted_plugin.h"
#include "tests/support/temp_env.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>

namespace routes_ctl {

using MemorySecrets = testing_support::MemorySecretStorage;

using testing_support::RecordingLink;

class ControllerFixture : public ::testing::Test {
 protected:
  // adjust may change the services before the controller is made.
  explicit ControllerFixture(const std::function<void(app::ControllerDeps&)>& adjust = {}) {
    testing_support::qtApp();
    prefs = std::make_unique<app::Preferences>(env.dir() / "prefs.json");
    identity = std::make_unique<app::DeviceIdentity>(secrets, QStringLiteral("pc-test"));
    trust = std::make_unique<app::WdTrustStore>(secrets, *prefs, clock);
    blocked = std::make_unique<app::BlockedDevices>(secrets, clock);
    ble = std::make_unique<app::BleClient>(&messenger);
    // The plugins answer on the same messenger that the controller uses, so its native calls can
    // be scripted and counted by the test.
    bleNative = std::make_unique<routes_test::ScriptedPlugin>(&messenger, "com.qel/ble");
    revNative = std::make_unique<routes_test::ScriptedPlugin>(&messenger, "com.qel/rev_mux");
    usbNative = std::make_unique<routes_test::ScriptedPlugin>(&messenger, "com.qel/usb_host");

    // The pointers in deps refer to members of this fixture, which therefore have to outlive the
    // controller.
    app::ControllerDeps deps;
    deps.messenger = &messenger;
    deps.clock = &clock;
    deps.prefs = prefs.get();
    deps.secrets = &secrets;
    deps.identity = identity.get();
    deps.trust = trust.get();
    deps.blocked = blocked.get();
    deps.ble = ble.get();
    deps.interfaces = &interfaces;
    testing_support::useLoopbackPorts(deps, interfaces);
    deps.discovery.self = [] { return app::DiscoverySelf{QStringLiteral("pc-test"), QStringLiteral("PC")}; };
    // Runs after the defaults, so a test can override the loopback addresses and ports. It also
    // runs inside the base constructor: members of a derived fixture do not exist yet, and
    // anything adjust needs must come from an earlier base, as ScopeWatch does for
    // NetScopeControllerTest.
    if (adjust) adjust(deps);
    controller = std::make_unique<app::DashboardController>(deps, app::CloseAction::ask);
  }

  ~ControllerFixture() override {
    controller->dispose();
    // Disposal finishes asynchronously, so the event loop has to run before the controller can be
    // destroyed; the wait ends after 5 s at the latest.
    testing_support::runUntil([this] { return controller->disposeFinished(); }, 5000);
    controller.reset();
    // The codecs' callbacks write to sent through this, so they are released before the members
    // go, and the last spin handles events still queued.
    codecs.clear();
    testing_support::spin(3);
  }

  app::ControllerContext& ctx() { return controller->context(); }
  app::RouteUpkeep& routes() { return *ctx().routes; }

  // A session registered by hand, with its link and a codec whose commands are recorded.
  std::shared_ptr<RecordingLink> addSession(const QString& id, const QString& host,
                                            std::optional<app::ChannelEndpoint> media = std::nullopt) {
    auto link = std::make_shared<RecordingLink>(id, host, std::move(media));
    // The id serves as the session's name too, and the link and codec are stored under it, so the
    // controller finds all three by one key.
    EXPECT_TRUE(ctx().sessions->registerSession(id, id, host));
    ctx().linkOf[id] = link;
    auto codec = std::make_shared<app::ControlCodec>(
        [](const QString&) {}, [this, id](const QByteArray& bytes) { sent[id] << QString::fromUtf8(bytes).trimmed(); });
    ctx().codecOf[id] = codec;
    codecs.push_back(std::move(codec));
    return link;
  }

  bool logged(const QString& line) const { return controller->logs().contains(line); }
  int loggedCount(const QString& line) const { return static_cast<int>(controller->logs().count(line)); }
  // For log lines whose ending varies; logged() needs the full text.
  bool loggedStart(const QString& start) const {
    for (const auto& l : controller->logs()) {
      if (l.startsWith(start)) return true;
    }
    return false;
  }

  void settle() { testing_support::spin(8); }
  // Advancing the clock makes timers due, and settling then lets the queued events they cause run
  // before the test looks.
  void step(qint64 ms) {
    clock.advance(ms);
    settle();
  }

  // Members are destroyed in reverse order, so the folder outlives the preferences stored in it,
  // and the clock, messenger and secrets outlive the services built on them.
  testing_support::TempEnv env;
  testing_support::ManualClock clock;
  engine::BinaryMessenger messenger;
  MemorySecrets secrets;
  std::unique_ptr<app::Preferences> prefs;
  std::unique_ptr<app::DeviceIdentity> identity;
  std::unique_ptr<app::WdTrustStore> trust;
  std::unique_ptr<app::BlockedDevices> blocked;
  std::unique_ptr<app::BleClient> ble;
  std::unique_ptr<routes_test::ScriptedPlugin> bleNative;
  std::unique_ptr<routes_test::ScriptedPlugin> revNative;
  std::unique_ptr<routes_test::ScriptedPlugin> usbNative;
  discovery_test::TableInterfaces interfaces;
  std::unique_ptr<app::DashboardController> controller;
  // A second owner for each codec, which keeps it alive if the controller drops its session during
  // a test.
  std::vector<std::shared_ptr<app::ControlCodec>> codecs;
  std::map<QString, QStringList> sent;
};

}  // namespace routes_ctl
