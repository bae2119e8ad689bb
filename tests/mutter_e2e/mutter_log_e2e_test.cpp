// QEL's log on GNOME as a user meets it, with QEL started by its launcher: a new tablet pairs by
// its code, takes the screen twice and gives it back, and QEL is closed. At the default level the
// log holds the lines QEL is to write (a missing WLAN service said once, the cast loop's own
// lines) and none of the routine ones; with QEL_TRACE_LOG=1 in the session those are back: the
// WLAN line at every cast and what priority each cast thread got.
#include "tests/mutter_e2e/mutter_launch_fixture.h"

namespace {

using namespace mutter_e2e;

constexpr const char* kCode = "135790";
const std::string kNoWlan = "[powerlock] WlanOpenHandle fail (may khong co Wi-Fi?)";

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class LogE2E : public MutterLaunchE2E {
 protected:
  // The whole visit; log_ and terminal_ hold what QEL wrote once it was closed.
  void Visit(bool trace) {
    auto session = UserSession();
    if (trace) session["QEL_TRACE_LOG"] = "1";
    std::string why;
    ASSERT_TRUE(qel_->Start(session, &why)) << why;
    const auto port = qel_->WaitForPort(90'000);
    ASSERT_TRUE(port) << qel_->AllLogs();

    emu::DeviceOptions o;
    o.name = "Log Tab";
    o.code = kCode;
    o.pair = true;
    o.known = false;
    emu::DeviceEmulator dev(o);
    Keepalive keepalive;  // ends before the tablet does
    ASSERT_TRUE(dev.connectTo(uint16_t(*port)));
    keepalive.Add(&dev);
    ASSERT_TRUE(WaitUntil([&] { return qel_->Log().find("cho nguoi dung go ma hien tren tablet") != std::string::npos; },
                          30'000))
        << qel_->AllLogs();
    ASSERT_TRUE(TypeCode(dev, kCode)) << "tries " << dev.pakeTries().size() << "; " << dev.authFail().value_or("");
    ASSERT_TRUE(WaitUntil([&] { return dev.hasSealedCommand("CHANNEL_PORTS:"); }, 30'000));

    for (int cast = 0; cast < 2; ++cast) {
      AskForScreen(dev, kPanelW, kPanelH);
      if (HasFatalFailure()) return;
      ASSERT_TRUE(WaitForTabletMonitor(kPanelW, kPanelH)) << Describe(ListMonitors());
      auto ro = e2e_test::ScreenReceiverOptions(dev, e2e_test::MediaPorts(dev));
      ASSERT_TRUE(ro);
      ro->redial = true;  // the cast starts again once the panel is known
      auto receiver = std::make_unique<emu::media::ScreenReceiver>(*ro);
      auto reports = std::make_unique<emu::media::ScreenReports>(dev, *receiver);
      keepalive.Report(reports.get());
      EXPECT_TRUE(WaitUntil([&] { return receiver->stats().lastPicture.has_value(); }, 30'000)) << qel_->Log();
      keepalive.Report(nullptr);
      dev.sendCommand("STOP_SCREEN_STREAM");
      EXPECT_TRUE(WaitForMonitorGone(30'000)) << Describe(ListMonitors());
      EXPECT_TRUE(WaitUntil([&] { return receiver->videoEnded(); }, 30'000));
      receiver->StopDialling();
    }
    keepalive.Remove(&dev);
    dev.disconnect();
    EXPECT_EQ(qel_->Quit(30'000), 0) << qel_->LauncherOutput();
    log_ = qel_->Log();
    terminal_ = qel_->LauncherOutput();
    routerLog_ = testing_support::ReadAll(env_.dir() / "run" / "bin" / "qel_cursor_router.log");
  }

  std::string log_, terminal_, routerLog_;
};

TEST_P(LogE2E, AtTheDefaultLevelTheLogHoldsNoRoutineLines) {
  Visit(false);
  if (HasFatalFailure()) return;
  EXPECT_NE(log_.find("Starting CastLoop..."), std::string::npos) << log_;
  EXPECT_NE(log_.find("CastLoop ended."), std::string::npos) << log_;
  EXPECT_EQ(Occurrences(log_, kNoWlan), 1u) << log_;
  for (const char* routine : {"[prio] ", "may nay khong co Wi-Fi", "intra-refresh is not supported", "install hook"}) {
    EXPECT_EQ(log_.find(routine), std::string::npos) << routine << "\n" << log_;
    EXPECT_EQ(terminal_.find(routine), std::string::npos) << routine << "\n" << terminal_;
  }
  // GNOME moves the pointer across its monitors itself: the router asks for no hook there.
  EXPECT_EQ(routerLog_.find("install hook"), std::string::npos) << routerLog_;
}

TEST_P(LogE2E, TheTraceSettingBringsTheRoutineLinesBack) {
  Visit(true);
  if (HasFatalFailure()) return;
  EXPECT_GE(Occurrences(log_, kNoWlan), 3u) << "at start and at each cast\n" << log_;
  EXPECT_NE(log_.find("[prio] luong cast: "), std::string::npos) << log_;
  EXPECT_NE(log_.find("[prio] luong ma hoa: "), std::string::npos) << log_;
}

INSTANTIATE_TEST_SUITE_P(Session, LogE2E, ::testing::Values(Session::Wayland), SessionName);

}  // namespace
