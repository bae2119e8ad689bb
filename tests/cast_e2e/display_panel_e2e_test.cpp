// The display panel drives the running cast: the real screen caster, display manager and display
// driver, a trusted device emulator holding the screen on a 120 Hz panel, and the panel on the
// controller. The refresh rate, the custom quality, the codec, the colour preview, the tablet's
// brightness and the pen curve chosen in the panel reach the stream and the device.
#include "app/controller/display/display_list.h"
#include "app/controller/display/virtual_display.h"
#include "app/ui/display/panel/display_panel.h"
#include "app/ui/display/panel/panel_rows.h"
#include "app/ui/display/panel/pen_curve_chart.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/controls/qel_dropdown.h"
#include "app/ui/kit/controls/qel_sliders.h"
#include "app/ui/kit/buttons/qel_switch.h"
#include "app/ui/motion/core/qel_motion.h"
#include "engine/engine.h"
#include "host/cast/screen_caster_plugin.h"
#include "host/display/display_manager_plugin.h"
#include "host/process_log.h"
#include "platform/display/topology.h"
#include "tests/controller/device_links_fixture.h"
#include "tests/emulator/device_emulator.h"
#include "tests/emulator/media/screen_receiver.h"
#include "tests/emulator/media/screen_reports.h"
#include "tests/cast_e2e/qel_e2e_fixture.h"

#include <QElapsedTimer>
#include <QTest>

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>

namespace {

using app::ui::DisplayPanel;
using app::ui::DisplayTab;
using emu::DeviceEmulator;
using emu::DeviceOptions;

using e2e_test::qs;

double meanLuma(const emu::media::Picture& p) {
  if (p.rgb.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i + 2 < p.rgb.size(); i += 3) sum += 0.299 * p.rgb[i] + 0.587 * p.rgb[i + 1] + 0.114 * p.rgb[i + 2];
  return sum / double(p.rgb.size() / 3);
}

class DisplayPanelE2E : public e2e_test::QelE2E {
 protected:
  void SetUp() override {
    QelE2E::SetUp();
    if (HasFatalFailure()) return;
    startQel("qel_panel.log", {{"DisplayManagerPlugin", &host::DisplayManagerPlugin::Register},
                               {"ScreenCasterPlugin", &host::ScreenCasterPlugin::Register}});
    if (HasFatalFailure()) return;
    app::QelMotion::setReduced(true);
    DisplayPanel::setRememberedTab(DisplayTab::display);
  }

  void TearDown() override {
    receiver_.reset();
    window_.reset();
    testing_support::settle();
    app::QelMotion::setReduced(false);
    stopQel();
    QelE2E::TearDown();
  }

  void takeScreen(DeviceEmulator& dev) { QelE2E::takeScreen(dev, 1280, 800, 120, "SCREEN_CAPS:h265=1,av1=0,bit10=0"); }

  void startReceiver(DeviceEmulator& dev, const std::string& codec) {
    receiver_.reset();
    const auto [screen, cursor] = e2e_test::MediaPorts(dev);
    ASSERT_NE(screen, 0);
    auto ro = e2e_test::ScreenReceiverOptions(dev, {screen, cursor});
    ASSERT_TRUE(ro);
    ro->codec = codec;
    receiver_ = std::make_unique<emu::media::ScreenReceiver>(*ro);
  }

  // How many cast loops have started, from the process log.
  int castStarts() const {
    std::ifstream log(dir_ / "qel_panel.log");
    int n = 0;
    for (std::string line; std::getline(log, line);) n += line.find("CastLoop ready.") != std::string::npos ? 1 : 0;
    return n;
  }
  // A change that restarts the cast: the device lets go of the stream first (so the restarted
  // server can listen on the same port again), then connects to the new one.
  void restartAround(DeviceEmulator& dev, const std::string& codec, const std::function<void()>& change) {
    const int starts = castStarts();
    receiver_.reset();
    pumpFor(300);
    change();
    ASSERT_TRUE(pump([&] { return castStarts() > starts; })) << "the cast did not restart";
    // One change may restart it twice (a preset, then its percent): wait until it holds.
    for (int seen = castStarts();;) {
      pumpFor(800);
      if (castStarts() == seen) break;
      seen = castStarts();
    }
    startReceiver(dev, codec);
    ASSERT_TRUE(pump([&] { return receiver_->stats().pictures > 3; })) << "no pictures after the restart";
  }

  void openPanel() {
    window_ = std::make_unique<QWidget>();
    window_->resize(300, 900);
    panel_ = new DisplayPanel(*fixture_->c, window_.get());
    panel_->setGeometry(window_->rect());
    window_->show();
    testing_support::spin();
  }
  void closePanel() {
    window_.reset();
    panel_ = nullptr;
    testing_support::settle();
  }
  template <typename W = QWidget>
  W* child(const QString& name) const {
    return panel_->findChild<W*>(name);
  }
  void pick(const QString& name, const QVariant& value) {
    auto* d = child<app::ui::QelDropdownPill>(name);
    ASSERT_NE(d, nullptr) << name.toStdString();
    d->options().onChanged(value);
    testing_support::spin();
  }
  void drag(const QString& name, double value) {
    auto* s = child<app::ui::QelStepperSlider>(name);
    ASSERT_NE(s, nullptr) << name.toStdString();
    s->options().onChanged(value);
    testing_support::spin();
  }
  void apply() {
    QTest::mouseClick(panel_->applyButton(), Qt::LeftButton);
    testing_support::spin();
  }
  // New pictures (distinct painted frame numbers) and unit bytes read per second over a stretch
  // of real time.
  std::pair<double, double> rates(int ms) {
    const auto before = receiver_->stats();
    QElapsedTimer t;
    t.start();
    pumpFor(ms);
    const auto after = receiver_->stats();
    const double s = t.elapsed() / 1000.0;
    return {double(after.counters.size() - before.counters.size()) / s,
            double(after.unitBytes - before.unitBytes) / s};
  }
  int sentCount(const DeviceEmulator& dev, const std::string& prefix) const {
    int n = 0;
    for (const auto& c : dev.sealedCommands()) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  std::unique_ptr<emu::media::ScreenReceiver> receiver_;
  std::unique_ptr<QWidget> window_;
  DisplayPanel* panel_ = nullptr;
};

TEST_F(DisplayPanelE2E, ThePanelDrivesTheRunningCast) {
  DeviceOptions o;
  o.name = "Emu Tab";
  o.known = true;
  o.pair = false;
  DeviceEmulator dev(o);
  // H.264 until the panel picks H.265 (the device can decode both).
  QCoro::waitFor(fixture_->c->setScreenCodecPref(QStringLiteral("h264")));
  takeScreen(dev);
  if (HasFatalFailure()) return;
  app::DashboardController& c = *fixture_->c;
  ASSERT_TRUE(pump([&] {
    const auto v = c.virtualDisplay();
    return v && !c.modesFor(v->gdiName).isEmpty();
  })) << "the virtual display and its modes are listed";
  openPanel();
  ASSERT_TRUE(c.selectedDisplay() && c.selectedDisplay()->isVirtual);
  startReceiver(dev, "h264");
  ASSERT_TRUE(pump([&] { return receiver_->stats().pictures > 5; }));
  // The tablet tells what it shows, as a tablet does: the start is answered.
  {
    emu::media::ScreenReports reports(dev, *receiver_);
    reports.report();
    ASSERT_TRUE(pump([&] { return !c.pendingOf(app::StreamFunction::screen); }));
  }

  // 60 Hz on the 120 Hz tablet: the stream keeps to 60 frames a second.
  const auto [fps120, bytes120] = rates(1500);
  std::cerr << "at " << c.selectedDisplay()->refreshHz << " Hz: " << fps120 << " frames/s\n";
  pick(QStringLiteral("refresh-rate"), 60);
  apply();
  ASSERT_TRUE(pump([&] { return c.selectedDisplay() && c.selectedDisplay()->refreshHz == 60; }));
  ASSERT_TRUE(pump([&] { return receiver_->stats().pictures > 0; }));
  pumpFor(1000);
  const auto [fps60, bytes60] = rates(3000);
  std::cerr << "at 60 Hz: " << fps60 << " frames/s\n";
  // Counted as they arrive: the window's ends fall between frames, and a busy machine hands them
  // over in bursts. The bound lies halfway to the panel's 120.
  EXPECT_LT(fps60, 90);
  EXPECT_GT(fps60, 1) << "pictures keep coming";

  // A colour preview raises the decoded luma; leaving the panel reverts it. Any picture counts:
  // a brightened one's frame number may not read back.
  panel_->setTab(DisplayTab::color);
  const size_t mark = receiver_->stats().counters.size();
  ASSERT_TRUE(pump([&] { return receiver_->stats().counters.size() > mark + 12; }));
  const double base = meanLuma(*receiver_->stats().lastPicture);
  drag(QStringLiteral("color-brightness"), 90);
  EXPECT_TRUE(pump([&] { return meanLuma(*receiver_->stats().lastPicture) > base + 15; }, 30'000))
      << "luma " << base << " → " << meanLuma(*receiver_->stats().lastPicture);
  closePanel();
  EXPECT_TRUE(pump([&] { return meanLuma(*receiver_->stats().lastPicture) < base + 5; }, 30'000))
      << "luma " << base << " → " << meanLuma(*receiver_->stats().lastPicture) << " after "
      << receiver_->stats().counters.size() << " counted pictures";
  EXPECT_EQ(c.imageGrade(), app::ImageGrade{}) << "the preview was never stored";

  DisplayPanel::setRememberedTab(DisplayTab::stream);
  openPanel();
  // Custom quality on the busy scene: 200 % at least doubles the bytes of 10 %.
  platform::display::SetDesktopBusy(true);
  panel_->setTab(DisplayTab::stream);
  restartAround(dev, "h264", [&] {
    pick(QStringLiteral("quality"), QStringLiteral("custom"));
    ASSERT_TRUE(pump([&] { return child(QStringLiteral("quality-level")) != nullptr; }));
    drag(QStringLiteral("quality-level"), 10);
    apply();
  });
  if (HasFatalFailure()) return;
  ASSERT_EQ(c.streamQualityPct(), 10);
  pumpFor(700);
  const double low = rates(2500).second;
  restartAround(dev, "h264", [&] {
    drag(QStringLiteral("quality-level"), 200);
    apply();
  });
  if (HasFatalFailure()) return;
  ASSERT_EQ(c.streamQualityPct(), 200);
  pumpFor(700);
  const double high = rates(2500).second;
  std::cerr << "bytes/s at 10 %: " << low << ", at 200 %: " << high << "\n";
  EXPECT_GE(high, 2 * low);
  platform::display::SetDesktopBusy(false);

  // H.265: the screen session restarts into HEVC.
  DisplayPanel::setRememberedTab(DisplayTab::stream);
  openPanel();
  restartAround(dev, "h265", [&] { pick(QStringLiteral("codec"), QStringLiteral("h265")); });
  if (HasFatalFailure()) return;
  EXPECT_TRUE(dev.hasSealedCommand("START_SCREEN_STREAM:h265"));
  EXPECT_EQ(c.screenCodec(), QStringLiteral("h265"));
  const auto hevc = receiver_->stats();
  ASSERT_TRUE(hevc.firstUnitKeyWithParameterSets);
  EXPECT_TRUE(*hevc.firstUnitKeyWithParameterSets);
  EXPECT_EQ(hevc.decodeErrors, 0);

  // Brightness: manual, then a drag of 200 ms sends at most one value per 80 ms.
  panel_->setTab(DisplayTab::display);
  auto* autoBrightness = child<app::ui::QelSwitch>(QStringLiteral("tablet-auto-brightness"));
  ASSERT_NE(autoBrightness, nullptr);
  QTest::mouseClick(autoBrightness, Qt::LeftButton);
  ASSERT_TRUE(pump([&] { return sentCount(dev, "TABLET_BRIGHTNESS:") >= 1; }));
  testing_support::spin(20);
  const int before = sentCount(dev, "TABLET_BRIGHTNESS:");
  for (int i = 1; i <= 20; ++i) {
    drag(QStringLiteral("tablet-brightness"), 10 + 4 * i);
    fixture_->clock.advance(10);
    testing_support::spin(2);
  }
  ASSERT_TRUE(pump([&] { return dev.hasSealedCommand("TABLET_BRIGHTNESS:90"); }, 5000));
  testing_support::spin(20);
  const int sends = sentCount(dev, "TABLET_BRIGHTNESS:") - before;
  EXPECT_GE(sends, 2);
  EXPECT_LE(sends, 4) << "200 ms of dragging: the first value, one per 80 ms and the last";

  // Late: the device is told and the chart reads 25 %.
  pick(QStringLiteral("pen-pressure"), QStringLiteral("late"));
  ASSERT_TRUE(pump([&] { return dev.hasSealedCommand("PEN_CURVE:late"); }));
  auto* chart = child<app::ui::PenCurveChart>(QStringLiteral("pen-curve-chart"));
  ASSERT_NE(chart, nullptr);
  EXPECT_EQ(chart->painter().markerText(), QStringLiteral("tay 50% → ra 25%"));
}

}  // namespace
