// What a GNOME session does to a running cast, on a private headless mutter: mutter, PipeWire or
// the session bus killed outright while the tablet shows the screen. The driver host names the
// cause, lets go of everything the lost monitor held, and plugs it again once the desktop is
// back; the tablet gets the stream again. QEL and the driver host live through the bus going.
#include <dirent.h>
#include <signal.h>

#include <fstream>
#include <memory>

#include "platform/display/mutter/virtual_monitor.h"
#include "tests/emulator/media/screen_reports.h"
#include "tests/mutter_e2e/mutter_e2e_fixture.h"
#include "tests/support/child_process.h"

namespace {

using namespace mutter_e2e;
using e2e_test::qs;
using testing_support::Running;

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

  // The monitor joined the desktop again: mutter lists it beside the first at the panel's mode,
  // and the tablet decodes pictures of it again.
  void ExpectBack(size_t joinedBefore) {
    EXPECT_TRUE(pump([&] { return HostLogCount("joined the desktop again") > joinedBefore; }, 60'000)) << HostLog();
    const auto again = WaitForSecondMonitor();
    ASSERT_TRUE(again) << Describe(ListMonitors());
    EXPECT_EQ(again->width, kPanelW);
    EXPECT_EQ(again->height, kPanelH);
    const int pictures = receiver_->stats().pictures;
    EXPECT_TRUE(pump([&] { return receiver_->stats().pictures > pictures; }, 30'000))
        << "the tablet got no picture of the monitor plugged again";
    EXPECT_EQ(fixture_->c->screenHolderId(), qs(dev_->id())) << QelLog();
  }

  void TearDown() override {
    reporting_.reset();
    reports_.reset();
    receiver_.reset();
    MutterScreenE2E::TearDown();
  }

  std::unique_ptr<emu::media::ScreenReceiver> receiver_;
  std::unique_ptr<emu::media::ScreenReports> reports_;
  std::unique_ptr<EachSecond> reporting_;
};

// mutter killed (as when the shell crashes) and started again, three times; the third time
// another remote-desktop client made a monitor of its own first, under the connector the
// tablet's had. Each time the driver host names the cause, and the tablet's monitor comes back
// with the stream. What the lost monitors held (descriptors, threads, PipeWire consumers) went
// with them, and the other client's monitor is never taken for the tablet's.
TEST_F(MutterRestartE2E, MutterKilledAndStartedAgainThreeTimesLeavesNothingBehindAndCastsOn) {
  DeviceEmulator dev(TrustedTablet());
  StartCasting(dev);
  if (HasFatalFailure()) return;
  // Settled: a picture came, the monitor's consumer runs.
  pumpFor(2000);
  const int fds = HostFds(), threads = HostThreads();
  ASSERT_GT(fds, 0);
  std::unique_ptr<mutter::VirtualMonitor> other;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const size_t left = HostLogCount("left the desktop:"), joined = HostLogCount("joined the desktop again");
    gnome_.KillMutter();
    if (!ExpectLeft("the desktop's compositor (mutter)", left)) return;
    std::string why;
    ASSERT_TRUE(gnome_.StartMutter(&why)) << why;
    if (round == 3) {
      other = mutter::VirtualMonitor::Create({OtherMode()}, &why);
      ASSERT_TRUE(other) << why;
      ASSERT_TRUE(other->WaitListed(15'000, &why)) << why;
    }
    ExpectBack(joined);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(Running(host_));
  }
  pumpFor(2000);
  // One round leaked a dozen descriptors and a thread before: none of that stays.
  EXPECT_LE(HostFds(), fds + 4);
  EXPECT_LE(HostThreads(), threads);

  // QEL lists the other client's monitor as mutter's own, and the tablet's as the virtual one.
  const auto listed = platform::display::Read().displays;
  ASSERT_EQ(listed.size(), 3u) << Describe(ListMonitors());
  int virtuals = 0;
  for (const auto& d : listed) virtuals += d.virtualMonitor;
  EXPECT_EQ(virtuals, 1);
  EXPECT_FALSE(listed[1].virtualMonitor) << "the other client's monitor, made first";
  EXPECT_TRUE(listed[2].virtualMonitor);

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
  DeviceEmulator dev(TrustedTablet());
  StartCasting(dev);
  if (HasFatalFailure()) return;
  pumpFor(2000);
  const int fds = HostFds(), threads = HostThreads();
  const size_t left = HostLogCount("left the desktop:"), joined = HostLogCount("joined the desktop again");
  gnome_.KillPipeWire();
  if (!ExpectLeft("PipeWire went away", left)) return;
  std::string why;
  ASSERT_TRUE(gnome_.StartPipeWire(&why)) << why;
  ExpectBack(joined);
  if (HasFatalFailure()) return;
  pumpFor(2000);
  EXPECT_LE(HostFds(), fds + 4);
  EXPECT_LE(HostThreads(), threads);
}

// The session bus killed mid-cast (mutter goes with it), with settings read through dconf as in
// a user's session: QEL (this process) and the driver host live on; once the bus and mutter are
// back the tablet's monitor is plugged again and the tablet gets the stream.
TEST_F(MutterRestartE2E, TheSessionBusKilledEndsNeitherQelNorTheDriverHost) {
  testing_support::EnvGuard settings("GSETTINGS_BACKEND", "dconf");
  DeviceEmulator dev(TrustedTablet());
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

// After PipeWire went and came back, the driver host still ends promptly when told to.
TEST_F(MutterRestartE2E, AfterAPipeWireRestartTheDriverHostEndsWhenTold) {
  DeviceEmulator dev(TrustedTablet());
  StartCasting(dev);
  if (HasFatalFailure()) return;
  const size_t left = HostLogCount("left the desktop:"), joined = HostLogCount("joined the desktop again");
  gnome_.KillPipeWire();
  if (!ExpectLeft("PipeWire went away", left)) return;
  std::string why;
  ASSERT_TRUE(gnome_.StartPipeWire(&why)) << why;
  ExpectBack(joined);
  if (HasFatalFailure()) return;
  ASSERT_EQ(::kill(host_, SIGTERM), 0);
  // A generous bound, only so that the test cannot hang.
  const auto code = testing_support::WaitExit(host_, 30'000);
  EXPECT_EQ(code, std::optional<int>(0));
  if (code) host_ = -1;
}

}  // namespace
