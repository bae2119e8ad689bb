// The status bar and the developer overlays on a running cast: the real screen caster, display
// manager and display driver, a trusted device emulator that takes the screen, decodes it and
// reports its figures, and the host screen on the controller.
#include "app/common/ui_language.h"
#include "app/services/links/throughput_meter.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/shell/host/host_shell.h"
#include "app/ui/shell/status/log_overlay.h"
#include "app/ui/shell/status/status_bar.h"
#include "app/ui/shell/status/throughput_overlay.h"
#include "app/ui/shell/status/workspace_overlays.h"
#include "host/cast/screen_caster_plugin.h"
#include "host/display/display_manager_plugin.h"
#include "tests/cast_e2e/qel_e2e_fixture.h"
#include "tests/emulator/device_emulator.h"
#include "tests/emulator/media/screen_receiver.h"
#include "tests/support/screenshots.h"

#include <QElapsedTimer>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using app::ui::HostShell;
using app::ui::LogOverlay;
using app::ui::QelStatusBar;
using app::ui::ThroughputOverlay;
using emu::DeviceEmulator;
using e2e_test::qs;

// Puts both ends of the cast in one test: the host with its controller and shell, and an emulated
// device. What the bar shows can thus be compared with the controller's values and with what the
// device sent.
class StatusE2E : public e2e_test::QelE2E {
 protected:
  void SetUp() override {
    QelE2E::SetUp();
    // A failed ASSERT leaves only the function it is in, so the caller has to look for it; without
    // this the set-up would go on with a fixture_ that may not exist.
    if (HasFatalFailure()) return;
    startQel("qel_status.log", {{"DisplayManagerPlugin", &host::DisplayManagerPlugin::Register},
                                {"ScreenCasterPlugin", &host::ScreenCasterPlugin::Register}});
    if (HasFatalFailure()) return;
    app::QelMotion::setClock(&fixture_->clock);
    app::QelMotion::setReduced(true);
    wasEnglish_ = app::S::english;
    app::S::english = true;
  }
  void TearDown() override {
    // The order matters: the receiver and the shell go first, while the controller the shell
    // refers to still runs. The motion clock is detached before stopQel() because it belongs to
    // fixture_.
    receiver_.reset();
    window_.reset();
    testing_support::settle();
    app::S::english = wasEnglish_;
    app::QelMotion::setReduced(false);
    app::QelMotion::setClock(nullptr);
    stopQel();
    QelE2E::TearDown();
  }

  void openShell() {
    testing_support::useBundledFonts();
    window_ = std::make_unique<QWidget>();
    window_->resize(1200, 820);
    // The window owns the shell, so shell_ dangles once window_ is reset.
    shell_ = new HostShell(*fixture_->c, window_.get());
    shell_->resize(window_->size());
    window_->show();
    testing_support::spin();
  }
  void startReceiver(DeviceEmulator& dev) {
    const auto [screen, cursor] = e2e_test::MediaPorts(dev);
    // Without a screen port the receiver has nothing to read from, so port 0 ends the step here.
    ASSERT_NE(screen, 0);
    auto ro = e2e_test::ScreenReceiverOptions(dev, {screen, cursor});
    ASSERT_TRUE(ro);
    receiver_ = std::make_unique<emu::media::ScreenReceiver>(*ro);
  }
  // The device's figures line, from what its receiver has read and decoded.
  void reportStats(DeviceEmulator& dev, int pingMs) {
    const auto s = receiver_->stats();
    // With 120 frames read, 118 pictures decoded and a ping of 9 this sends
    // "SCREEN_STATS:recv=120,rend=118,decUs=3000,ping=9". Only the decode time is fixed.
    dev.sendCommand("SCREEN_STATS:recv=" + std::to_string(s.frames) + ",rend=" + std::to_string(s.pictures) +
                    ",decUs=3000,ping=" + std::to_string(pingMs));
  }
  static void click(QWidget* w) {
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
  }

  std::unique_ptr<emu::media::ScreenReceiver> receiver_;
  std::unique_ptr<QWidget> window_;
  HostShell* shell_ = nullptr;
  bool wasEnglish_ = false;
};

TEST_F(StatusE2E, TheBarShowsTheCastsFiguresAndTheOverlaysFollowIt) {
  openShell();
  QelStatusBar* bar = shell_->statusBar();
  EXPECT_EQ(bar->deviceLabel(), "Not connected");
  EXPECT_EQ(bar->fpsText(), "—");

  DeviceEmulator dev(e2e_test::TrustedTablet());
  takeScreen(dev, 1280, 800, 60);
  if (HasFatalFailure()) return;
  startReceiver(dev);
  if (HasFatalFailure()) return;
  // Decoded pictures prove that the cast runs end to end before the bar is checked against it.
  ASSERT_TRUE(pump([&] { return receiver_->stats().pictures > 3; })) << "no pictures";
  EXPECT_EQ(bar->deviceLabel(), "1 device");
  ASSERT_TRUE(pump([&] { return fixture_->c->screenStreamResolution().has_value(); }));
  EXPECT_EQ(bar->resolutionText(), *fixture_->c->screenStreamResolution());
  const auto monitor = testing_support::VirtualMonitorOnDesktop();
  ASSERT_TRUE(monitor);
  const auto area = monitor->Bounds();
  // A second check against the monitor on the desktop, not just the controller's own word: edges
  // 1920 and 3200 across, 0 and 800 down, give "1280×800".
  EXPECT_EQ(bar->resolutionText(), QStringLiteral("%1×%2").arg(area.right - area.left).arg(area.bottom - area.top));
  EXPECT_EQ(bar->fpsText(), "—") << "no figures from the device yet";
  EXPECT_EQ(bar->latencyText(), "—");

  // Reports a second or so apart give the frame rate; the latency is the device's ping.
  QElapsedTimer sinceReport;
  // Sends the reports from inside the polled condition, because pump() holds the loop meanwhile.
  // The invalidated timer makes the first report go out at once; later ones wait at least 700 ms.
  const auto reporting = [&](int pingMs, const std::function<bool()>& until) {
    sinceReport.invalidate();
    return pump([&] {
      if (!sinceReport.isValid() || sinceReport.elapsed() >= 700) {
        reportStats(dev, pingMs);
        sinceReport.start();
      }
      return until();
    });
  };
  ASSERT_TRUE(reporting(9, [&] {
    // The rate depends on the machine, so no fixed number is expected: the bar has to agree with
    // the controller's value of the same moment.
    const auto fps = fixture_->c->screenFps();
    return fps && bar->fpsText() == QString::number(*fps) && bar->latencyText() == "9 ms";
  })) << bar->fpsText().toStdString() << " " << bar->latencyText().toStdString();
  EXPECT_GT(*fixture_->c->screenFps(), 0);
  // Another ping shows that the bar follows new reports and does not keep the first figure.
  ASSERT_TRUE(reporting(14, [&] { return bar->latencyText() == "14 ms"; })) << bar->latencyText().toStdString();

  // The log opens and takes the controller's new lines as they come.
  click(bar->logSwitch());
  ASSERT_TRUE(fixture_->c->showLog());
  LogOverlay* log = shell_->overlays()->logOverlay();
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->lines(), fixture_->c->logs());
  const int before = int(fixture_->c->logs().size());
  // Any message that makes the controller log a line would do; the wait is for the line count to
  // grow.
  dev.sendCommand("CAMERA_UNAVAILABLE:permission");
  ASSERT_TRUE(pump([&] { return int(fixture_->c->logs().size()) > before; }));
  testing_support::spin();
  // The same overlay object is still there, so the new lines came into the open card and no second
  // card replaced it.
  EXPECT_EQ(shell_->overlays()->logOverlay(), log);
  EXPECT_EQ(log->lines(), fixture_->c->logs());

  // The throughput table opens with the meter and follows its samples of the running cast.
  click(bar->meterSwitch());
  ASSERT_TRUE(fixture_->c->showThroughput());
  ThroughputOverlay* card = shell_->overlays()->throughputOverlay();
  ASSERT_NE(card, nullptr);
  app::ThroughputMeter* meter = fixture_->c->throughputMeter();
  ASSERT_NE(meter, nullptr);
  EXPECT_TRUE(card->liveDotOn());
  int samples = 0;
  // The card is the context object, so the connection ends when the card is deleted.
  QObject::connect(meter, &app::ThroughputMeter::changed, card, [&] { ++samples; });
  // Key frames on request keep the link busy enough for samples to count.
  QElapsedTimer sinceKey;
  sinceKey.start();
  // Like reporting(), but asks for a key frame at most every 10 ms until the condition holds.
  const auto busy = [&](const std::function<bool()>& until) {
    return pump([&] {
      if (sinceKey.elapsed() >= 10) {
        dev.sendCommand("REQUEST_IDR");
        sinceKey.restart();
      }
      return until();
    });
  };
  ASSERT_TRUE(busy([&] { return meter->total().count >= 2; }))
      << "no traffic measured: samples " << samples << " tx " << meter->tx().current;
  // Row 0 is the sent traffic and row 2 the total; column 0 holds the current value, column 2 the
  // mean and column 3 the maximum.
  EXPECT_EQ(card->text(0, 0), ThroughputOverlay::cell(meter->tx().current));
  EXPECT_EQ(card->text(0, 3), ThroughputOverlay::cell(meter->tx().max));
  EXPECT_EQ(card->text(2, 2), ThroughputOverlay::cell(meter->total().mean()));
  EXPECT_NE(card->text(2, 3), "—");
  EXPECT_GT(meter->tx().max, 0);
  EXPECT_TRUE(card->footer().startsWith("Đỉnh tổng " + ThroughputOverlay::cell(meter->total().max)));
  EXPECT_GE(samples, 2);

  testing_support::shoot(window_.get(), QStringLiteral("status_e2e"), "casting", false);

  // Reset starts over; the next samples fill the table again.
  click(card->resetButton());
  // This click() does not spin the event loop, so the emptied table is read straight after the
  // reset and before new samples are waited for.
  EXPECT_EQ(card->text(2, 1), "—");
  EXPECT_EQ(card->footer(), "Start a stream at the highest setting to measure…");
  ASSERT_TRUE(busy([&] { return meter->total().count >= 1; }));
  EXPECT_EQ(card->text(2, 3), ThroughputOverlay::cell(meter->total().max));

  // Both cards close from the bar; the meter stops.
  click(bar->meterSwitch());
  click(bar->logSwitch());
  // The closed overlays leave during this spin; after it the accessors have to give null.
  testing_support::spin();
  EXPECT_FALSE(meter->running());
  EXPECT_EQ(shell_->overlays()->throughputOverlay(), nullptr);
  EXPECT_EQ(shell_->overlays()->logOverlay(), nullptr);

  // The device gives the screen back: its figures leave the bar.
  receiver_.reset();
  dev.sendCommand("STOP_SCREEN_STREAM");
  ASSERT_TRUE(pump([&] { return bar->fpsText() == "—" && bar->resolutionText() == "—"; }));
  EXPECT_EQ(bar->latencyText(), "—");
  // Only the stream has ended; the device is still connected and still counted.
  EXPECT_EQ(bar->deviceLabel(), "1 device");
}

}  // namespace
