#pragma once
// A controller under test: a private folder with its preference file, an in-memory secret
// store, the manual clock, no network interfaces, and the listener and the discovery socket
// on 127.0.0.1 with system-chosen ports. Beacons go to a socket of the fixture's own.
#include "app/common/store/preferences.h"
#include "app/common/store/secret_storage.h"
#include "app/controller/core/controller_prefs.h"
#include "app/controller/dashboard_controller.h"
#include "app/link/discovery/net_interfaces.h"
#include "engine/method_channel.h"
#include "tests/support/manual_clock.h"
#include "tests/support/memory_services.h"
#include "tests/support/qt_app.h"
#include "tests/support/temp_env.h"

#include <QHostAddress>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

namespace core_test {

using NoInterfaces = testing_support::NoInterfaces;
using MemorySecrets = testing_support::MemorySecretStorage;

class CoreFixture : public ::testing::Test {
 protected:
  CoreFixture() {
    testing_support::qtApp();
    beaconSink.bind(QHostAddress(QHostAddress::LocalHost), 0);
  }
  ~CoreFixture() override {
    for (auto& c : controllers) c->dispose();
    // The stops after dispose end on the loop.
    for (auto& c : controllers) testing_support::runUntil([&] { return c->disposeFinished(); });
    controllers.clear();
    testing_support::spin();
  }

  std::filesystem::path prefsFile() const { return env.dir() / "prefs.json"; }
  // Writes the preference file as it stands (any JSON, also values of the wrong type).
  void writePrefsFile(const std::string& json) const { std::ofstream(prefsFile()) << json; }
  // A fresh store over the preference file (as a restarted program opens it).
  app::Preferences& openPrefs() {
    stores.push_back(std::make_unique<app::Preferences>(prefsFile()));
    return *stores.back();
  }

  // A controller over the latest store (one is opened when none is); tcpPort 0: system-chosen.
  app::DashboardController& makeController(quint16 tcpPort = 0,
                                           app::CloseAction closeAction = app::CloseAction::ask) {
    if (stores.empty()) openPrefs();
    app::ControllerDeps deps;
    deps.messenger = &messenger;
    deps.clock = &clock;
    deps.prefs = stores.back().get();
    deps.secrets = &secrets;
    deps.interfaces = &interfaces;
    testing_support::useLoopbackPorts(deps, interfaces, tcpPort);
    deps.discovery.peerPort = beaconSink.localPort();
    deps.discovery.self = [] { return app::DiscoverySelf{QStringLiteral("pc-test"), QStringLiteral("PC test")}; };
    controllers.push_back(std::make_unique<app::DashboardController>(deps, closeAction));
    return *controllers.back();
  }

  testing_support::TempEnv env;
  testing_support::ManualClock clock;
  engine::BinaryMessenger messenger;
  MemorySecrets secrets;
  NoInterfaces interfaces;
  QUdpSocket beaconSink;
  std::vector<std::unique_ptr<app::Preferences>> stores;
  std::vector<std::unique_ptr<app::DashboardController>> controllers;
};

}  // namespace core_test
