// A newcomer's path on GNOME, with QEL started by its launcher as a user starts it (every driver
// installed, the session's environment; Wayland alone, and with XWayland's DISPLAY beside it): a
// new tablet pairs by the code typed into QEL's window on mutter's keyboard, takes the screen, a
// GTK window on the tablet's monitor gets its taps, two fingers, clicks and pen where they were,
// the screen is given back, the link dropped, the tablet comes back as a known one without a
// code, and once QEL is closed nothing of it is left: no process, shared memory, socket or
// monitor. Its log says what a Part has it say and nothing of the noise a cast used to bring.
#include <cstdlib>
#include <sstream>

#include "tests/mutter_e2e/mutter_launch_fixture.h"
#include "tests/support/gtk_probe.h"

namespace {

using namespace mutter_e2e;
namespace fs = std::filesystem;

constexpr const char* kCode = "246810";

// A variable of a running process's environment; empty when it has none.
std::string EnvOf(pid_t pid, const std::string& name) {
  const std::string env = testing_support::ReadAll("/proc/" + std::to_string(pid) + "/environ");
  std::istringstream in(env);
  for (std::string v; std::getline(in, v, '\0');)
    if (v.rfind(name + "=", 0) == 0) return v.substr(name.size() + 1);
  return {};
}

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

class NewcomerE2E : public MutterLaunchE2E {
 protected:
  void TearDown() override {
    if (probe_.running()) {
      probe_.Stop();
      if (HasFailure()) std::cerr << "window's output:\n" << probe_.Out() << "\n" << probe_.Err() << "\n";
    }
    MutterLaunchE2E::TearDown();
  }

  // What the window got since the last call.
  std::vector<Got> Take() {
    std::vector<Got> out;
    std::string all = probe_.Out();
    all.erase(all.find_last_of('\n') + 1);  // whole lines only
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

  // Whether the window said it got this ("pointer X Y", "touch-down X Y"), to a pixel.
  bool Said(const std::string& what, int x, int y) const {
    std::istringstream in(probe_.Out());
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string w;
      int px = 0, py = 0;
      if (f >> w >> px >> py && w == what && std::abs(px - x) <= 1 && std::abs(py - y) <= 1) return true;
    }
    return false;
  }

  // A new input device takes a moment on a busy mutter, and what it sends before is lost:
  // records sent again every two seconds until the window said it got what they do.
  bool SendUntil(const std::function<void()>& send, const std::string& what, int x, int y) {
    for (int i = 0; i < 10; ++i) {
      send();
      if (WaitUntil([&] { return Said(what, x, y); }, 2'000)) return true;
    }
    return false;
  }

  // Waits until the window got as many as want; they must be want.
  void Expect(const std::vector<Got>& want, const std::string& what) {
    std::vector<Got> got;
    WaitUntil(
        [&] {
          for (const Got& g : Take()) got.push_back(g);
          return got.size() >= want.size();
        },
        10'000);
    EXPECT_EQ(got, want) << what;
  }

  testing_support::GtkProbe probe_;
  size_t seen_ = 0;
};

TEST_P(NewcomerE2E, PairsByTheTypedCodeCastsTakesInputAndLeavesNothingBehind) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3 for the GTK window";
  const std::vector<std::string> socketsBefore = qel_->Sockets({gnome_.runtimeDir()});
  const int port = StartQel();
  ASSERT_GT(port, 0);
  // QEL's window is on the session's display server: Wayland's when the session is Wayland's.
  const auto qel = qel_->Qel();
  ASSERT_TRUE(qel);
  EXPECT_EQ(EnvOf(*qel, "QT_QPA_PLATFORM"), GetParam() == Session::Wayland ? "wayland" : "");
  Keepalive keepalive;

  // A new tablet: QEL asks for the code it shows, typed into QEL's window.
  emu::DeviceOptions o;
  o.name = "New Tab";
  o.code = kCode;
  o.pair = true;
  o.known = false;
  const emu::SigningKey key = o.key;
  auto dev = std::make_unique<emu::DeviceEmulator>(o);
  ASSERT_TRUE(dev->connectTo(uint16_t(port)));
  keepalive.Add(dev.get());
  ASSERT_TRUE(WaitUntil([&] { return qel_->Log().find("cho nguoi dung go ma hien tren tablet") != std::string::npos; },
                        30'000))
      << qel_->AllLogs();
  ASSERT_TRUE(TypeCode(*dev, kCode)) << "tries " << dev->pakeTries().size() << "; " << dev->authFail().value_or("");
  EXPECT_TRUE(dev->paired());
  ASSERT_TRUE(WaitUntil([&] { return dev->hasSealedCommand("CHANNEL_PORTS:"); }, 30'000));

  // The screen: the tablet's monitor beside the first, its pictures decoded.
  AskForScreen(*dev, kPanelW, kPanelH);
  if (HasFatalFailure()) return;
  const auto m = WaitForTabletMonitor(kPanelW, kPanelH);
  ASSERT_TRUE(m) << Describe(ListMonitors());
  EXPECT_EQ(m->x, before_[0].x + before_[0].width) << "right of the first monitor";
  auto ro = e2e_test::ScreenReceiverOptions(*dev, e2e_test::MediaPorts(*dev));
  ASSERT_TRUE(ro);
  ro->redial = true;
  auto receiver = std::make_unique<emu::media::ScreenReceiver>(*ro);
  auto reports = std::make_unique<emu::media::ScreenReports>(*dev, *receiver);
  keepalive.Report(reports.get());

  // A GTK window fullscreen on it: the tablet shows its colour.
  ASSERT_TRUE(probe_.Start(gnome_, m->connector, "20c040", env_.dir() / "window"));
  ASSERT_TRUE(WaitUntil([&] { return probe_.Out().find(testing_support::GtkProbe::SizeLine(kPanelW, kPanelH)) !=
                                     std::string::npos; },
                        30'000))
      << probe_.Out() << probe_.Err();
  int r = -1, g = -1, b = -1;
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto s = receiver->stats();
        if (!s.lastPicture || s.lastPicture->width != kPanelW || s.lastPicture->height != kPanelH) return false;
        const size_t at = (size_t(kPanelH / 2) * kPanelW + kPanelW / 2) * 3;
        r = s.lastPicture->rgb[at], g = s.lastPicture->rgb[at + 1], b = s.lastPicture->rgb[at + 2];
        return std::abs(r - 0x20) < 16 && std::abs(g - 0xc0) < 16 && std::abs(b - 0x40) < 16;
      },
      30'000))
      << "middle " << r << "," << g << "," << b;

  const auto send = [&](const std::string& records) { dev->sendCommand("INPUT:" + records); };
  // Mouse clicks where they were.
  EXPECT_TRUE(SendUntil([&] { send("m,0,m,16384,49152,0,0,0,0"); }, "pointer", 320, 600)) << probe_.Out();
  Take();
  send("m,0,d,16384,49152,0,0,0,0;m,0,u,16384,49152,0,0,0,0");
  Expect({{"button-down", 1, 320, 600}, {"button-up", 1, 320, 600}}, "a left click");
  WaitUntil([] { return false; }, 600);  // past GTK's double-click time
  send("m,0,d,49152,16384,0,0,0,2;m,0,u,49152,16384,0,0,0,2");
  Expect({{"button-down", 3, 959, 200}, {"button-up", 3, 959, 200}}, "a right click");

  // Taps (the first ones near the top until one arrived, not counted) and two fingers.
  EXPECT_TRUE(SendUntil([&] { send("t,4,d,32768,700,0,0,0,0;t,4,u,32768,700,0,0,0,0"); }, "touch-down", 640, 9))
      << probe_.Out();
  WaitUntil([] { return false; }, 600);
  Take();
  send("t,1,d,32768,32768,0,0,0,0;t,1,u,32768,32768,0,0,0,0");
  Expect({{"touch-down", 0, 640, 400}, {"touch-up", 0, 640, 400}}, "a tap");
  WaitUntil([] { return false; }, 600);
  send("t,2,d,16384,16384,0,0,0,0;t,3,d,49152,49152,0,0,0,0");
  Expect({{"touch-down", 0, 320, 200}, {"touch-down", 0, 959, 600}}, "two fingers down");
  send("t,2,u,16384,16384,0,0,0,0;t,3,u,49152,49152,0,0,0,0");
  Expect({{"touch-up", 0, 320, 200}, {"touch-up", 0, 959, 600}}, "two fingers up");

  // The pen lands where it was: GNOME's remote desktop has no pen, so the window sees the left
  // button there.
  WaitUntil([] { return false; }, 600);
  Take();
  send("p,1,h,16384,32768,0,0,0,0");
  send("p,1,d,16384,32768,256,0,0,0");
  send("p,1,u,16384,32768,0,0,0,0;p,1,x,16384,32768,0,0,0,0");
  Expect({{"button-down", 1, 320, 400}, {"button-up", 1, 320, 400}}, "the pen's touch");

  // The casts' routine lines: the ones a Part has QEL write (the encoder's figures every 120
  // frames), none of the noise.
  EXPECT_TRUE(WaitUntil([&] { return qel_->Log().find("[PROBE] ") != std::string::npos; }, 60'000));

  // The screen given back: the monitor goes, the stream ends.
  keepalive.Report(nullptr);
  dev->sendCommand("STOP_SCREEN_STREAM");
  EXPECT_TRUE(WaitForMonitorGone(30'000)) << Describe(ListMonitors());
  EXPECT_TRUE(WaitUntil([&] { return receiver->videoEnded(); }, 30'000));
  receiver->StopDialling();
  probe_.Stop();
  reports.reset();
  receiver.reset();

  // The link dropped; the tablet comes back as a known one and is let in without a code.
  keepalive.Remove(dev.get());
  dev->disconnect();
  dev.reset();
  emu::DeviceOptions again;
  again.key = key;
  again.name = o.name;
  again.known = true;
  again.pair = false;
  emu::DeviceEmulator back(again);
  ASSERT_TRUE(back.connectTo(uint16_t(port)));
  keepalive.Add(&back);
  EXPECT_TRUE(WaitUntil([&] { return back.authenticated() || back.closed(); }, 30'000)) << qel_->Log();
  EXPECT_TRUE(back.authenticated());
  EXPECT_FALSE(back.pairRequested()) << "a known tablet is asked for no code";
  keepalive.Remove(&back);
  back.disconnect();

  // Nothing of the noise: x264 takes the encoder's settings as they are, and on GNOME no pointer
  // hook is asked for. The lines said once stay once; cursor shapes are drawn for the first four.
  const std::string log = qel_->Log();
  const std::string terminal = qel_->LauncherOutput();
  for (const char* noise : {"intra-refresh is not supported", "install hook"}) {
    EXPECT_EQ(log.find(noise), std::string::npos) << noise;
    EXPECT_EQ(terminal.find(noise), std::string::npos) << noise;
  }
  EXPECT_EQ(log.find("WlanOpenHandle"), log.rfind("WlanOpenHandle"));
  const std::string routerOff = "Con trỏ qua màn theo kích thước thật: KHÔNG DÙNG ĐƯỢC";
  EXPECT_NE(log.find(routerOff), std::string::npos);
  EXPECT_EQ(log.find(routerOff), log.rfind(routerOff));
  size_t shapes = 0;
  for (size_t at = log.find("[cursor-shape] type="); at != std::string::npos; at = log.find("[cursor-shape] type=", at + 1))
    ++shapes;
  EXPECT_LE(shapes, 4u);

  // QEL closed as its user closes it: the launcher ends with it, and nothing is left.
  EXPECT_NE(qel_->ListeningOn(port), std::vector<pid_t>{}) << "QEL listens while it runs";
  EXPECT_EQ(qel_->Quit(30'000), 0) << qel_->LauncherOutput();
  EXPECT_TRUE(WaitUntil([&] { return qel_->Processes().empty(); }, 15'000))
      << testing_support::LaunchedQel::Describe(qel_->Processes());
  EXPECT_EQ(qel_->SharedMemory(), std::vector<std::string>{});
  EXPECT_EQ(qel_->Sockets({gnome_.runtimeDir()}), socketsBefore);
  // Another test's program may listen on the port by now: none of this run's does.
  EXPECT_EQ(qel_->ListeningOn(port), std::vector<pid_t>{})
      << testing_support::LaunchedQel::Describe(qel_->ListeningOn(port));
  EXPECT_EQ(ListMonitors().size(), 1u) << Describe(ListMonitors());
}

INSTANTIATE_TEST_SUITE_P(Session, NewcomerE2E, ::testing::Values(Session::Wayland, Session::WithXWayland),
                         SessionName);

}  // namespace
