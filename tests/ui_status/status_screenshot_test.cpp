// The host screen with both developer overlays and the status bar, and the bar and the
// throughput card with figures, in both themes and languages at the two window sizes: every
// text fits its box. With QEL_SCREENSHOT_DIR set, each view is also written there as a PNG.
#include "app/common/ui_language.h"
#include "app/controller/camera/camera_stream.h"
#include "app/services/links/throughput_meter.h"
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/motion/transitions/qel_jump_text.h"
#include "app/ui/shell/host/host_shell.h"
#include "app/ui/shell/status/log_overlay.h"
#include "app/ui/shell/status/status_bar.h"
#include "app/ui/shell/status/throughput_overlay.h"
#include "app/ui/shell/status/workspace_overlays.h"
#include "app/ui/theme/qel_colors.h"
#include "tests/controller/device_links_fixture.h"
#include "tests/support/screenshots.h"

#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

namespace app::ui {
namespace {

using testing_support::spin;

// Every one-line text of the view is drawn whole and inside frame.
void expectLinesFit(QWidget* view, QWidget* frame) {
  // In the frame's own coordinates, which is why the widgets below are mapped to the frame before
  // they are compared.
  const QRect area = frame->rect();
  for (auto* l : view->findChildren<QLabel*>()) {
    if (!l->isVisibleTo(frame) || l->text().isEmpty()) continue;
    const QRect r(l->mapTo(frame, QPoint(0, 0)), l->size());
    // Text in a scroll view runs past its bottom; across it stays inside the viewport.
    QScrollArea* scroll = nullptr;
    // Climbs from the label to its nearest scroll area and gives up at the frame, so a scroll area
    // around the frame itself does not count.
    for (QWidget* w = l->parentWidget(); w && w != frame && !scroll; w = w->parentWidget())
      scroll = qobject_cast<QScrollArea*>(w);
    if (scroll) {
      const QRect port(scroll->viewport()->mapTo(frame, QPoint(0, 0)), scroll->viewport()->size());
      EXPECT_GE(r.left(), port.left()) << l->text().left(40).toStdString();
      EXPECT_LE(r.right(), port.right()) << l->text().left(40).toStdString();
      continue;
    }
    EXPECT_TRUE(area.contains(r)) << l->text().toStdString();
    // A wrapped label may hold text longer than its width. For the others one pixel of rounding is
    // allowed: text 120 wide passes in a label of 119.
    if (l->wordWrap()) continue;
    EXPECT_LE(QFontMetrics(l->font()).horizontalAdvance(l->text()), l->width() + 1) << l->text().toStdString();
  }
  // These lines are not QLabels, so the loop above misses them; they report their widest line
  // themselves.
  for (auto* lines : view->findChildren<LogLines*>()) {
    if (!lines->isVisibleTo(frame)) continue;
    EXPECT_LE(lines->widestLine(), lines->width());
  }
  for (auto* j : view->findChildren<QelJumpText*>()) {
    if (!j->isVisibleTo(frame)) continue;
    const QRect r(j->mapTo(frame, QPoint(0, 0)), j->size());
    EXPECT_TRUE(area.contains(r)) << j->text().toStdString();
    EXPECT_LE(j->sizeHint().width(), j->width()) << "cut: " << j->text().toStdString();
  }
}

// The parameter pair is theme and language: first true for light, second true for English.
class StatusScreenshot : public ::testing::TestWithParam<std::tuple<bool, bool>> {
 protected:
  void SetUp() override {
    testing_support::useBundledFonts();
    QelMotion::setClock(&fx.clock);
    QelMotion::setReduced(true);
    light = std::get<0>(GetParam());
    english = std::get<1>(GetParam());
    wasEnglish = app::S::english;
    // Set before the test builds its widgets, so that their texts are made in this language.
    app::S::english = english;
    QelColors::use(light);
  }
  void TearDown() override {
    // The widgets go first, while the motion clock they run on is still set.
    window.reset();
    spin();
    QelColors::use(false);
    app::S::english = wasEnglish;
    QelMotion::setReduced(false);
    QelMotion::setClock(nullptr);
  }
  // Carries the language only; the theme is handed to shoot() separately.
  QString prefix() const { return QStringLiteral("status_") + (english ? "en" : "vi"); }

  links_test::ControllerFixture fx;
  std::unique_ptr<QWidget> window;
  bool light = false, english = false, wasEnglish = false;
};

TEST_P(StatusScreenshot, TheHostScreenWithBothOverlays) {
  ASSERT_TRUE(fx.ctx().sessions->registerSession("A", "Tab A", "127.0.0.1"));
  ASSERT_TRUE(fx.ctx().sessions->registerSession("B", "Tab B", "127.0.0.1"));
  CameraStreamModes modes;
  // No screen is cast in this test, so the camera's size is what the bar has to show as
  // "3840×2160".
  modes.w = 3840;
  modes.h = 2160;
  fx.ctx().camStream->cameraModes = modes;
  for (int i = 0; i < 40; ++i)
    fx.ctx().addLog(QStringLiteral("[cast] khung %1 gửi xong, mã hoá 4.2 ms, hàng đợi 0").arg(i));
  // Switched on before any shell exists, and kept by the controller: both shells built below must
  // open with the two overlays already there.
  fx.c->toggleLog();
  fx.c->toggleThroughput();
  for (const QSize size : {QSize(880, 720), QSize(1200, 820)}) {
    // A new window for each size, so that the layout is made for that size and not carried over
    // from the last one.
    window = std::make_unique<QWidget>();
    window->resize(size);
    auto* shell = new HostShell(*fx.c, window.get());
    shell->resize(size);
    window->show();
    spin();
    WorkspaceOverlays* area = shell->overlays();
    ASSERT_TRUE(area->logOverlay() && area->throughputOverlay());
    expectLinesFit(area->logOverlay(), shell);
    expectLinesFit(area->throughputOverlay(), shell);
    expectLinesFit(shell->statusBar(), shell);
    EXPECT_EQ(shell->statusBar()->resolutionText(), "3840×2160");
    // Kept in a variable because shoot() gets a bare pointer into it; the first pass gives
    // "host_880x720".
    const QByteArray name = QStringLiteral("host_%1x%2").arg(size.width()).arg(size.height()).toLatin1();
    testing_support::shoot(shell, prefix(), name.constData(), light);
    window.reset();
    spin();
  }
}

TEST_P(StatusScreenshot, TheBarAndTheCardWithFigures) {
  qint64 tx = 0, rx = 0;
  // The meter reads running totals, not amounts per period, so the loop adds to tx and rx. Both
  // are captured by reference and declared before the meter, and so outlive it.
  ThroughputMeter meter([&]() -> QCoro::Task<QPair<qint64, qint64>> { co_return qMakePair(tx, rx); }, fx.clock);
  meter.start();
  for (const auto& [sent, received] : {std::pair<qint64, qint64>{0, 0}, {12'500'000, 900'000}, {19'000'000, 2'000'000}}) {
    // The counters rise before the clock moves, or the sample due at that tick would read the old
    // totals. The spin then lets the meter's coroutine finish.
    tx += sent;
    rx += received;
    fx.clock.advance(ThroughputMeter::kPeriodMs);
    spin();
  }
  ASSERT_GT(meter.total().count, 0);
  window = std::make_unique<QWidget>();
  // A bare window would show the system's background, so it is filled with the theme's base colour
  // for the picture.
  window->setAutoFillBackground(true);
  QPalette pal = window->palette();
  pal.setColor(QPalette::Window, QelColors::bgBase());
  window->setPalette(pal);
  auto* column = new QVBoxLayout(window.get());
  column->setContentsMargins(12, 12, 12, 12);
  auto* card = new ThroughputOverlay(&meter, {});
  column->addWidget(card, 0, Qt::AlignRight);
  // Built without a controller or callbacks: its figures come only from the setValues() call
  // below.
  auto* bar = new QelStatusBar({}, {});
  QelStatusValues v;
  v.devices = 3;
  v.fps = 60;
  v.latencyMs = 18;
  v.resolution = QStringLiteral("2560×1600");
  v.logOn = true;
  v.meterOn = true;
  bar->setValues(v);
  column->addWidget(bar, 0, Qt::AlignRight);
  window->resize(560, 10);
  // Takes the size from the layout's hint, so the height of 10 set above is never shown.
  window->adjustSize();
  window->show();
  spin();
  // The peak comes from the last pair: 19,000,000 and 2,000,000 bytes are 168 Mbit, and 336.0 Mbps
  // is that amount in half a second. It lies above the 300.0 ceiling, hence the warning.
  EXPECT_EQ(card->footer(), "Đỉnh tổng 336.0 / ~300.0 Mbps (USB 2.0) ⚠ sát/vượt trần");
  expectLinesFit(window.get(), window.get());
  testing_support::shoot(window.get(), prefix(), "figures", light);
}

INSTANTIATE_TEST_SUITE_P(ThemesAndLanguages, StatusScreenshot,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                           // Names such as "LightEnglish" have no separator, as GoogleTest takes
                           // only letters, digits and underscores here.
                           return std::string(std::get<0>(info.param) ? "Light" : "Dark") +
                                  (std::get<1>(info.param) ? "English" : "Vietnamese");
                         });

}  // namespace
}  // namespace app::ui
