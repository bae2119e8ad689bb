#pragma once
// The whole controller in-process, with emulated devices on loopback: what the end-to-end tests
// of the controller share.
#include "app/link/session/session_manager.h"
#include "tests/controller/device_links_fixture.h"
#include "tests/emulator/device_emulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <iostream>

namespace e2e {

using app::PairSubmitResult;
using app::StreamFunction;
using emu::DeviceEmulator;
using emu::DeviceOptions;
using testing_support::runUntil;

inline QByteArray qb(const emu::Bytes& b) { return QByteArray(b.data(), static_cast<qsizetype>(b.size())); }
inline QString qs(const std::string& s) { return QString::fromStdString(s); }

inline DeviceOptions remembered(const emu::SigningKey& key, const std::string& name = "Emu Tab") {
  DeviceOptions o;
  o.key = key;
  o.name = name;
  o.known = true;
  o.pair = false;
  return o;
}

inline QCoro::Task<> storeSubmit(app::DashboardController* c, QString code,
                                 std::shared_ptr<std::optional<PairSubmitResult>> out) {
  *out = co_await c->submitPairingCode(code);
}

class ControllerE2E : public ::testing::Test, public links_test::ControllerFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(start()); }
  void TearDown() override {
    if (HasFailure())
      for (const QString& l : c->logs()) std::cerr << "host: " << l.toStdString() << "\n";
  }

  std::optional<PairSubmitResult> submit(const QString& code) {
    auto out = std::make_shared<std::optional<PairSubmitResult>>();
    storeSubmit(c.get(), code, out);
    runUntil([&] { return out->has_value(); });
    return *out;
  }

  void trustDevice(const DeviceEmulator& dev) {
    ASSERT_TRUE(QCoro::waitFor(trust->remember(qs(dev.id()), qb(dev.key().pk), qs(dev.name()))));
  }

  // A trusted device connects and runs sealed with its session; the virtual-touch state, which
  // follows its health check, is the last line of the activation.
  void connectRemembered(DeviceEmulator& dev) {
    trustDevice(dev);
    ASSERT_TRUE(dev.connectTo(port()));
    ASSERT_TRUE(runUntil([&] { return dev.hasSealedCommand("VTOUCH:state=") && c->isConnected(qs(dev.id())); }));
  }

  // A new device connects, the user types its code, and it runs sealed with its session.
  void pairWithCode(DeviceEmulator& dev, const QString& code) {
    ASSERT_TRUE(dev.connectTo(port()));
    ASSERT_TRUE(runUntil([&] { return c->pairingPrompt().has_value() && dev.pairRequested(); }));
    ASSERT_EQ(submit(code), PairSubmitResult::ok);
    ASSERT_TRUE(runUntil([&] { return dev.hasSealedCommand("VTOUCH:state=") && c->isConnected(qs(dev.id())); }));
  }

  // Commands are dispatched in arrival order: once a ping sent after them is answered, the host
  // has acted on everything the device sent before it.
  bool sync(DeviceEmulator& dev) {
    const std::string tag = "sync" + std::to_string(++syncs_);
    dev.sendCommand("PING:" + tag);
    return runUntil([&] { return dev.hasSealedCommand("PONG:" + tag + ":"); });
  }

  // Moves the manual clock in steps the idle sweep allows, the devices pinging after each step.
  void advanceAlive(qint64 ms, std::initializer_list<DeviceEmulator*> devs) {
    while (ms > 0) {
      const qint64 step = std::min<qint64>(ms, 5'000);
      advance(step);
      for (DeviceEmulator* d : devs) ASSERT_TRUE(sync(*d));
      ms -= step;
    }
  }

  // Sealed commands the device received after the first `from`, pings' answers left out.
  static std::vector<std::string> sealedSince(const DeviceEmulator& dev, size_t from) {
    const auto all = dev.sealedCommands();
    std::vector<std::string> out;
    for (size_t i = from; i < all.size(); ++i)
      if (all[i].rfind("PONG:", 0) != 0) out.push_back(all[i]);
    return out;
  }

  // Sealed commands the device received, without the authentication lines.
  static std::vector<std::string> stateCommands(const DeviceEmulator& dev) {
    std::vector<std::string> out;
    for (const auto& s : dev.sealedCommands())
      if (s.rfind("AUTH", 0) != 0) out.push_back(s);
    return out;
  }

 private:
  int syncs_ = 0;
};

}  // namespace e2e
