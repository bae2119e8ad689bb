// What a GNOME session does to a running cast, on a private headless mutter: mutter, PipeWire or
// the session bus killed outright while the tablet shows the screen. The driver host names the
// cause, lets go of everything the lost monitor held, and plugs it again once the desktop is
// back; the tablet gets the stream again. A desktop away for long ends the cast with its cause
// named in both processes; without WirePlumber the start is refused saying why. QEL and the
// driver host live through the bus going, and end without waiting on the compositor.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "platform/base/system_root.h"
#include "platform/display/mutter/session_bus.h"
#include "platform/display/mutter/virtual_monitor.h"
#include "tests/emulator/media/screen_reports.h"
#include "tests/mutter_e2e/mutter_e2e_fixture.h"
#include "tests/support/child_process.h"

namespace {

// AddressSanitizer keeps freed memory aside for a while: a sanitized process's resident size
// says nothing of what it holds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryMeasured = false;
#else
constexpr bool kMemoryMeasured = true;
#endif

using namespace mutter_e2e;
using e2e_test::qs;
using testing_support::Running;
using e2e_test::qs;

// Entries of a folder of /proc (a process's descriptors or threads).
platform::display::Mode OtherMode() {
  platform::display::Mode m;
  m.width = 1024;
  m.height = 768;
  m.refreshHz = 60;
  return m;
}

int CountEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

class MutterRestartE2E : public MutterScreenE2E {
 protected:
  std::string HostLog() {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_, ec)) {
      const std::string name = e.path().filename().string();
      if (name.find("driverhost") == std::string::npos || e.path().extension() != ".log") continue;
      std::ifstream in(e.path());
      std::stringstream s;
      s << in.rdbuf();
      all += s.str();
    }
    return all;
  }
  size_t HostLogCount(const std::string& what) {
    const std::string log = HostLog();
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  }
  int HostFds() { return CountEntries("/proc/" + std::to_string(host_) + "/fd"); }
  int HostThreads() { return CountEntries("/proc/" + std::to_string(host_) + "/task"); }
  // A field of the driver host's /proc status in KiB ("VmRSS", "RssShmem"); -1 when unread.
  long HostStatusKb(const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(host_) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    return -1;
  }
  long HostRssKb() { return HostStatusKb("VmRSS"); }
  struct Held {
    int fds, threads;
    long rssKb, shmemKb;
  };
  Held HostHolds() { return {HostFds(), HostThreads(), HostRssKb(), HostStatusKb("RssShmem")}; }
  static std::string HeldText(const Held& h) {
    return std::to_string(h.fds) + " descriptors, " + std::to_string(h.threads) + " threads, " +
           std::to_string(h.rssKb / 1024) + " MiB (" + std::to_string(h.shmemKb / 1024) + " MiB shared)";
  }
  // Whether every thread of the driver host has stopped.
  bool HostStopped() {
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(host_) + "/task", ec)) {
      std::ifstream in(t.path() / "stat");
      std::string stat;
      std::getline(in, stat);
      const size_t end = stat.rfind(')');
      if (end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] != 'T') return false;
    }
    return !ec;
  }
  // Whether the driver host holds the lock of the GNOME desktop's shared records (/proc/locks
  // names each holder and the file's inode; a waiter's line has "->").
  bool HostHoldsTheDesktopsLock() {
    struct stat st {};
    if (::stat((platform::SystemPath("display/mutter") / ".lock").c_str(), &st) != 0) return false;
    const std::string inode = ":" + std::to_string(st.st_ino);
    std::ifstream in("/proc/locks");
    for (std::string line; std::getline(in, line);) {
      if (line.find("->") != std::string::npos) continue;
      std::istringstream fields(line);
      std::string n, kind, advice, mode, file;
      long pid = 0;
      if (fields >> n >> kind >> advice >> mode >> pid >> file && pid == host_ && file.size() > inode.size() &&
          file.compare(file.size() - inode.size(), inode.size(), inode) == 0)
        return true;
    }
    return false;
  }
  // Freezes the driver host where it does not hold that lock (frozen holding it, it would keep
  // every other process of the desktop waiting).
  bool FreezeHost() {
    for (int attempt = 0; attempt < 500; ++attempt) {
      if (::kill(host_, SIGSTOP) != 0) return false;
      for (int i = 0; i < 5000 && !HostStopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (HostStopped() && !HostHoldsTheDesktopsLock()) return true;
      ::kill(host_, SIGCONT);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  std::string QelLog() {
    std::string all;
    for (const QString& l : fixture_->c->logs()) all += l.toStdString() + "\n";
    return all;
  }

  // The tablet takes the screen and shows what it gets, redialling when the cast restarts.
  void StartCasting(DeviceEmulator& dev) {
    const auto m = TakeScreen(dev);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(m) << Describe(ListMonitors());
    auto ro = e2e_test::ScreenReceiverOptions(dev, MediaPorts(dev));
    ASSERT_TRUE(ro);
    ro->redial = true;
    receiver_ = std::make_unique<emu::media::ScreenReceiver>(*ro);
    reports_ = std::make_unique<emu::media::ScreenReports>(dev, *receiver_);
    reporting_ = std::make_unique<EachSecond>(*this, [this] { reports_->report(); });
    ASSERT_TRUE(pump([&] { return receiver_->stats().pictures > 0; }, 30'000)) << "no picture";
  }

  // The driver host says the monitor left the desktop for the reason.
  bool ExpectLeft(const std::string& reason, size_t before) {
    const bool said = pump([&] { return HostLogCount("left the desktop: " + reason) > before; }, 20'000);
    EXPECT_TRUE(said) << HostLog();
    return said;
  }

  // The monitor joined the desktop again: mutter lists it after the others (monitors in all) at
  // the panel's mode, and the tablet decodes pictures of it again.
  void ExpectBack(size_t joinedBefore, size_t monitors = 2) {
    EXPECT_TRUE(pump([&] { return HostLogCount("joined the desktop again") > joinedBefore; }, 60'000)) << HostLog();
    std::vector<GnomeMonitor> all;
    pump([&] {
      all = ListMonitors();
      return all.size() == monitors && all.back().placed;
    }, 60'000);
    ASSERT_EQ(all.size(), monitors) << Describe(all);
    const auto again = std::optional<GnomeMonitor>(all.back());
    ASSERT_TRUE(again->placed) << Describe(all);
    EXPECT_EQ(again->width, kPanelW);
    EXPECT_EQ(again->height, kPanelH);
    const int pictures = receiver_->stats().pictures;
    EXPECT_TRUE(pump([&] { return receiver_->stats().pictures > pictures; }, 30'000))
        << "the tablet got no picture of the monitor plugged again";
    EXPECT_EQ(fixture_->c->screenHolderId(), e2e_test::qs(dev_->id())) << QelLog();
  }

  void EndCasting() {
    reporting_.reset();
    reports_.reset();
    receiver_.reset();
  }

  // A test's tablet: what StartCasting made for it ends before it does, also when the test
  // returns early.
  struct Tablet : DeviceEmulator {
    explicit Tablet(MutterRestartE2E& test) : DeviceEmulator(TrustedTablet()), test_(test) {}
    ~Tablet() { test_.EndCasting(); }
    MutterRestartE2E& test_;
  };

  void TearDown() override {
    EndCasting();
    MutterScreenE2E::TearDown();
  }

  std::unique_ptr<emu::media::ScreenReceiver> receiver_;
  std::unique_ptr<emu::media::ScreenReports> reports_;
  std::unique_ptr<EachSecond> reporting_;
};

// mutter killed (as when the shell crashes) and started again, four times; the last time
// another remote-desktop client made a monitor of its own first, under the connector the
// tablet's had. Each time the driver host names the cause, and the tablet's monitor comes back
// with the stream. What the lost monitors held (descriptors, threads, PipeWire consumers) went
// with them, and the other client's monitor is never taken for the tablet's. The host's memory
// stays where it was after the first round: the arenas of each round's threads kept the lost
// monitor's frames and textures before, some 12 MiB a round.
TEST_F(MutterRestartE2E, MutterKilledAndStartedAgainFourTimesLeavesNothingBehindAndCastsOn) {
  constexpr int kRounds = 4;
  Tablet dev(*this);
  StartCasting(dev);
  if (HasFatalFailure()) return;
  // Settled: a picture came, the monitor's consumer runs.
  pumpFor(2000);
  const int fds = HostFds(), threads = HostThreads();
  ASSERT_GT(fds, 0);
  std::vector<Held> afterRound;
  std::unique_ptr<mutter::VirtualMonitor> other;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const size_t left = HostLogCount("left the desktop:"), joined = HostLogCount("joined the desktop again");
    gnome_.KillMutter();
    if (!ExpectLeft("the desktop's compositor (mutter)", left)) return;
    std::string why;
    // The last time the other client's monitor comes first: the driver host waits, frozen.
    if (round == kRounds) {
      ASSERT_TRUE(FreezeHost());
    }
    const bool started = gnome_.StartMutter(&why);
    if (round == kRounds) {
      if (started) {
        other = mutter::VirtualMonitor::Create({OtherMode()}, &why);
        if (other && !other->WaitListed(15'000, &why)) other.reset();
      }
      ::kill(host_, SIGCONT);
      ASSERT_TRUE(other) << why;
    }
    ASSERT_TRUE(started) << why;
    ExpectBack(joined, round == kRounds ? 3 : 2);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(Running(host_));
    pumpFor(2000);
    afterRound.push_back(HostHolds());
  }
  // One round leaked a dozen descriptors and PipeWire threads before: none of that stays.
  EXPECT_LE(HostFds(), fds + 4);
  EXPECT_LE(HostThreads(), threads);
  const Held& first = afterRound.front();
  const Held& last = afterRound.back();
  std::string rounds;
  for (const Held& h : afterRound) rounds += HeldText(h) + "; ";
  // (A descriptor may be in use for a moment: a call to the bus, a file read.)
  EXPECT_LE(last.fds, first.fds + 2) << rounds;
  EXPECT_LE(last.threads, first.threads) << rounds;
  // (Less than one round's frames and textures: what small blocks the allocator keeps may vary.)
  if (kMemoryMeasured) {
    EXPECT_LE(last.rssKb, first.rssKb + 6 * 1024) << rounds;
  }

  // QEL lists the other client's monitor (at its own mode) as mutter's own, and the tablet's as
  // the virtual one, in whichever order mutter made them.
  const auto listed = platform::display::Read().displays;
  ASSERT_EQ(listed.size(), 3u) << Describe(ListMonitors());
  int virtuals = 0;
  for (const auto& d : listed) {
    virtuals += d.virtualMonitor;
    if (d.mode.width == 1024) {
      EXPECT_FALSE(d.virtualMonitor) << "the other client's monitor";
    } else if (d.mode.width == uint32_t(kPanelW)) {
      EXPECT_TRUE(d.virtualMonitor) << "the tablet's";
    }
  }
  EXPECT_EQ(virtuals, 1);

  // The tablet gives the screen back: its monitor goes, the other client's stays.
  dev.sendCommand("STOP_SCREEN_STREAM");
  EXPECT_TRUE(pump([&] { return ListMonitors().size() == 2; }, 30'000)) << Describe(ListMonitors());
  const auto after = ListMonitors();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].width, 1024) << Describe(after);
}

// PipeWire (and WirePlumber with it) killed mid-cast and started again: the driver host names
// PipeWire, and the tablet's monitor comes back with the stream; the lost consumer's
// descriptors and threads went.
TEST_F(MutterRestartE2E, PipeWireKilledMidCastIsNamedAndTheMonitorComesBack) {
  Tablet dev(*this);
  StartCasting(dev);
  if (HasFatalFailure()) return;
  pumpFor(2000);
  const int fds = HostFds(), threads = HostThreads();
  const size_t left = HostLogCount("left the desktop:"), joined = HostLogCount("joined the desktop again");
  const long rss = HostRssKb();
  gnome_.KillPipeWire();
  if (!ExpectLeft("PipeWire went away", left)) return;
  std::string why;
  ASSERT_TRUE(gnome_.StartPipeWire(&why)) << why;
  ExpectBack(joined);
  if (HasFatalFailure()) return;
  pumpFor(2000);
  // It took 21 descriptors and 59 MB before.
  EXPECT_LE(HostFds(), fds + 4);
  EXPECT_LE(HostThreads(), threads);
  if (kMemoryMeasured) {
    EXPECT_LE(HostRssKb(), rss + 16 * 1024) << HeldText(HostHolds());
  }
}

// The desktop's compositor, PipeWire or the session bus away for longer than QEL waits for the
// monitor (three lease renewals): QEL ends the cast and tells the tablet, and what it logs names
// the cause the driver host gave, not a monitor turned off. Each comes back before the next, and
// the tablet takes the screen again. (Settings are read through dconf, as in a user's session.)
TEST_F(MutterRestartE2E, ADesktopServiceAwayForLongEndsTheCastNamingTheCause) {
  using Gnome = testing_support::PrivateMutter;
  struct Away {
    const char* what;
    std::function<void(Gnome&)> kill;
    std::function<bool(Gnome&, std::string*)> start;
    const char* hostSays;
    const char* qelSays;
  };
  const Away cases[] = {
      {"mutter", [](Gnome& g) { g.KillMutter(); }, [](Gnome& g, std::string* why) { return g.StartMutter(why); },
       "the desktop's compositor (mutter) went away", "trình tổng hợp hình của desktop (mutter) đã dừng"},
      {"PipeWire", [](Gnome& g) { g.KillPipeWire(); },
       [](Gnome& g, std::string* why) { return g.StartPipeWire(why); }, "PipeWire went away",
       "PipeWire của desktop đã dừng"},
      {"the session bus", [](Gnome& g) { g.KillBus(); },
       [](Gnome& g, std::string* why) {
         if (!g.StartBus(why)) return false;
         // mutter does not live on without its bus.
         if (g.mutterRunning()) g.KillMutter();
         return g.StartMutter(why);
       },
       "the session bus went away", "bus phiên của desktop đã mất"},
  };
  testing_support::EnvGuard settings("GSETTINGS_BACKEND", "dconf");
  Tablet dev(*this);
  StartCasting(dev);
  if (HasFatalFailure()) return;
  for (const Away& a : cases) {
    SCOPED_TRACE(a.what);
    const size_t left = HostLogCount(std::string("left the desktop: ") + a.hostSays);
    const auto stops = [&] {
      size_t n = 0;
      for (const auto& c : dev.sealedCommands()) n += c == "STOP_SCREEN_STREAM";
      return n;
    };
    const size_t stopped = stops();
    a.kill(gnome_);
    if (!ExpectLeft(a.hostSays, left)) return;
    const std::string said = std::string("Màn ảo rời desktop vì ") + a.qelSays + " và chưa trở lại";
    EXPECT_TRUE(pump([&] { return QelLog().find(said) != std::string::npos; }, 60'000)) << QelLog();
    EXPECT_TRUE(pump([&] { return stops() > stopped; }, 10'000)) << "the tablet was not told";
    EXPECT_EQ(QelLog().find("bị tắt, không bật lại được"), std::string::npos) << QelLog();
    EXPECT_FALSE(fixture_->c->screenHolderId().has_value());
    EXPECT_TRUE(Running(host_));
    std::string why;
    ASSERT_TRUE(a.start(gnome_, &why)) << why;
    // Back: the tablet asks again and gets its monitor.
    dev.sendCommand("START_SCREEN_STREAM");
    EXPECT_TRUE(WaitForSecondMonitor()) << Describe(ListMonitors()) << HostLog();
    EXPECT_TRUE(pump([&] { return fixture_->c->screenHolderId() == qs(dev.id()); }, 30'000)) << QelLog();
  }
}

// Without WirePlumber nothing links the monitor's stream to mutter's, and mutter never makes the
// monitor: the tablet gets the Part's refusal, and both processes say why.
TEST_F(MutterRestartE2E, WithoutWirePlumberTheStartIsRefusedSayingTheStreamWasNeverLinked) {
  gnome_.KillWirePlumber();
  Tablet dev(*this);
  dev_ = &dev;
  connectTrusted(dev);
  if (HasFatalFailure()) return;
  fixture_->ctx().vdisplay->panelOf[qs(dev.id())] = {kPanelW, kPanelH, 60};
  dev.sendCommand("START_SCREEN_STREAM");
  EXPECT_TRUE(pump([&] { return dev.hasSealedCommand("STREAM_REJECT:screen:error"); }, 90'000)) << QelLog();
  EXPECT_FALSE(dev.hasSealedCommand("START_SCREEN_STREAM"));
  EXPECT_TRUE(pump([&] {
    return HostLogCount("its PipeWire stream was never linked to mutter's: no PipeWire session manager (WirePlumber) runs") > 0;
  }, 10'000)) << HostLog();
  const std::string said =
      "Màn ảo không lên desktop: luồng hình của màn ảo chưa từng được nối trong PipeWire: không có trình quản lý "
      "phiên (WirePlumber)";
  EXPECT_TRUE(pump([&] { return QelLog().find(said) != std::string::npos; }, 10'000)) << QelLog();
  EXPECT_EQ(ListMonitors().size(), 1u) << Describe(ListMonitors());
}

// The session bus killed mid-cast (mutter goes with it), with settings read through dconf as in
// a user's session: QEL (this process) and the driver host live on; once the bus and mutter are
// back the tablet's monitor is plugged again and the tablet gets the stream.
TEST_F(MutterRestartE2E, TheSessionBusKilledEndsNeitherQelNorTheDriverHost) {
  testing_support::EnvGuard settings("GSETTINGS_BACKEND", "dconf");
  Tablet dev(*this);
  StartCasting(dev);
  if (HasFatalFailure()) return;
  const size_t left = HostLogCount("left the desktop:"), joined = HostLogCount("joined the desktop again");
  gnome_.KillBus();
  if (!ExpectLeft("the session bus went away", left)) return;
  // A while for a process that would end with the bus to do so.
  pumpFor(2000);
  EXPECT_TRUE(Running(host_));
  std::string why;
  ASSERT_TRUE(gnome_.StartBus(&why)) << why;
  if (gnome_.mutterRunning()) gnome_.KillMutter();
  ASSERT_TRUE(gnome_.StartMutter(&why)) << why;
  ExpectBack(joined);
  EXPECT_TRUE(Running(host_));
}

// After PipeWire went and came back, QEL and the driver host end when told to without waiting on
// the desktop's compositor: mutter is frozen (it answers nothing) while both end, QEL as its
// SIGTERM handler does it, the driver host by SIGTERM.
TEST_F(MutterRestartE2E, AfterAPipeWireRestartQelAndTheDriverHostEndWithoutWaitingOnTheCompositor) {
  Tablet dev(*this);
  StartCasting(dev);
  if (HasFatalFailure()) return;
  const size_t left = HostLogCount("left the desktop:"), joined = HostLogCount("joined the desktop again");
  gnome_.KillPipeWire();
  if (!ExpectLeft("PipeWire went away", left)) return;
  std::string why;
  ASSERT_TRUE(gnome_.StartPipeWire(&why)) << why;
  ExpectBack(joined);
  if (HasFatalFailure()) return;
  const pid_t mutterPid = gnome_.mutterPid();
  ASSERT_EQ(::kill(mutterPid, SIGSTOP), 0);
  // Should an end wait on mutter after all, mutter goes on after a generous while, so that the
  // test cannot hang; what counts is that both ended while it was still frozen.
  std::atomic<bool> thawed{false}, ended{false};
  std::thread thaw([&] {
    for (int i = 0; i < 600 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!ended) {
      thawed = true;
      ::kill(mutterPid, SIGCONT);
    }
  });
  EndCasting();
  mutter::EndingProcess();
  stopQel();
  const bool qelEndedFrozen = !thawed;
  ASSERT_EQ(::kill(host_, SIGTERM), 0);
  const auto code = testing_support::WaitExit(host_, 60'000);
  const bool hostEndedFrozen = !thawed;
  ended = true;
  thaw.join();
  ::kill(mutterPid, SIGCONT);
  EXPECT_TRUE(qelEndedFrozen) << "QEL's end waited on mutter";
  EXPECT_TRUE(hostEndedFrozen) << "the driver host's end waited on mutter";
  EXPECT_EQ(code, std::optional<int>(0));
  if (code) host_ = -1;
}

}  // namespace
