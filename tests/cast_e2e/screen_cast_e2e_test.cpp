// The screen from end to end: a trusted device asks for the screen; the controller plugs the
// virtual monitor of the real display driver and starts the real screen caster, whose cast loop
// captures the monitor, encodes it and sends it sealed on loopback; the device opens, parses and
// decodes what it receives, and the cursor records arrive beside it. The device that holds the
// screen then touches and draws: its input records reach the real input injector, which submits
// them to the virtual HID driver running in the same driver host.
#include "app/controller/display/virtual_display.h"
#include "app/link/transport/transport.h"
#include "engine/engine.h"
#include "host/cast/screen_caster_plugin.h"
#include "host/display/display_manager_plugin.h"
#include "host/input/input_injector_plugin.h"
#include "host/process_log.h"
#include "host/links/media/listen_socket.h"
#include "host/links/media/stream_server.h"
#include "platform/devices/device_io.h"
#include "platform/devices/qel_devices.h"
#include "platform/display/topology.h"
#include "platform/wdf/vhf.h"
#include "tests/controller/device_links_fixture.h"
#include "tests/emulator/device_emulator.h"
#include "tests/emulator/media/screen_receiver.h"
#include "tests/emulator/media/screen_reports.h"
#include "tests/support/child_process.h"
#include "tests/cast_e2e/qel_e2e_fixture.h"
#include "tests/support/display_driver_fixture.h"
#include "tests/support/hid_driver_fixture.h"
#include "tests/support/hid_sink_decoder.h"
#include "tests/support/temp_env.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace {

using emu::DeviceEmulator;
using emu::DeviceOptions;

using e2e_test::MediaPorts;
using e2e_test::qb;
using e2e_test::qs;
using e2e_test::TrustedTablet;

class ScreenCastE2E : public DisplayDriverTest {
 protected:
  void SetUp() override {
    DisplayDriverTest::SetUp();
    if (HasFatalFailure()) return;
    platform::display::EnsureDefault();
    // The virtual HID driver beside the display driver, in the same driver host.
    ASSERT_EQ(InstallDriver("QelHidUm.inf", "Root\\QelHid"), 0);
    ASSERT_TRUE(testing_support::WaitForHidReady());
    dump_ = dir_ / "screen.h264";
    dumpEnv_.Set("QEL_DUMP_H264", dump_.c_str());
    host::ReloadProcessVideoDumpForTest();

    host::Log().OpenAt(dir_ / "qel_screencast.log");
    testing_support::qtApp();
    engine_ = std::make_unique<engine::Engine>(engine::Project::FromDataFolder("/nonexistent"));
    host::DisplayManagerPlugin::Register(engine_->GetRegistrarForPlugin("DisplayManagerPlugin"));
    host::ScreenCasterPlugin::Register(engine_->GetRegistrarForPlugin("ScreenCasterPlugin"));
    host::InputInjectorPlugin::Register(engine_->GetRegistrarForPlugin("InputInjectorPlugin"));
    // Every media channel on a free port, announced to the device.
    const auto adjust = [](app::ControllerDeps& deps) {
      deps.tcp.mediaPortProbe = [](int port) { return port == 0 ? app::probeTcpPort(0) : std::nullopt; };
    };
    fixture_ = std::make_unique<links_test::ControllerFixture>(engine_->messenger(), adjust);
    // The controller's own folders, with the driver's system root.
    ::setenv("QEL_SYSTEM_ROOT", root_.c_str(), 1);
    ASSERT_TRUE(fixture_->start());
  }

  void TearDown() override {
    if (fixture_ && HasFailure()) {
      for (const QString& l : fixture_->c->logs()) std::cerr << "host: " << l.toStdString() << "\n";
      std::ifstream log(dir_ / "qel_screencast.log");
      std::cerr << "process log:\n" << log.rdbuf();
    }
    fixture_.reset();
    engine_.reset();  // stops casting
    host::ReloadProcessVideoDumpForTest();
    host::Log().CloseForTest();
    DisplayDriverTest::TearDown();
  }

  // Runs the loop until cond holds; with advance, moves the controller's clock along as fast
  // as real time (the device sends nothing that would keep an idle link alive).
  bool pump(const std::function<bool()>& cond, bool advance = false, int ms = 30'000) {
    QElapsedTimer t;
    t.start();
    qint64 moved = 0;
    while (t.elapsed() < ms) {
      testing_support::spin(5);
      if (cond()) return true;
      // As much as really passed (a turn of the loop may take far less than a millisecond).
      const qint64 now = t.elapsed();
      if (advance) fixture_->clock.advance(now - moved);
      moved = now;
    }
    return cond();
  }

  void connectTrusted(DeviceEmulator& dev) {
    ASSERT_TRUE(QCoro::waitFor(fixture_->trust->remember(qs(dev.id()), qb(dev.key().pk), qs(dev.name()))));
    ASSERT_TRUE(dev.connectTo(fixture_->port()));
    ASSERT_TRUE(pump([&] { return dev.hasSealedCommand("CHANNEL_PORTS:") && fixture_->c->isConnected(qs(dev.id())); }));
  }

  // Connects the trusted device, which then asks for the screen on a 1280x800 panel.
  void takeScreen(DeviceEmulator& dev) {
    connectTrusted(dev);
    if (HasFatalFailure()) return;
    fixture_->ctx().vdisplay->panelOf[qs(dev.id())] = {1280, 800, 60};
    dev.sendCommand("START_SCREEN_STREAM");
    ASSERT_TRUE(pump([&] { return dev.hasSealedCommand("START_SCREEN_STREAM"); }, true));
  }


  // What the system's input stack saw since the last call.
  std::vector<std::string> HidEvents() {
    auto reports = platform::vhf::ReadSink(nextReport_);
    if (!reports.empty()) nextReport_ = reports.back().sequence + 1;
    consumer_.ApplyAll(reports);
    auto events = consumer_.Events();
    std::vector<std::string> fresh(events.begin() + static_cast<std::ptrdiff_t>(seen_), events.end());
    seen_ = events.size();
    return fresh;
  }

  // Waits until the events since the last call are the expected ones.
  void ExpectHid(const std::vector<std::string>& expected, int ms = 5000) {
    std::vector<std::string> got;
    pump([&] {
      const auto more = HidEvents();
      got.insert(got.end(), more.begin(), more.end());
      return got.size() >= expected.size();
    }, false, ms);
    testing_support::spin(20);
    const auto more = HidEvents();
    got.insert(got.end(), more.begin(), more.end());
    EXPECT_EQ(got, expected);
  }

  // How often the HID driver's lease ran out and lifted what was held.
  static uint32_t LeaseExpiries() {
    auto h = testing_support::OpenHid();
    uint8_t info[40] = {};
    uint32_t got = 0;
    int error = 0;
    EXPECT_TRUE(h && platform::DeviceIoControl(*h, platform::kIoctlHidGetInfo, nullptr, 0, info, sizeof info, &got,
                                               &error) && got == sizeof info);
    uint32_t expired = 0;
    std::memcpy(&expired, info + 36, 4);
    return expired;
  }

  uint64_t nextReport_ = 0;
  size_t seen_ = 0;
  testing_support::HidConsumer consumer_;
  std::filesystem::path dump_;
  testing_support::EnvGuard dumpEnv_;
  std::unique_ptr<engine::Engine> engine_;
  std::unique_ptr<links_test::ControllerFixture> fixture_;
};

TEST_F(ScreenCastE2E, TheDeviceAsksForTheScreenAndDecodesTheVirtualMonitor) {
  DeviceEmulator dev(TrustedTablet());
  takeScreen(dev);
  if (HasFatalFailure()) return;
  const auto monitor = testing_support::VirtualMonitorOnDesktop();
  ASSERT_TRUE(monitor) << "no virtual monitor was plugged";

  const auto [screenPort, cursorPort] = MediaPorts(dev);
  ASSERT_NE(screenPort, 0);
  ASSERT_NE(cursorPort, 0);
  auto ro = e2e_test::ScreenReceiverOptions(dev, {screenPort, cursorPort});
  ASSERT_TRUE(ro);
  auto receiver = std::make_unique<emu::media::ScreenReceiver>(*ro);

  // The pointer moves over the monitor: position records follow it.
  const platform::display::Rect area = monitor->Bounds();
  platform::display::MoveCursor(area.left + 10, area.top + 10);
  ASSERT_TRUE(pump([&] {
    const auto s = receiver->stats();
    return s.counters.size() >= 3 && s.cursorRecords > 0;
  })) << "frames " << receiver->stats().frames << ", pictures " << receiver->stats().pictures;

  const auto s = receiver->stats();
  EXPECT_EQ(s.openFailures, 0);
  EXPECT_EQ(s.decodeErrors, 0);
  ASSERT_TRUE(s.firstUnitKeyWithParameterSets);
  EXPECT_TRUE(*s.firstUnitKeyWithParameterSets);
  ASSERT_FALSE(s.flags.empty());
  EXPECT_EQ(s.flags.front() & 0x20, 0) << "the first frame of a session is never a repeat";
  ASSERT_TRUE(s.firstPicture);
  EXPECT_TRUE(s.firstPicture->key);
  EXPECT_EQ(s.firstPicture->width, area.right - area.left);
  EXPECT_EQ(s.firstPicture->height, area.bottom - area.top);
  for (size_t i = 1; i < s.counters.size(); ++i) EXPECT_GT(s.counters[i], s.counters[i - 1]);
  EXPECT_EQ(s.cursorOpenFailures, 0);
  EXPECT_NE(std::find(s.cursorKinds.begin(), s.cursorKinds.end(), uint8_t{1}), s.cursorKinds.end());

  // The device gives the screen back: the cast stops, the stream ends and the monitor is unplugged.
  dev.sendCommand("STOP_SCREEN_STREAM");
  ASSERT_TRUE(pump([&] { return !testing_support::VirtualMonitorOnDesktop() && receiver->videoEnded(); }));
  const int sent = receiver->stats().frames;
  receiver.reset();

  // The clear copy of the stream is H.264 of the monitor's size.
  const auto after = [&] { return std::filesystem::exists(dump_) && std::filesystem::file_size(dump_) > 0; };
  ASSERT_TRUE(after());
  const std::filesystem::path out = dir_ / "probe.txt";
  const std::string cmd = "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                          "stream=codec_name,width,height,nb_read_frames -of default=noprint_wrappers=1 '" +
                          dump_.string() + "' > '" + out.string() + "' 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream probe(out);
  std::stringstream text;
  text << probe.rdbuf();
  const std::string p = text.str();
  EXPECT_NE(p.find("codec_name=h264"), std::string::npos) << p;
  EXPECT_NE(p.find("width=" + std::to_string(area.right - area.left)), std::string::npos) << p;
  EXPECT_NE(p.find("height=" + std::to_string(area.bottom - area.top)), std::string::npos) << p;
  const auto nb = p.find("nb_read_frames=");
  ASSERT_NE(nb, std::string::npos) << p;
  // Every encoded frame is in the dump; a frame still queued for the device when the cast
  // stopped is dropped, not waited for.
  EXPECT_GE(std::stoi(p.substr(nb + 15)), sent) << p;
  EXPECT_GT(sent, 0);
}

// The screen port the device was told is taken before it asks for the screen (another program,
// or a cast that just ended elsewhere): the device hears a free port before the start command
// and the picture arrives there.
TEST_F(ScreenCastE2E, AScreenPortTakenSinceItWasAnnouncedMovesAndTheDeviceIsToldFirst) {
  DeviceEmulator dev(TrustedTablet());
  connectTrusted(dev);
  if (HasFatalFailure()) return;
  const uint16_t announced = MediaPorts(dev).first;
  ASSERT_NE(announced, 0);
  const host::ListenSocket other = host::OpenListenSocket(announced, 1);
  ASSERT_GE(other.fd, 0);

  fixture_->ctx().vdisplay->panelOf[qs(dev.id())] = {1280, 800, 60};
  dev.sendCommand("START_SCREEN_STREAM");
  ASSERT_TRUE(pump([&] { return dev.hasSealedCommand("START_SCREEN_STREAM"); }, true));
  const auto commands = dev.sealedCommands();
  const auto start = std::find(commands.begin(), commands.end(), "START_SCREEN_STREAM");
  const auto moved = std::find_if(commands.begin(), commands.end(), [&](const std::string& c) {
    return c.rfind("CHANNEL_PORTS:screen=", 0) == 0 && c.rfind("CHANNEL_PORTS:screen=" + std::to_string(announced) + ",", 0) != 0;
  });
  ASSERT_NE(moved, commands.end()) << "no new ports announced";
  EXPECT_LT(moved - commands.begin(), start - commands.begin());
  const auto [screenPort, cursorPort] = MediaPorts(dev);
  EXPECT_NE(screenPort, announced);

  auto ro = e2e_test::ScreenReceiverOptions(dev, {screenPort, cursorPort});
  ASSERT_TRUE(ro);
  emu::media::ScreenReceiver receiver(*ro);
  ASSERT_TRUE(pump([&] { return receiver.stats().pictures >= 2; })) << "frames " << receiver.stats().frames;
  EXPECT_EQ(receiver.stats().openFailures, 0);
  dev.sendCommand("STOP_SCREEN_STREAM");
  ASSERT_TRUE(pump([&] { return receiver.videoEnded(); }));
  ::close(other.fd);
}

TEST_F(ScreenCastE2E, TheDevicesReportsOfWhatItRenderedEndTheStartAndFillTheFrameRateAndLatency) {
  DeviceEmulator dev(TrustedTablet());
  takeScreen(dev);
  if (HasFatalFailure()) return;
  app::DashboardController& c = *fixture_->c;
  EXPECT_EQ(c.pendingOf(app::StreamFunction::screen), std::optional<bool>(true)) << "the screen is starting";
  EXPECT_FALSE(c.screenFps());
  EXPECT_FALSE(c.screenPingMs());

  const auto [screenPort, cursorPort] = MediaPorts(dev);
  auto ro = e2e_test::ScreenReceiverOptions(dev, {screenPort, cursorPort});
  ASSERT_TRUE(ro);
  auto receiver = std::make_unique<emu::media::ScreenReceiver>(*ro);
  auto reports = std::make_unique<emu::media::ScreenReports>(dev, *receiver);

  // The first report with a rendered frame: the start is over.
  ASSERT_TRUE(pump([&] { return receiver->stats().pictures > 0; }));
  reports->report();
  ASSERT_TRUE(pump([&] { return !c.pendingOf(app::StreamFunction::screen).has_value(); }));
  EXPECT_GT(c.pipelineStats()->rendered, 0);
  // Its ping came back; a second later the next report carries the round trip and more frames.
  ASSERT_TRUE(pump([&] { return reports->pingMs().has_value(); }));
  const int before = receiver->stats().pictures;
  ASSERT_TRUE(pump([&] { return receiver->stats().pictures > before; }));
  fixture_->clock.advance(1'000);
  reports->report();
  ASSERT_TRUE(pump([&] { return c.screenFps().has_value() && c.screenPingMs().has_value(); }))
      << reports->lastReport();
  EXPECT_GT(*c.screenFps(), 0);
  // The round trip the report carried (a later ping may have come back since).
  const std::string last = reports->lastReport();
  const size_t ping = last.find(",ping=");
  ASSERT_NE(ping, std::string::npos) << last;
  EXPECT_EQ(*c.screenPingMs(), std::stoi(last.substr(ping + 6)));
  EXPECT_GE(*c.screenPingMs(), 1);
  EXPECT_NE(last.find(",decUs="), std::string::npos);
  reports.reset();
  receiver.reset();
}

TEST_F(ScreenCastE2E, TheScreenHolderTouchesAndDrawsThroughTheVirtualHidDevice) {
  DeviceEmulator dev(TrustedTablet());
  takeScreen(dev);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(testing_support::VirtualMonitorOnDesktop());
  ASSERT_TRUE(pump([&] { return dev.hasSealedCommand("VTOUCH:state=ok"); }, true));
  HidEvents();

  // A tap: the touch waits for its lift, then goes down and up one tick later.
  dev.sendCommand("INPUT:t,1,d,32768,32768,0,0,0,0;t,1,u,32768,32768,0,0,0,0");
  ExpectHid({"down 0 16383 16383", "up 0"});

  // A drag: the contact goes down where the finger did, follows it and lifts.
  dev.sendCommand("INPUT:t,2,d,0,0,0,0,0,0;t,2,m,65535,65535,0,0,0,0;t,2,u,65535,65535,0,0,0,0");
  ExpectHid({"down 0 0 0", "move 0 32767 32767", "up 0"});

  // The pen hovers, presses, presses its barrel, lifts, turns to the eraser and leaves.
  dev.sendCommand(
      "INPUT:p,5,h,32768,32768,0,0,0,0;p,5,d,32768,32768,256,0,0,0;p,5,m,32768,32768,256,0,0,1;"
      "p,5,u,32768,32768,0,0,0,1;e,5,d,32768,32768,0,0,0,0,3000;e,5,x,32768,32768,0,0,0,0");
  // The eraser end touching is the eraser switch, not the tip.
  ExpectHid({"pen hover 16383 16383", "pen down 16383 16383 1024", "barrel on", "pen up", "pen hover 16383 16383",
             "barrel off", "eraser on", "eraser off", "pen out"});

  // Two fingers: the first goes down when the second arrives; both move together.
  dev.sendCommand("INPUT:t,3,d,16384,16384,0,0,0,0;t,4,d,49152,49152,0,0,0,0");
  ExpectHid({"down 0 8191 8191", "down 1 24575 24575"});
  dev.sendCommand("INPUT:t,3,m,16384,32768,0,0,0,0;t,4,m,49152,32768,0,0,0,0");
  ExpectHid({"move 0 8191 16383", "move 1 24575 16383"});

  // The program goes away with both fingers down: the driver's lease lifts them.
  fixture_.reset();
  engine_.reset();
  ExpectHid({"up 0", "up 1"}, 6000);
  EXPECT_TRUE(consumer_.ContactsDown().empty());
}

TEST_F(ScreenCastE2E, TheScreenHoldersLinkDropLiftsItsTouchAndPenAndItsFingersTouchAnewAfterReconnecting) {
  const DeviceOptions tablet = TrustedTablet();
  auto dev = std::make_unique<DeviceEmulator>(tablet);
  takeScreen(*dev);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(pump([&] { return dev->hasSealedCommand("VTOUCH:state=ok"); }, true));
  HidEvents();
  const QString id = qs(dev->id());
  const uint32_t expiredBefore = LeaseExpiries();

  // Two fingers and the pen's tip are down when the link drops without a word.
  dev->sendCommand("INPUT:t,3,d,16384,16384,0,0,0,0;t,4,d,49152,49152,0,0,0,0");
  ExpectHid({"down 0 8191 8191", "down 1 24575 24575"});
  dev->sendCommand("INPUT:p,5,h,32768,32768,0,0,0,0;p,5,d,32768,32768,256,0,0,0");
  ExpectHid({"pen hover 16383 16383", "pen down 16383 16383 1024"});
  dev->disconnect();

  // Everything lifts at once; the controller's clock stands still, so the session still waits
  // for the device, and the driver's lease lifted nothing.
  ExpectHid({"up 0", "up 1", "pen up", "pen hover 16383 16383", "pen out"});
  EXPECT_TRUE(consumer_.ContactsDown().empty());
  EXPECT_FALSE(consumer_.PenInRange());
  EXPECT_TRUE(fixture_->c->reconnecting().contains(id));
  EXPECT_EQ(LeaseExpiries(), expiredBefore);

  // The device comes back within the wait and takes the screen again.
  dev.reset();
  DeviceEmulator back(tablet);
  takeScreen(back);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(pump([&] { return back.hasSealedCommand("VTOUCH:state=ok"); }, true));
  HidEvents();

  // Fingers with the ids held before the drop go down anew, where they are now.
  back.sendCommand("INPUT:t,3,d,32768,16384,0,0,0,0;t,4,d,32768,49152,0,0,0,0");
  ExpectHid({"down 0 16383 8191", "down 1 16383 24575"});
  // A down for a finger still down: its lift was lost, so the contact lifts and a new one goes down.
  // The other finger holds still first, so however slow the turn, it is not a stale contact.
  back.sendCommand("INPUT:t,4,m,32768,49152,0,0,0,0;t,3,d,0,0,0,0,0,0");
  ExpectHid({"up 0", "down 0 0 0"});
  back.sendCommand("INPUT:t,3,u,0,0,0,0,0,0;t,4,u,32768,49152,0,0,0,0");
  ExpectHid({"up 0", "up 1"});
  EXPECT_TRUE(consumer_.ContactsDown().empty());
}

}  // namespace
