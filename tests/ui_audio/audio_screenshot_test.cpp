// The host screen in the Audio mode, light and dark: idle, and live with levels, a waiting chip,
// an edited equaliser and the advanced settings open over PC devices with long, empty and
// right-to-left names. Every text stays inside its box. With QEL_SCREENSHOT_DIR set, each view
// is also written there as a PNG for a person to look at.
#include "app/controller/dashboard_controller.h"
#include "app/ui/audio/panel/audio_panel.h"
#include "app/ui/audio/panel/audio_panel_rows.h"
#include "app/ui/audio/workspace/audio_workspace.h"
#include "app/ui/audio/workspace/channel_column.h"
#include "app/ui/audio/workspace/eq_card.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/controls/qel_dropdown.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/shell/host/control_panel.h"
#include "app/ui/shell/host/host_shell.h"
#include "app/ui/theme/qel_colors.h"
#include "tests/support/screenshots.h"
#include "tests/ui_audio/audio_fixture.h"

#include <QScrollArea>
#include <QScrollBar>

#include <gtest/gtest.h>

namespace audio_ui_test {
namespace {

const QString kLong = QStringLiteral("tab-long");
const QString kRtl = QStringLiteral("tab-rtl");

class AudioScreenshot : public AudioUiFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    AudioUiFixture::SetUp();
    testing_support::useBundledFonts();
    app::QelColors::use(GetParam());
  }
  void TearDown() override {
    shell.reset();
    app::QelColors::use(false);
    AudioUiFixture::TearDown();
  }

  void shoot(const char* name) { testing_support::shoot(shell.get(), QStringLiteral("audio"), name, GetParam()); }

  // Every text of the view is drawn inside the view (or the scroll viewport it sits in) and no
  // line, nor any drop-down's label, is wider than its box.
  void expectInside(QWidget* view, QWidget* box = nullptr) {
    ASSERT_NE(view, nullptr);
    QWidget* frame = box ? box : view;
    const QRect area = frame->rect();
    testing_support::expectTextsInside(view, frame);
    for (auto* d : view->findChildren<app::ui::QelDropdown*>()) {
      if (!d->isVisibleTo(view)) continue;
      const QRect r(d->mapTo(frame, QPoint(0, 0)), d->size());
      EXPECT_GE(r.left(), area.left()) << d->label().toStdString();
      EXPECT_LE(r.right(), area.right()) << d->label().toStdString();
    }
  }
  void levels(app::AudioLevelsNotifier* n, double rmsDb, double scale) {
    std::vector<double> payload{rmsDb, rmsDb + 3};
    for (int i = 0; i < 48; ++i)
      payload.push_back(scale * (0.25 + 0.7 * std::abs(std::sin(i * 0.37))) * (1 - i / 70.0));
    payload.insert(payload.end(), 64, 0.3);
    n->set(app::AudioLevels::fromPayload(payload));
  }

  // The three mode titles are drawn whole.
  void expectTabTitlesWhole() {
    for (const auto mode : {app::ui::QelMode::display, app::ui::QelMode::camera, app::ui::QelMode::audio}) {
      auto* tab = shell->controlPanel()->tabs()->tab(mode);
      EXPECT_EQ(tab->shownTitle(), app::ui::modeTitle(mode)) << tab->width();
    }
  }

  QScrollArea* scroll() const { return shell->findChild<QScrollArea*>(QStringLiteral("panel-audio")); }

  std::unique_ptr<app::ui::HostShell> shell;
};

TEST_P(AudioScreenshot, IdleAndLiveWithLongEmptyAndRightToLeftNames) {
  shell = std::make_unique<app::ui::HostShell>(*controller);
  shell->resize(1180, 860);
  shell->show();
  shell->setMode(app::ui::QelMode::audio);
  refresh();
  auto* workspace = shell->findChild<app::ui::AudioWorkspace*>();
  auto* panel = shell->findChild<app::ui::AudioPanel*>();
  ASSERT_NE(workspace, nullptr);
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(workspace->micColumn()->levelText()->label(), QString(QChar(0x2014)));
  expectInside(workspace);
  expectInside(panel);
  shoot("idle");

  // Live: both streams held, levels arriving, the mic equaliser edited, the speaker turning on.
  addTablet(kLong, QStringLiteral("Galaxy Tab S9 Ultra of the design studio on the third floor by the window"));
  addTablet(kRtl, QStringLiteral("جهاز لوحي للمكتب في الطابق الثالث"));
  caster.reply("startCast", startReply("loopback: Speakers (High Definition Audio Device with an unusually long "
                                       "product name) 2nd output.monitor"));
  playbackDevices(
      {{QStringLiteral("spk-long"),
        QStringLiteral("Speakers (High Definition Audio Device with an unusually long product name) 2nd output"), true},
       {QStringLiteral("spk-empty"), QString(), false},
       {QStringLiteral("spk-rtl"), QStringLiteral("مكبرات الصوت الأمامية للمكتب"), false}});
  run(controller->selectAudioDevice(QStringLiteral("spk-long")));
  run(controller->selectMicDevice(QStringLiteral("spk-rtl")));
  run(controller->setMicDevice(kLong));
  run(controller->setAudioDevice(kRtl));
  command(kLong, QStringLiteral("MIC_DSP_STATE:comm=1,aec=hw,agc=disabled"));
  streams().setPending(app::StreamFunction::audio, true);
  controller->applyEqPreset(app::EqTarget::mic, QStringLiteral("voice"));
  controller->setEqBand(app::EqTarget::mic, 9, -4.5);
  controller->setEqEnabled(app::EqTarget::speaker, false);
  levels(controller->micLevels(), -12.3, 1.0);
  levels(controller->speakerLevels(), -20.0, 0.6);
  shell->setActiveDevice(kLong);
  refresh();
  advance(300);
  auto* advanced = panel->findChild<app::ui::QelAdvancedSection*>(QStringLiteral("audio-advanced"));
  ASSERT_NE(advanced, nullptr);
  if (!advanced->isOpen()) advanced->toggle();
  refresh();
  EXPECT_EQ(workspace->micColumn()->levelText()->label(), QString(QChar(0x2212)) + QStringLiteral("12.3 dB"));
  ASSERT_NE(workspace->speakerColumn()->waitChip(), nullptr);
  EXPECT_EQ(workspace->micColumn()->eqCard()->presetPill()->label(), QStringLiteral("Custom"));
  expectInside(workspace);
  expectInside(panel, scroll());
  shoot("live");

  // Scrolled to the advanced settings: the device rows with the long and right-to-left names.
  QScrollArea* scroll = this->scroll();
  ASSERT_NE(scroll, nullptr);
  scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
  refresh();
  expectInside(panel, scroll);
  shoot("advanced");

  // The source menu opened by a click through the window: the long, empty and right-to-left
  // names each stay in their row; Escape typed into the window closes it.
  auto* source = panel->findChild<app::ui::PcDeviceRow*>(QStringLiteral("audio-source"));
  ASSERT_NE(source, nullptr);
  click(source->dropdown());
  advance(400);
  ASSERT_NE(source->dropdown()->panel(), nullptr);
  auto* menu = source->dropdown()->panel();
  for (int i = 0; i < 4; ++i) {
    QWidget* row = menu->row(i);
    ASSERT_NE(row, nullptr);
    const QRect r(row->mapTo(shell.get(), QPoint(0, 0)), row->size());
    EXPECT_TRUE(shell->rect().contains(r)) << i;
  }
  shoot("source_menu");
  ui_test::keyInto(shell.get(), Qt::Key_Escape);
  advance(400);
  EXPECT_EQ(source->dropdown()->panel(), nullptr);

  // The smallest window: the cards shrink, the chip is drawn smaller, titles are cut.
  shell->resize(880, 720);
  refresh();
  expectInside(workspace);
  expectTabTitlesWhole();
  shoot("narrow");

  // In Vietnamese, built again by leaving the mode and coming back.
  app::S::english = false;
  QEvent change(QEvent::LanguageChange);
  QCoreApplication::sendEvent(qApp, &change);
  shell->resize(1180, 860);
  shell->setMode(app::ui::QelMode::display);
  refresh();
  shell->setMode(app::ui::QelMode::audio);
  refresh();
  workspace = shell->findChild<app::ui::AudioWorkspace*>();
  panel = shell->findChild<app::ui::AudioPanel*>();
  ASSERT_NE(workspace, nullptr);
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(workspace->micColumn()->title(), QStringLiteral("Vào · Mic"));
  expectInside(workspace);
  expectInside(panel, this->scroll());
  expectTabTitlesWhole();
  shoot("vi");
  shell->resize(880, 720);
  refresh();
  expectInside(workspace);
  expectTabTitlesWhole();
  shoot("vi_narrow");
}

INSTANTIATE_TEST_SUITE_P(Themes, AudioScreenshot, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "light" : "dark"; });

}  // namespace
}  // namespace audio_ui_test
