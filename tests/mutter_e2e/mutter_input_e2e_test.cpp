// The tablet's mouse and touch on a private headless mutter, read back by a window (GTK 4) made
// fullscreen on the tablet's monitor: mouse presses reach it as button presses where they were on
// the tablet, and fingers, several at once, as touches there; the device decodes the window's
// colour.
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "tests/mutter_e2e/mutter_e2e_fixture.h"
#include "tests/emulator/media/screen_reports.h"
#include "tests/support/gtk_probe.h"
#include "tests/support/hid_driver_fixture.h"
#include "platform/wdf/vhf.h"

namespace {

using namespace mutter_e2e;
namespace fs = std::filesystem;

// One line of the window's: what it got and where, on the tablet's monitor.
struct Got {
  std::string what;  // touch-down, touch-up, button-down, button-up
  int button = 0;
  int x = 0, y = 0;
  bool operator==(const Got& o) const {
    return what == o.what && button == o.button && std::abs(x - o.x) <= 1 && std::abs(y - o.y) <= 1;
  }
};

std::ostream& operator<<(std::ostream& o, const Got& g) {
  o << g.what;
  if (g.button) o << " " << g.button;
  return o << " at " << g.x << "," << g.y;
}

class MutterInputE2E : public MutterScreenE2E {
 protected:
  void TearDown() override {
    if (probe_.running()) {
      probe_.Stop();
      if (HasFailure()) std::cerr << "window's output:\n" << Out() << "\n" << Err() << "\n";
    }
    MutterScreenE2E::TearDown();
  }

  // A window of one colour fullscreen on the monitor; true once it is the monitor's size.
  bool OpenWindow(const GnomeMonitor& m) {
    if (!probe_.Start(gnome_, m.connector, "20c040", dir_ / "window")) return false;
    const std::string size = testing_support::GtkProbe::SizeLine(m.width, m.height);
    return pump([&] { return Out().find(size) != std::string::npos; }, 30'000);
  }

  std::string Out() const { return probe_.Out(); }
  std::string Err() const { return probe_.Err(); }

  // What the window got since the last call.
  std::vector<Got> Take() {
    std::vector<Got> out;
    // Whole lines only: the window may be writing the last one.
    std::string all = Out();
    all.erase(all.find_last_of('\n') + 1);
    std::istringstream in(all);
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) {
      if (n++ < seen_) continue;
      std::istringstream f(line);
      Got g;
      f >> g.what;
      if (g.what.rfind("button-", 0) == 0) f >> g.button;
      if (g.what.rfind("touch-", 0) != 0 && g.what.rfind("button-", 0) != 0) continue;
      f >> g.x >> g.y;
      out.push_back(g);
    }
    seen_ = n;
    return out;
  }

  // Whether the window has said it got this line (the numbers to a pixel): "pointer X Y",
  // "touch-down X Y".
  bool Said(const std::string& what, int x, int y) {
    std::istringstream in(Out());
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string w;
      int px = 0, py = 0;
      if (f >> w >> px >> py && w == what && std::abs(px - x) <= 1 && std::abs(py - y) <= 1) return true;
    }
    return false;
  }

  // A new input session's devices take a moment on a busy mutter, and what they send before is
  // lost: records sent again, every two seconds, until the window said it got what they do.
  bool SendUntil(const std::function<void()>& send, const std::string& what, int x, int y) {
    for (int i = 0; i < 10; ++i) {
      send();
      if (pump([&] { return Said(what, x, y); }, 2'000)) return true;
    }
    return false;
  }

  // Pumps until the window got as many as want; they must be want.
  void Expect(const std::vector<Got>& want, const std::string& what) {
    std::vector<Got> got;
    pump([&] {
      for (const Got& g : Take()) got.push_back(g);
      return got.size() >= want.size();
    }, 10'000);
    EXPECT_EQ(got, want) << what;
  }

  testing_support::GtkProbe probe_;
  size_t seen_ = 0;
};

TEST_F(MutterInputE2E, FingersAndTheMouseArriveInAWindowOnTheTabletsMonitorWhereTheyWere) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3 for the GTK window";
  DeviceEmulator dev(TrustedTablet());
  const auto m = TakeScreen(dev);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(m) << Describe(ListMonitors());
  auto ro = e2e_test::ScreenReceiverOptions(dev, MediaPorts(dev));
  ASSERT_TRUE(ro);
  auto receiver = std::make_unique<emu::media::ScreenReceiver>(*ro);
  // What it renders it reports, as a tablet does: a busy machine's slow window then ends no cast.
  auto reports = std::make_unique<emu::media::ScreenReports>(dev, *receiver);
  EachSecond reporting(*this, [&] {
    if (reports) reports->report();
  });
  ASSERT_TRUE(OpenWindow(*m)) << Out() << Err();

  // The device decodes the window: its middle is the window's colour.
  int r = -1, g = -1, b = -1;
  EXPECT_TRUE(pump([&] {
    const auto s = receiver->stats();
    if (!s.lastPicture || s.lastPicture->width != kPanelW || s.lastPicture->height != kPanelH) return false;
    const size_t at = (size_t(kPanelH / 2) * kPanelW + kPanelW / 2) * 3;
    r = s.lastPicture->rgb[at], g = s.lastPicture->rgb[at + 1], b = s.lastPicture->rgb[at + 2];
    return std::abs(r - 0x20) < 16 && std::abs(g - 0xc0) < 16 && std::abs(b - 0x40) < 16;
  }, 30'000)) << "middle " << r << "," << g << "," << b;

  const auto send = [&](const std::string& records) { dev.sendCommand("INPUT:" + records); };
  // The mouse first. QEL's input session is new: the click goes once the window has seen the
  // pointer where it will be.
  ASSERT_TRUE(SendUntil([&] { send("m,0,m,16384,49152,0,0,0,0"); }, "pointer", 320, 600)) << Out();
  Take();
  send("m,0,d,16384,49152,0,0,0,0;m,0,u,16384,49152,0,0,0,0");
  Expect({{"button-down", 1, 320, 600}, {"button-up", 1, 320, 600}}, "a left click");
  pumpFor(600);  // past GTK's double-click time: the next press starts a click of its own
  send("m,0,d,49152,16384,0,0,0,2;m,0,u,49152,16384,0,0,0,2");
  Expect({{"button-down", 3, 959, 200}, {"button-up", 3, 959, 200}}, "a right click");

  // The same for the session's touch device, which mutter makes for the first finger: taps near
  // the top until the window got one, not counted.
  ASSERT_TRUE(SendUntil([&] { send("t,4,d,32768,700,0,0,0,0;t,4,u,32768,700,0,0,0,0"); }, "touch-down", 640, 9))
      << Out();
  pumpFor(600);
  Take();
  send("t,1,d,32768,32768,0,0,0,0;t,1,u,32768,32768,0,0,0,0");
  Expect({{"touch-down", 0, 640, 400}, {"touch-up", 0, 640, 400}}, "a tap");

  // Two fingers at once: each a touch of its own.
  pumpFor(600);
  send("t,2,d,16384,16384,0,0,0,0;t,3,d,49152,49152,0,0,0,0");
  Expect({{"touch-down", 0, 320, 200}, {"touch-down", 0, 959, 600}}, "two fingers down");
  send("t,2,u,16384,16384,0,0,0,0;t,3,u,49152,49152,0,0,0,0");
  Expect({{"touch-up", 0, 320, 200}, {"touch-up", 0, 959, 600}}, "two fingers up");

  reports.reset();
  receiver.reset();
}

// With the HID driver's node installed (as bin/qel-launch does) the tablet's pen and fingers go
// through the driver on a desktop with no seat: the driver host's own remote-desktop session on
// the tablet's monitor takes them, the barrel button gives the right button, and fingers stay
// touches.
TEST_F(MutterInputE2E, PenAndFingersThroughTheHidDriverArriveInAWindowOnTheTabletsMonitor) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3 for the GTK window";
  ASSERT_EQ(InstallDriver("QelHidUm.inf", "Root\\QelHid"), 0);
  ASSERT_TRUE(testing_support::WaitForHidReady());
  DeviceEmulator dev(TrustedTablet());
  const auto m = TakeScreen(dev);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(m) << Describe(ListMonitors());
  auto ro = e2e_test::ScreenReceiverOptions(dev, MediaPorts(dev));
  ASSERT_TRUE(ro);
  auto receiver = std::make_unique<emu::media::ScreenReceiver>(*ro);
  auto reports = std::make_unique<emu::media::ScreenReports>(dev, *receiver);
  EachSecond reporting(*this, [&] {
    if (reports) reports->report();
  });
  ASSERT_TRUE(OpenWindow(*m)) << Out() << Err();
  EXPECT_TRUE(pump([&] { return platform::vhf::Delivery() == "remote-desktop"; }, 15'000))
      << platform::vhf::Delivery();
  const auto send = [&](const std::string& records) { dev.sendCommand("INPUT:" + records); };

  // The pen hovers: the window sees the pointer there.
  ASSERT_TRUE(SendUntil([&] { send("p,1,h,16384,49152,0,0,0,0"); }, "pointer", 320, 600)) << Out();
  Take();
  // Its tip with the barrel button held: the right button; the tip alone: the left one.
  send("p,1,d,16384,49152,2000,0,0,1;p,1,u,16384,49152,0,0,0,1");
  Expect({{"button-down", 3, 320, 600}, {"button-up", 3, 320, 600}}, "the barrel button");
  pumpFor(600);
  send("p,1,d,49152,16384,2000,0,0,0;p,1,u,49152,16384,0,0,0,0;p,1,x,49152,16384,0,0,0,0");
  Expect({{"button-down", 1, 959, 200}, {"button-up", 1, 959, 200}}, "the tip");

  // Two fingers at once, each a touch of its own (mutter makes the session's touch device for
  // its first finger: taps near the top until the window got one, not counted).
  ASSERT_TRUE(SendUntil([&] { send("t,4,d,32768,700,0,0,0,0;t,4,u,32768,700,0,0,0,0"); }, "touch-down", 640, 9))
      << Out();
  pumpFor(600);
  Take();
  send("t,2,d,16384,16384,0,0,0,0;t,3,d,49152,49152,0,0,0,0");
  Expect({{"touch-down", 0, 320, 200}, {"touch-down", 0, 959, 600}}, "two fingers down");
  send("t,2,u,16384,16384,0,0,0,0;t,3,u,49152,49152,0,0,0,0");
  Expect({{"touch-up", 0, 320, 200}, {"touch-up", 0, 959, 600}}, "two fingers up");
  reports.reset();
  receiver.reset();
}

// A flood of moves (3000 lines a second) never holds up the device's own commands: its ping is
// answered while the flood goes on, the last move lands where it was, and a stop sent in a
// second flood is carried out. The flood is short: mutter (43) takes a window's pointer away for
// good after some 400 remote-desktop moves (seen with mutter alone), and moves reach it at most
// once every 8 ms for as long as the flood's lines are being read.
TEST_F(MutterInputE2E, AFloodOfMovesNeitherStarvesThePingNorTheStop) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3 for the GTK window";
  DeviceEmulator dev(TrustedTablet());
  const auto m = TakeScreen(dev);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(m) << Describe(ListMonitors());
  auto ro = e2e_test::ScreenReceiverOptions(dev, MediaPorts(dev));
  ASSERT_TRUE(ro);
  auto receiver = std::make_unique<emu::media::ScreenReceiver>(*ro);
  // The tablet reports what it renders: the cast goes on.
  auto reports = std::make_unique<emu::media::ScreenReports>(dev, *receiver);
  EachSecond reporting(*this, [&] {
    if (reports) reports->report();
  });
  ASSERT_TRUE(OpenWindow(*m)) << Out() << Err();
  const auto send = [&](const std::string& records) { dev.sendCommand("INPUT:" + records); };
  ASSERT_TRUE(SendUntil([&] { send("m,0,m,16384,49152,0,0,0,0"); }, "pointer", 320, 600)) << Out();

  // Lines at 3 a millisecond for ms, along y 100; at pingAt lines the ping, at stopAt the stop.
  // The count of lines sent when the ping's answer came (0: not while flooding).
  const auto flood = [&](int ms, int pingAt, int stopAt) {
    QElapsedTimer t;
    t.start();
    int sent = 0, answeredAt = 0;
    pump([&] {
      const int due = int(std::min<qint64>(t.elapsed(), ms)) * 3;
      for (; sent < due; ++sent) {
        if (sent == pingAt) dev.sendCommand("PING:flood");
        if (sent == stopAt) dev.sendCommand("STOP_SCREEN_STREAM");
        send("m,0,m," + std::to_string((sent * 37) % 65536) + ",8192,0,0,0,0");
      }
      if (!answeredAt && dev.hasSealedCommand("PONG:flood")) answeredAt = sent;
      return t.elapsed() >= ms;
    }, ms + 60'000);
    return answeredAt;
  };
  constexpr int kLines = 4500;
  const int answeredAt = flood(1500, 750, -1);
  EXPECT_GT(answeredAt, 0) << "the ping is answered while the flood goes on";
  EXPECT_LT(answeredAt, kLines);
  // The last move lands where it was; nothing of the flood after it.
  send("m,0,m,32768,32768,0,0,0,0");
  EXPECT_TRUE(pump([&] { return Said("pointer", 640, 400); }, 30'000)) << "the last move";
  // Moves were merged, none refused.
  const auto c = platform::desktop::mutter_input::ProcessCounts();
  EXPECT_GT(c.merged, 0u);
  EXPECT_EQ(c.refused + c.failed, 0u);

  // The stop in a second flood: the monitor goes.
  flood(1000, -1, 300);
  EXPECT_TRUE(WaitForMonitorGone(20'000)) << Describe(ListMonitors());
  reports.reset();
  receiver.reset();
}

}  // namespace
