#pragma once
// A controller built with test services and never started: devices are registered by hand,
// each with a codec whose sent lines are recorded, and time is a manual clock.
#include "app/common/store/preferences.h"
#include "app/controller/dashboard_controller.h"
#include "app/controller/devices/command_dispatcher.h"
#include "app/controller/display/virtual_display.h"
#include "app/controller/streams/stream_requests.h"
#include "app/link/codec/control_codec.h"
#include "app/link/discovery/net_interfaces.h"
#include "engine/method_channel.h"
#include "tests/support/manual_clock.h"
#include "tests/support/memory_services.h"
#include "tests/support/peers/recording_link.h"
#include "tests/support/qt_app.h"
#include "tests/support/temp_env.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace dispatch_test {

using NoInterfaces = testing_support::NoInterfaces;

class DispatchFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::qtApp();
    ASSERT_TRUE(dir.isValid());
    systemRoot.Set("QEL_SYSTEM_ROOT", dir.filePath(QStringLiteral("system")).toUtf8().constData());
    prefs = std::make_unique<app::Preferences>(dir.filePath("prefs.json").toStdString());
    app::ControllerDeps deps;
    deps.messenger = &messenger;
    deps.clock = &clock;
    deps.prefs = prefs.get();
    deps.interfaces = &interfaces;
    controller = std::make_unique<app::DashboardController>(deps, app::CloseAction::ask);
    QObject::connect(controller.get(), &app::DashboardController::changed, [this] { ++changes; });
    ctx().nativeLog = [this](const QString& line) { native << line; };
  }
  void TearDown() override {
    // A lease renewal's worker opens the driver under this test's system root: it ends first.
    if (controller && ctx().vdisplay) {
      EXPECT_TRUE(testing_support::runUntil([&] { return !ctx().vdisplay->renewingLease(); }));
    }
    controller.reset();
    codecs.clear();
  }

  app::ControllerContext& ctx() { return controller->context(); }
  app::CommandDispatcher& dispatcher() { return *ctx().dispatcher; }
  app::StreamRequests& streams() { return *ctx().streams; }

  // A device with a session, a link and a codec that records what the host sends it.
  void addDevice(const QString& id, const QString& name) {
    ctx().sessions->registerSession(id, name, QStringLiteral("127.0.0.1"));
    auto* sent = &sentTo[id];
    auto codec = std::make_shared<app::ControlCodec>([](const QString&) {},
                                                     [sent](const QByteArray& bytes) { *sent += bytes; });
    ctx().codecOf[id] = codec;
    auto link = std::make_shared<testing_support::RecordingLink>(id, QStringLiteral("127.0.0.1"));
    link->name = name;
    ctx().linkOf[id] = link;
    codecs[id] = std::move(codec);
  }
  // The device's session ends without a codec.
  void dropCodec(const QString& id) {
    ctx().codecOf.erase(id);
    codecs.erase(id);
  }

  // Dispatches, then lets the plugin calls it started answer (no plugin: on later turns).
  void command(const QString& id, const QString& text) {
    dispatcher().onCommand(id, text);
    testing_support::spin(40);
  }

  // The commands sent to the device since the last call.
  QStringList takeSent(const QString& id) {
    QStringList out;
    for (const QByteArray& line : sentTo[id].split('\n')) {
      if (line.startsWith("CMD:")) out << QString::fromUtf8(line.mid(4));
    }
    sentTo[id].clear();
    return out;
  }
  // Lines of the in-app log, oldest first.
  QStringList logLines() const {
    QStringList lines = controller->logs();
    std::reverse(lines.begin(), lines.end());
    return lines;
  }
  bool logHas(const QString& part) const {
    for (const QString& line : controller->logs()) {
      if (line.contains(part)) return true;
    }
    return false;
  }

  QTemporaryDir dir;
  testing_support::EnvGuard systemRoot;
  testing_support::ManualClock clock;
  engine::BinaryMessenger messenger;
  NoInterfaces interfaces;
  std::unique_ptr<app::Preferences> prefs;
  std::unique_ptr<app::DashboardController> controller;
  std::map<QString, std::shared_ptr<app::ControlCodec>> codecs;
  std::map<QString, QByteArray> sentTo;
  int changes = 0;
  // Lines written to the main program's log.
  QStringList native;
};

}  // namespace dispatch_test
