// The audio workspace against the controller: the column and card heights, the band read-outs,
// the preset menu with its "Custom" entry, the switch and reset, bands dragged and double-clicked
// through the window, and the level texts and meters following the levels on their own.
#include "app/controller/dashboard_controller.h"
#include "app/ui/audio/meter/live_meter.h"
#include "app/ui/audio/workspace/audio_workspace.h"
#include "app/ui/audio/workspace/channel_column.h"
#include "app/ui/audio/workspace/eq_band.h"
#include "app/ui/audio/workspace/eq_card.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/controls/qel_dropdown.h"
#include "app/ui/kit/buttons/qel_switch.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/kit/surfaces/labels.h"
#include "app/ui/motion/transitions/qel_jump_text.h"
#include "app/ui/theme/qel_colors.h"
#include "tests/ui_audio/audio_fixture.h"

#include <gtest/gtest.h>

namespace audio_ui_test {
namespace {

using app::EqTarget;
using app::ui::AudioWorkspace;
using app::ui::ChannelColumn;
using app::ui::EqBandMath;
using app::ui::EqCard;

const QString kTab = QStringLiteral("tab-1");

class AudioWorkspaceTest : public AudioUiFixture {
 protected:
  void open(QSize size = {900, 620}) {
    window = std::make_unique<QWidget>();
    window->resize(size);
    workspace = new AudioWorkspace(*controller, window.get());
    workspace->setGeometry(window->rect());
    window->show();
    testing_support::spin();
  }
  EqCard* eq(EqTarget t) const {
    return (t == EqTarget::mic ? workspace->micColumn() : workspace->speakerColumn())->eqCard();
  }
  static QStringList values(const app::ui::QelDropdown* d) {
    QStringList out;
    for (const auto& item : d->options().items) out << item.value.toString();
    return out;
  }
  void pick(app::ui::QelDropdown* d, const QString& value) {
    ASSERT_NE(d, nullptr);
    for (const auto& item : d->options().items) {
      if (item.value.toString() == value) {
        d->options().onChanged(item.value);
        testing_support::spin();
        return;
      }
    }
    FAIL() << "no option " << value.toStdString();
  }

  AudioWorkspace* workspace = nullptr;
};

TEST(AudioWorkspaceMath, ColumnHeightsAndBandTexts) {
  struct Heights {
    int column, meter, eq;
  };
  for (const Heights& h : {Heights{200, 96, 92}, Heights{500, 168, 320}, Heights{600, 168, 330}, Heights{100, 96, 0}}) {
    EXPECT_EQ(ChannelColumn::meterHeight(h.column), h.meter) << h.column;
    EXPECT_EQ(ChannelColumn::eqHeight(h.column), h.eq) << h.column;
  }
  struct Text {
    double gain;
    const char* text;
    bool muted;
  };
  for (const Text& t :
       {Text{0.0, "0", true}, Text{0.049, "0", true}, Text{-0.04, "0", true}, Text{0.5, "+0.5", false},
        Text{1.0, "+1", false}, Text{-12.0, "-12", false}, Text{-2.5, "-2.5", false}, Text{12.0, "+12", false}}) {
    bool muted = false;
    EXPECT_EQ(EqBandMath::gainText(t.gain, &muted), QString::fromLatin1(t.text)) << t.gain;
    EXPECT_EQ(muted, t.muted) << t.gain;
  }
  // The travel: +12 at 9 from the top, -12 at 9 from the bottom, clamped beyond; 0 in a short track.
  EXPECT_DOUBLE_EQ(EqBandMath::gainAt(9, 118), 12);
  EXPECT_DOUBLE_EQ(EqBandMath::gainAt(109, 118), -12);
  EXPECT_DOUBLE_EQ(EqBandMath::gainAt(59, 118), 0);
  EXPECT_DOUBLE_EQ(EqBandMath::gainAt(-40, 118), 12);
  EXPECT_DOUBLE_EQ(EqBandMath::gainAt(500, 118), -12);
  EXPECT_DOUBLE_EQ(EqBandMath::gainAt(5, 18), 0);
  // Dots light between the zero line and the thumb only.
  int lit = 0;
  for (const auto& d : EqBandMath::dots(12, 20, 118)) lit += d.lit;
  EXPECT_GT(lit, 0);
  for (const auto& d : EqBandMath::dots(0, 20, 118)) EXPECT_FALSE(d.lit);
}

TEST_F(AudioWorkspaceTest, PresetsAndTheCustomEntry) {
  open();
  EqCard* card = eq(EqTarget::speaker);
  ASSERT_NE(card->presetPill(), nullptr);
  const QStringList presets{QStringLiteral("flat"),   QStringLiteral("voice"),  QStringLiteral("lowcut"),
                            QStringLiteral("bass"),   QStringLiteral("treble"), QStringLiteral("warm"),
                            QStringLiteral("clarity")};
  EXPECT_EQ(values(card->presetPill()), presets);
  EXPECT_EQ(card->presetPill()->label(), QStringLiteral("Flat"));

  // A band dragged to the top of its track: +12 dB, no preset matches, "Custom" appears and is chosen.
  auto* track = card->bands()[3]->track();
  drag(track, QPoint(track->width() / 2, track->height() / 2), QPoint(track->width() / 2, 0));
  EXPECT_EQ(controller->speakerEq().g()[3], 12.0);
  EXPECT_EQ(card->bands()[3]->gainShown(), QStringLiteral("+12"));
  EXPECT_EQ(values(card->presetPill()), presets + QStringList{QStringLiteral("custom")});
  EXPECT_EQ(card->presetPill()->label(), QStringLiteral("Custom"));
  // Picking "Custom" does nothing.
  const auto before = controller->speakerEq();
  pick(card->presetPill(), QStringLiteral("custom"));
  EXPECT_EQ(controller->speakerEq(), before);
  // A double click sets 0 dB: flat again.
  click(track, QPoint(track->width() / 2, 20), true);
  EXPECT_EQ(controller->speakerEq().g()[3], 0.0);
  EXPECT_EQ(card->presetPill()->label(), QStringLiteral("Flat"));
  EXPECT_EQ(values(card->presetPill()), presets);

  // A preset from the menu.
  pick(card->presetPill(), QStringLiteral("voice"));
  EXPECT_EQ(controller->speakerEq().matchedPreset()->id, std::string("voice"));
  EXPECT_EQ(card->presetPill()->label(), QStringLiteral("Voice"));
  EXPECT_EQ(card->bands()[0]->gainShown(), QStringLiteral("-8"));
  // Setting every band to another preset's gains selects that preset, without "Custom".
  const auto& bass = app::EqPreset::all()[3];
  for (int i = 0; i < 10; ++i) controller->setEqBand(EqTarget::speaker, i, bass.gains[size_t(i)]);
  testing_support::spin();
  EXPECT_EQ(card->presetPill()->label(), QStringLiteral("Bass boost"));
  EXPECT_EQ(values(card->presetPill()), presets);
  // Reset: flat.
  click(card->resetButton());
  EXPECT_EQ(controller->speakerEq().matchedPreset()->id, std::string("flat"));
  // The other channel is untouched.
  EXPECT_EQ(controller->micEq().matchedPreset()->id, std::string("flat"));
}

TEST_F(AudioWorkspaceTest, TheSwitchDimsTheBandsAndChangesTheTip) {
  open();
  EqCard* card = eq(EqTarget::mic);
  EXPECT_TRUE(card->infoTip()->info().startsWith(QStringLiteral("Applied when the PC receives the mic")));
  EXPECT_EQ(card->bandColour().alphaF(), 1.0f);
  click(card->toggle());
  EXPECT_FALSE(controller->micEq().on());
  EXPECT_FALSE(card->toggle()->value());
  EXPECT_EQ(card->infoTip()->info(), QStringLiteral("EQ is off — audio passes through unchanged."));
  EXPECT_NEAR(card->bandColour().alphaF(), 0.35, 0.01);
  EXPECT_TRUE(eq(EqTarget::speaker)->infoTip()->info().startsWith(QStringLiteral("Applied to PC audio")));
  // A band change while off is still taken.
  controller->setEqBand(EqTarget::mic, 0, 5.3);
  testing_support::spin();
  EXPECT_EQ(card->bands()[0]->gainShown(), QStringLiteral("+5.5"));
}

}  // namespace
}  // namespace audio_ui_test

namespace audio_ui_test {
namespace {

std::vector<double> payload(double rmsDb, double band) {
  std::vector<double> p(size_t(app::AudioLevels::kPayloadSize), 0.0);
  p[0] = rmsDb;
  p[1] = rmsDb + 3;
  std::fill(p.begin() + 2, p.begin() + 2 + app::AudioLevels::kBands, band);
  return p;
}

TEST_F(AudioWorkspaceTest, LevelTextsAndMetersFollowThePollOnTheirOwn) {
  addTablet(kTab, QStringLiteral("Tab"));
  ctx().audioSettings->startWatches();
  open();
  ChannelColumn* mic = workspace->micColumn();
  // Inactive: "—" in plain monospace, the meter dimmed, its ticker stopped after the silence.
  EXPECT_EQ(mic->levelText()->label(), QString(QChar(0x2014)));
  EXPECT_EQ(mic->levelText()->jumpText(), nullptr);
  EXPECT_NEAR(mic->meter()->colour().alphaF(), 0.3, 0.01);
  advance(100);
  EXPECT_FALSE(mic->meter()->ticking());

  run(controller->setMicDevice(kTab));
  ASSERT_TRUE(mic->active());
  EXPECT_EQ(mic->meter()->colour().alphaF(), 1.0f);
  int rebuilds = 0;
  QObject::connect(controller.get(), &app::DashboardController::changed, [&] { ++rebuilds; });
  receiver.reply("getLevels", levelsReply(-12.34, 0.8));
  advance(40);
  EXPECT_EQ(rebuilds, 0) << "a level is no controller change";
  ASSERT_NE(mic->levelText()->jumpText(), nullptr);
  EXPECT_EQ(mic->levelText()->jumpText()->text(), QStringLiteral("-12.3"));
  EXPECT_TRUE(mic->meter()->ticking());
  EXPECT_NEAR(mic->meter()->state().target()[50], 0.8, 1e-9);
  advance(500);
  EXPECT_NEAR(mic->meter()->state().shown()[50], 0.8, 1e-3);
  // Silence below -89 dB: "—" again, plain; the meter decays and its ticker stops by itself.
  receiver.reply("getLevels", levelsReply(-95, 0.0));
  advance(40);
  EXPECT_EQ(mic->levelText()->label(), QString(QChar(0x2014)));
  EXPECT_EQ(mic->levelText()->jumpText(), nullptr);
  advance(3000);
  EXPECT_FALSE(mic->meter()->ticking());
  EXPECT_LT(mic->meter()->state().peak()[50], 0.002);
  // The speaker column, not cast, did not move.
  EXPECT_EQ(workspace->speakerColumn()->meter()->state().target()[50], 0.0);
  EXPECT_EQ(workspace->speakerColumn()->levelText()->label(), QString(QChar(0x2014)));
}

TEST_F(AudioWorkspaceTest, AnotherLevelsSourceReTargetsTheMeterWithoutResettingIt) {
  app::AudioLevelsNotifier first, second;
  first.set(app::AudioLevels::fromPayload(payload(-10, 0.9)));
  second.set(app::AudioLevels::fromPayload(payload(-30, 0.2)));
  auto feedOf = [](app::AudioLevelsNotifier* n) {
    app::ui::LevelsFeed f;
    f.source = n;
    f.read = [n] { return n->value(); };
    f.listen = [n](QObject* r, std::function<void()> fn) {
      return QObject::connect(n, &app::AudioLevelsNotifier::changed, r, std::move(fn));
    };
    return f;
  };
  window = std::make_unique<QWidget>();
  auto* meter = new app::ui::LiveMeter(feedOf(&first), Qt::white, window.get());
  meter->resize(200, 100);
  window->show();
  advance(400);
  const double shown = meter->state().shown()[10];
  EXPECT_NEAR(shown, 0.9, 1e-3);
  const int counter = meter->state().repaintCounter();
  meter->setFeed(feedOf(&second));
  EXPECT_NEAR(meter->state().target()[10], 0.2, 1e-9);
  EXPECT_EQ(meter->state().shown()[10], shown);
  EXPECT_GT(meter->state().repaintCounter(), counter);
  // The old source is no longer heard; the new one is.
  first.set(app::AudioLevels::fromPayload(payload(-10, 1.0)));
  EXPECT_NEAR(meter->state().target()[10], 0.2, 1e-9);
  second.set(app::AudioLevels::fromPayload(payload(-30, 0.4)));
  EXPECT_NEAR(meter->state().target()[10], 0.4, 1e-9);
  // The same source again only repaints.
  const int again = meter->state().repaintCounter();
  meter->setFeed(feedOf(&second));
  EXPECT_EQ(meter->state().repaintCounter(), again + 1);
}

}  // namespace
}  // namespace audio_ui_test
