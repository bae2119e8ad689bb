#pragma once
// QEL in-process for the end-to-end tests: the display driver in the driver host, the engine
// with the plugins a test names, the controller on the engine's channels, and trusted device
// emulators that connect and take the screen (or give their camera).
#include "engine/engine.h"
#include "host/process_log.h"
#include "platform/display/topology.h"
#include "tests/controller/device_links_fixture.h"
#include "tests/emulator/device_emulator.h"
#include "tests/emulator/media/screen_receiver.h"
#include "tests/support/display_driver_fixture.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace e2e_test {

inline QString qs(const std::string& s) { return QString::fromStdString(s); }
inline QByteArray qb(const emu::Bytes& b) { return QByteArray(b.data(), static_cast<qsizetype>(b.size())); }

inline emu::DeviceOptions TrustedTablet() {
  emu::DeviceOptions o;
  o.name = "Emu Tab";
  o.known = true;
  o.pair = false;
  return o;
}

// The port of a media channel ("screen", "cursor", "camera", …) the host announced to the device
// ("CHANNEL_PORTS:"); 0 when absent.
inline uint16_t ChannelPort(const emu::DeviceEmulator& dev, const std::string& channel) {
  uint16_t port = 0;
  for (const auto& c : dev.sealedCommands()) {
    if (c.rfind("CHANNEL_PORTS:", 0) != 0) continue;
    std::stringstream entries(c.substr(14));
    for (std::string e; std::getline(entries, e, ',');) {
      const auto eq = e.find('=');
      if (eq != std::string::npos && e.substr(0, eq) == channel) port = static_cast<uint16_t>(std::stoi(e.substr(eq + 1)));
    }
  }
  return port;
}

// The screen and cursor ports the host announced to the device; 0 when absent.
inline std::pair<uint16_t, uint16_t> MediaPorts(const emu::DeviceEmulator& dev) {
  return {ChannelPort(dev, "screen"), ChannelPort(dev, "cursor")};
}

// A screen receiver's options for the device: the given screen and cursor ports and the device's
// session keys; none before the device has keys.
inline std::optional<emu::media::ScreenReceiver::Options> ScreenReceiverOptions(const emu::DeviceEmulator& dev,
                                                                                std::pair<uint16_t, uint16_t> ports) {
  const auto keys = dev.keys();
  if (!keys) return std::nullopt;
  emu::media::ScreenReceiver::Options ro;
  ro.videoPort = ports.first;
  ro.cursorPort = ports.second;
  ro.screenKey = keys->key(emu::Purpose::screen);
  ro.cursorKey = keys->key(emu::Purpose::cursor);
  return ro;
}

class QelE2E : public DisplayDriverTest {
 protected:
  using Register = void (*)(engine::PluginRegistrar*);

  // The engine with the plugins (name, register) and the controller started on it; the process
  // log goes to logName in the test's folder.
  void startQel(const std::string& logName, const std::vector<std::pair<const char*, Register>>& plugins) {
    platform::display::EnsureDefault();
    logName_ = logName;
    host::Log().OpenAt(dir_ / logName_);
    testing_support::qtApp();
    engine_ = std::make_unique<engine::Engine>(engine::Project::FromDataFolder("/nonexistent"));
    for (const auto& [name, reg] : plugins) reg(engine_->GetRegistrarForPlugin(name));
    // Every media channel on a free port, announced to the device.
    const auto adjust = [](app::ControllerDeps& deps) {
      deps.tcp.mediaPortProbe = [](int port) { return port == 0 ? app::probeTcpPort(0) : std::nullopt; };
    };
    fixture_ = std::make_unique<links_test::ControllerFixture>(engine_->messenger(), adjust);
    // The controller's own folders, with the driver's system root.
    ::setenv("QEL_SYSTEM_ROOT", root_.c_str(), 1);
    ASSERT_TRUE(fixture_->start());
  }

  // Prints the logs of a failed test, then stops the controller and the engine.
  void stopQel() {
    if (fixture_ && HasFailure()) {
      for (const QString& l : fixture_->c->logs()) std::cerr << "host: " << l.toStdString() << "\n";
      std::ifstream log(dir_ / logName_);
      std::cerr << "process log:\n" << log.rdbuf();
    }
    dev_ = nullptr;
    others_.clear();
    fixture_.reset();
    engine_.reset();
    host::Log().CloseForTest();
  }

  // Runs the loop until cond holds, moving the controller's clock along with real time (the
  // display lease is renewed on it); once connected, the devices ping every second so their links
  // stay alive, and eachSecond_ runs (a device's screen reports).
  bool pump(const std::function<bool()>& cond, int ms = 60'000) {
    QElapsedTimer t;
    t.start();
    qint64 moved = 0;
    while (t.elapsed() < ms) {
      testing_support::spin(5);
      if (cond()) return true;
      // As much as really passed (a turn of the loop may take far less than a millisecond).
      const qint64 now = t.elapsed();
      fixture_->clock.advance(now - moved);
      moved = now;
      if (fixture_->clock.nowMs() - pingAt_ >= 1000) {
        pingAt_ = fixture_->clock.nowMs();
        std::vector<emu::DeviceEmulator*> all = others_;
        if (dev_) all.push_back(dev_);
        for (emu::DeviceEmulator* d : all)
          if (fixture_->c->isConnected(qs(d->id()))) d->sendCommand("PING:" + std::to_string(pingAt_));
        if (eachSecond_) eachSecond_();
      }
    }
    return cond();
  }
  void pumpFor(int ms) {
    pump([] { return false; }, ms);
  }

  // Runs f each second of pumping for as long as it lives.
  struct EachSecond {
    EachSecond(QelE2E& t, std::function<void()> f) : t_(t) { t_.eachSecond_ = std::move(f); }
    ~EachSecond() { t_.eachSecond_ = nullptr; }
    EachSecond(const EachSecond&) = delete;
    EachSecond& operator=(const EachSecond&) = delete;
    QelE2E& t_;
  };

  // The device is trusted, and is connected by connect (which answers false on failure) until it
  // has its media ports; from then on it pings with the others.
  void connectTrusted(emu::DeviceEmulator& dev, const std::function<bool()>& connect) {
    ASSERT_TRUE(QCoro::waitFor(fixture_->trust->remember(qs(dev.id()), qb(dev.key().pk), qs(dev.name()))));
    ASSERT_TRUE(connect());
    ASSERT_TRUE(pump([&] { return dev.hasSealedCommand("CHANNEL_PORTS:") && fixture_->c->isConnected(qs(dev.id())); }));
    if (&dev != dev_ && std::find(others_.begin(), others_.end(), &dev) == others_.end()) others_.push_back(&dev);
  }
  void connectTrusted(emu::DeviceEmulator& dev) {
    connectTrusted(dev, [&] { return dev.connectTo(fixture_->port()); });
  }
  // A device that goes away stops pinging (call before it is destroyed).
  void forgetDevice(emu::DeviceEmulator& dev) {
    if (dev_ == &dev) dev_ = nullptr;
    others_.erase(std::remove(others_.begin(), others_.end(), &dev), others_.end());
  }

  // Pictures and Videos as the user's folders (made) in the private HOME the controller's
  // fixture gave the test; after startQel.
  void useUserMediaDirs() {
    const std::filesystem::path home = fixture_->env.home();
    std::filesystem::create_directories(home / ".config");
    std::filesystem::create_directories(home / "Pictures");
    std::filesystem::create_directories(home / "Videos");
    std::ofstream(home / ".config" / "user-dirs.dirs")
        << "XDG_PICTURES_DIR=\"$HOME/Pictures\"\nXDG_VIDEOS_DIR=\"$HOME/Videos\"\n";
  }
  std::filesystem::path picturesDir() const { return fixture_->env.home() / "Pictures"; }
  std::filesystem::path videosDir() const { return fixture_->env.home() / "Videos"; }

  // The trusted device connects, and asks for the screen on a panel of the given size (after
  // its capabilities line, when one is given).
  void takeScreen(emu::DeviceEmulator& dev, int width = 1280, int height = 800, int hz = 60,
                  const std::string& caps = {}) {
    dev_ = &dev;
    connectTrusted(dev);
    if (HasFatalFailure()) return;
    fixture_->ctx().vdisplay->panelOf[qs(dev.id())] = {width, height, hz};
    if (!caps.empty()) dev.sendCommand(caps);
    dev.sendCommand("START_SCREEN_STREAM");
    ASSERT_TRUE(pump([&] { return dev.hasSealedCommand("START_SCREEN_STREAM"); }));
  }
  // The device goes away (before it is destroyed).
  void dropDevice() { dev_ = nullptr; }

  std::unique_ptr<engine::Engine> engine_;
  std::unique_ptr<links_test::ControllerFixture> fixture_;
  emu::DeviceEmulator* dev_ = nullptr;
  std::vector<emu::DeviceEmulator*> others_;  // more devices that ping
  qint64 pingAt_ = 0;
  std::function<void()> eachSecond_;
  std::string logName_;
};

}  // namespace e2e_test
