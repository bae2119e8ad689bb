#pragma once
// A real DashboardController on test services: a private folder, an in-memory secret store, the
// manual clock, the listener on 127.0.0.1 with a system-chosen port, discovery on port 0 and an
// empty interface listing.
#include "app/common/store/preferences.h"
#include "app/common/store/secret_storage.h"
#include "app/controller/core/controller_prefs.h"
#include "app/controller/dashboard_controller.h"
#include "app/controller/devices/device_links.h"
#include "app/controller/routes/route_upkeep.h"
#include "app/link/auth/device_identity.h"
#include "app/link/discovery/net_interfaces.h"
#include "app/link/routes/tcp_host_transport.h"
#include "app/link/trust/blocked_devices.h"
#include "app/link/trust/wd_trust_store.h"
#include "app/services/screen/encoder_gpu_pref.h"
#include "engine/method_channel.h"
#include "tests/support/manual_clock.h"
#include "tests/support/memory_services.h"
#include "tests/support/qt_app.h"
#include "tests/support/temp_env.h"

#include <QCoreApplication>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>

namespace links_test {

using MemorySecretStorage = testing_support::MemorySecretStorage;
using NoInterfaces = testing_support::NoInterfaces;

class ControllerFixture {
 public:
  // messenger: where the controller's channels go (the fixture's own when null); adjust: last
  // changes to the controller's dependencies.
  explicit ControllerFixture(engine::BinaryMessenger* external = nullptr,
                             const std::function<void(app::ControllerDeps&)>& adjust = {})
      : external_(external), adjust_(adjust) {
    testing_support::qtApp();
    build();
  }

  ~ControllerFixture() { dispose(); }

  // A new controller on the same preferences file, secrets and clock, as after a restart of the
  // program; start() it again.
  void restart() {
    dispose();
    build();
  }

  // init, then waits until the trust list is read and the listener is up.
  bool start() {
    c->init();
    return testing_support::runUntil([&] { return trust->loaded() && ctx().tcp->isListening(); });
  }
  quint16 port() const { return c->context().tcp->listeningPort(); }

  app::ControllerContext& ctx() { return c->context(); }
  app::DeviceLinks& links() { return *ctx().links; }
  app::RouteSwitches& switches() { return ctx().routes->switches; }

  // Moves the manual clock, then lets the loop run what that posted.
  void advance(qint64 ms) {
    clock.advance(ms);
    testing_support::spin();
  }

  bool hasLog(const QString& part) const {
    for (const QString& l : c->logs())
      if (l.contains(part)) return true;
    return false;
  }
  int logCount(const QString& part) const {
    int n = 0;
    for (const QString& l : c->logs()) n += l.contains(part) ? 1 : 0;
    return n;
  }
  QString noticeText() const { return c->notice() ? c->notice()->text : QString(); }

  testing_support::TempEnv env;
  testing_support::ManualClock clock;
  MemorySecretStorage secrets;
  engine::BinaryMessenger messenger;
  NoInterfaces interfaces;
  std::unique_ptr<app::Preferences> prefs;
  std::unique_ptr<app::DeviceIdentity> identity;
  std::unique_ptr<app::WdTrustStore> trust;
  std::unique_ptr<app::BlockedDevices> blocked;
  std::unique_ptr<app::EncoderGpuPref> gpuPref;
  std::unique_ptr<app::DashboardController> c;
  QStringList nativeLines;

 private:
  void build() {
    engine::BinaryMessenger* m = external_ ? external_ : &messenger;
    prefs = std::make_unique<app::Preferences>(env.dir() / "prefs.json");
    identity = std::make_unique<app::DeviceIdentity>(secrets, QStringLiteral("pc-test"));
    trust = std::make_unique<app::WdTrustStore>(secrets, *prefs, clock);
    blocked = std::make_unique<app::BlockedDevices>(secrets, clock);
    gpuPref = std::make_unique<app::EncoderGpuPref>(m, *prefs);

    app::ControllerDeps deps;
    deps.messenger = m;
    deps.clock = &clock;
    deps.prefs = prefs.get();
    deps.secrets = &secrets;
    deps.identity = identity.get();
    deps.trust = trust.get();
    deps.blocked = blocked.get();
    deps.gpuPref = gpuPref.get();
    deps.interfaces = &interfaces;
    testing_support::useLoopbackPorts(deps, interfaces);
    deps.discovery.self = [] { return app::DiscoverySelf{QStringLiteral("pc-id"), QStringLiteral("pc-test")}; };
    if (adjust_) adjust_(deps);
    c = std::make_unique<app::DashboardController>(deps, app::CloseAction::ask);
    c->context().nativeLog = [this](const QString& line) { nativeLines << line; };
  }

  void dispose() {
    c->dispose();
    testing_support::runUntil([&] { return c->disposeFinished(); });
    c.reset();
    gpuPref.reset();
    blocked.reset();
    trust.reset();
    identity.reset();
    prefs.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    testing_support::spin();
  }

  engine::BinaryMessenger* external_ = nullptr;
  std::function<void(app::ControllerDeps&)> adjust_;
};

}  // namespace links_test
