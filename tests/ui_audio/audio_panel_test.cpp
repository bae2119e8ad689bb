// The audio panel's rows against the controller: the gain, Windows mic and output sliders, the
// PC source row with and without the virtual speaker, a vanished selection showing Auto, the
// device's own choices, the stream format and its bit rate, and the echo mode; typed and
// clicked through the window.
#include "app/controller/dashboard_controller.h"
#include "app/ui/audio/panel/audio_panel.h"
#include "app/ui/audio/panel/audio_panel_rows.h"
#include "app/ui/kit/controls/keyed_rows.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/controls/qel_dropdown.h"
#include "app/ui/kit/controls/qel_sliders.h"
#include "app/ui/kit/buttons/qel_switch.h"
#include "app/ui/kit/buttons/segmented_toggle.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "app/ui/kit/surfaces/labels.h"
#include "app/ui/motion/feedback/qel_press.h"
#include "tests/ui_audio/audio_fixture.h"
#include "tests/support/qt_app.h"

#include <gtest/gtest.h>

namespace audio_ui_test {
namespace {

using app::ui::AudioPanel;
using app::ui::PcDeviceRow;
using app::ui::QelStepperSlider;

// The id of the one tablet these tests add; the same string names it as the holder of the audio or
// the mic.
const QString kTab = QStringLiteral("tab-1");

// Runs a real panel in a bare window over the fixture's controller. A test changes a widget or the
// controller, lets events run, then reads back the other side. Widgets are found by object name,
// so a row that is rebuilt must be looked up again before it is read.
class AudioPanelTest : public AudioUiFixture {
 protected:
  // The window owns the panel as its Qt child, so `panel` is a plain pointer that dies with the
  // window. There is no layout: the geometry is set by hand, once, from the window's size. A
  // second call replaces the window, and `panel` then points at the new one.
  void open(int height = 900) {
    window = std::make_unique<QWidget>();
    window->resize(300, height);
    panel = new AudioPanel(*controller, window.get());
    panel->setGeometry(window->rect());
    window->show();
    testing_support::spin();
  }
  // Leaves the section open whatever state it began in. The open state is remembered from one
  // panel to the next, so clicking the header unconditionally could close it. A failed ASSERT here
  // returns from this helper only; the calling test goes on.
  void openAdvanced() {
    auto* section = panel->findChild<app::ui::QelAdvancedSection*>(QStringLiteral("audio-advanced"));
    ASSERT_NE(section, nullptr);
    if (!section->isOpen()) click(section->header());
    ASSERT_TRUE(section->isOpen());
    testing_support::spin();
  }
  // Null when no slider has that name; the search goes through all descendants, not just direct
  // children.
  QelStepperSlider* slider(const QString& name) const { return panel->findChild<QelStepperSlider*>(name); }
  PcDeviceRow* deviceRow(const QString& name) const { return panel->findChild<PcDeviceRow*>(name); }
  template <typename W = QWidget>
  W* child(const QString& name) const {
    // With the default type this finds a widget of whatever class, which is enough to check that a
    // row exists or is absent.
    return panel->findChild<W*>(name);
  }
  // Picks the option with this value, as a tap on its row would.
  void pick(app::ui::QelDropdown* d, const QVariant& value) {
    // Calls the option's handler directly, without opening the menu. Plain ints and strings
    // convert to QVariant at the call, and an invalid QVariant matches the entry that carries no
    // value, which is how "Auto" is picked.
    ASSERT_NE(d, nullptr);
    const auto& items = d->options().items;
    for (int i = 0; i < items.size(); ++i) {
      if (items[i].value == value) {
        d->options().onChanged(items[i].value);
        testing_support::spin();
        // Stops at the first match: the handler may have changed the rows, so the item list is not
        // read again.
        return;
      }
    }
    FAIL() << "no option " << value.toString().toStdString();
  }
  // The labels as read, without the marks that set device names apart.
  static QStringList labels(const app::ui::QelDropdown* d) {
    QStringList out;
    // Keeps the order of the menu, so the comparisons check order as well as content.
    for (const auto& item : d->options().items) out << testing_support::withoutIsolates(item.label);
    return out;
  }

  AudioPanel* panel = nullptr;
};

// The rate is samples per second times bits times channels, in millions, with one decimal and a
// comma: 48000 × 16 × 2 = 1,536,000 gives "1,5", and 44100 × 16 × 1 = 705,600 gives "0,7".
TEST(AudioPanelTexts, BitrateAndGainTable) {
  struct Case {
    int rate, bits, channels;
    const char* text;
  };
  for (const Case& c : {Case{48000, 16, 2, "1,5"}, Case{96000, 24, 2, "4,6"}, Case{44100, 16, 1, "0,7"},
                        Case{48000, 16, 1, "0,8"}, Case{44100, 24, 2, "2,1"}})
    EXPECT_EQ(app::ui::pcmMbps(c.rate, c.bits, c.channels), QString::fromLatin1(c.text)) << c.rate << " " << c.bits;
  EXPECT_EQ(app::ui::gainDbText(6), QStringLiteral("+6 dB"));
  // Values that round to zero lose their sign on both sides, so neither "+0 dB" nor "-0 dB" is
  // shown.
  EXPECT_EQ(app::ui::gainDbText(0.4), QStringLiteral("0 dB"));
  EXPECT_EQ(app::ui::gainDbText(-0.4), QStringLiteral("0 dB"));
  EXPECT_EQ(app::ui::gainDbText(-4), QStringLiteral("-4 dB"));
}

TEST_F(AudioPanelTest, WithoutAMicSessionTheWindowsMicSliderIsDisabledAndShowsADash) {
  open();
  auto* mic = slider(QStringLiteral("audio-mic-in"));
  ASSERT_NE(mic, nullptr);
  EXPECT_FALSE(mic->options().enabled);
  // U+2014, the long dash, stands in for a percentage while no volume is known.
  EXPECT_EQ(mic->readout(), QString(QChar(0x2014)));
  EXPECT_EQ(mic->resetButton(), nullptr);
  auto* tip = mic->findChild<app::ui::QelInfoTip*>();
  ASSERT_NE(tip, nullptr);
  EXPECT_TRUE(tip->info().startsWith(QStringLiteral("Turn on the mic from a device to adjust")))
      << tip->info().toStdString();
  // A drag on it does nothing.
  drag(mic->track(), QPoint(2, mic->track()->height() / 2),
       QPoint(mic->track()->width() - 2, mic->track()->height() / 2));
  // The drag ran across nearly the whole track, so an enabled slider would have set a volume. The
  // optional must still be empty, not 0.
  EXPECT_FALSE(controller->micInVolume().has_value());
}

TEST_F(AudioPanelTest, GainAndOutputSliders) {
  open();
  auto* gain = slider(QStringLiteral("audio-mic-gain"));
  auto* out = slider(QStringLiteral("audio-out"));
  ASSERT_NE(gain, nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(gain->readout(), QStringLiteral("0 dB"));
  EXPECT_EQ(out->readout(), QStringLiteral("70%"));
  // The reset button exists only while the gain is away from 0; at 0 the slider has none.
  EXPECT_EQ(gain->resetButton(), nullptr);

  // Arrows typed into the window move the focused gain slider: 0.6 dB a press, which the
  // controller rounds to the next whole dB.
  gain->track()->setFocus();
  // Each press starts from the rounded value: 0 + 0.6 becomes 1, 1 + 0.6 becomes 2, and so on to
  // 6. Without the rounding between presses, six of them would add up to only 3.6 dB.
  for (int i = 0; i < 6; ++i) ui_test::keyInto(panel, Qt::Key_Right);
  EXPECT_EQ(controller->micGainDb(), 6.0);
  // The same widget must serve every press. A slider created anew on a controller change would
  // lose the keyboard focus, and the following arrows would go elsewhere.
  EXPECT_EQ(slider(QStringLiteral("audio-mic-gain")), gain) << "kept across the rebuilds";
  EXPECT_EQ(QApplication::focusWidget(), gain->track());
  EXPECT_EQ(gain->readout(), QStringLiteral("+6 dB"));
  // The reset returns to 0.
  ASSERT_NE(gain->resetButton(), nullptr);
  click(gain->resetButton());
  EXPECT_EQ(controller->micGainDb(), 0.0);
  EXPECT_EQ(gain->readout(), QStringLiteral("0 dB"));

  // The output slider has no reset, even away from its default.
  auto* track = out->track();
  // The last pixel column of the track maps to the full 100.
  click(track, QPoint(track->width() - 1, track->height() / 2));
  EXPECT_EQ(controller->androidVolume(), 100.0);
  EXPECT_EQ(out->readout(), QStringLiteral("100%"));
  EXPECT_EQ(out->resetButton(), nullptr);
}

TEST_F(AudioPanelTest, TheVirtualSpeakerReplacesTheSourceDropDownAndTheDriverWarning) {
  // The third value marks the Windows default, which the menus show as "(default)".
  playbackDevices({{QStringLiteral("spk-1"), QStringLiteral("Speakers"), true}});
  open();
  openAdvanced();
  EXPECT_NE(deviceRow(QStringLiteral("audio-source")), nullptr);
  EXPECT_NE(child(QStringLiteral("audio-driver-warning")), nullptr);
  // Rows inside the section are keyed with its name as a prefix, unlike the object names used by
  // the finders above.
  EXPECT_EQ(panel->row(QStringLiteral("advanced/audio-source-virtual")), nullptr);

  // The list changes while the panel is open, so the swap of rows must happen live, without
  // building a new panel.
  playbackDevices({{QStringLiteral("spk-1"), QStringLiteral("Speakers"), true},
                   {QStringLiteral("qel:speaker"), QStringLiteral("QEL Speaker"), false}});
  // Everything below depends on the controller having recognised the virtual speaker, so the test
  // stops here if it has not.
  ASSERT_TRUE(controller->qelSpeakerAvailable());
  EXPECT_EQ(deviceRow(QStringLiteral("audio-source")), nullptr);
  EXPECT_EQ(child(QStringLiteral("audio-driver-warning")), nullptr);
  auto* text = child<app::ui::QelElidedText>(QStringLiteral("audio-source-virtual"));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text(), QStringLiteral("QEL virtual speaker"));
  // The monitor row still lists the devices.
  auto* monitor = deviceRow(QStringLiteral("audio-monitor"));
  ASSERT_NE(monitor, nullptr);
  // "Auto" comes first, then the devices in the order they were listed. The virtual speaker
  // remains a choice here even though it has replaced the source menu.
  EXPECT_EQ(labels(monitor->dropdown()),
            (QStringList{QStringLiteral("Auto (Windows default)"), QStringLiteral("Speakers (default)"),
                         QStringLiteral("QEL Speaker")}));
}

TEST_F(AudioPanelTest, ASelectedDeviceThatVanishesShowsAuto) {
  playbackDevices({{QStringLiteral("spk-1"), QStringLiteral("Speakers"), true},
                   {QStringLiteral("hdmi"), QStringLiteral("HDMI Output"), false}});
  open();
  openAdvanced();
  auto* source = deviceRow(QStringLiteral("audio-source"));
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->dropdown()->label(), QStringLiteral("Auto (Windows default)"));
  pick(source->dropdown(), QStringLiteral("hdmi"));
  // The selection may settle only after further events, so the test waits for the controller
  // before reading the row.
  testing_support::runUntil([&] { return controller->selectedAudioDeviceId() == QStringLiteral("hdmi"); });
  // Looked up again, since the change of selection may have replaced the row.
  source = deviceRow(QStringLiteral("audio-source"));
  EXPECT_EQ(source->dropdown()->label(), QStringLiteral("HDMI Output"));

  // The refresh button re-lists: HDMI is gone and the selection with it.
  caster.reply("listAudioDevices",
               MethodReply::Success(deviceList({{QStringLiteral("spk-1"), QStringLiteral("Speakers"), true}})));
  click(source->refreshButton());
  // The new list lacks "hdmi", so the selected id must become empty, not merely be shown as "Auto"
  // while the old id is kept.
  testing_support::runUntil([&] { return !controller->selectedAudioDeviceId().has_value(); });
  source = deviceRow(QStringLiteral("audio-source"));
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->dropdown()->label(), QStringLiteral("Auto (Windows default)"));
  EXPECT_EQ(labels(source->dropdown()),
            (QStringList{QStringLiteral("Auto (Windows default)"), QStringLiteral("Speakers (default)")}));
  // Auto picks none.
  pick(source->dropdown(), QStringLiteral("spk-1"));
  testing_support::runUntil([&] { return controller->selectedAudioDeviceId().has_value(); });
  // An empty QVariant is the value of the "Auto" entry; picking it clears the id that was just
  // selected.
  pick(deviceRow(QStringLiteral("audio-source"))->dropdown(), QVariant());
  testing_support::runUntil([&] { return !controller->selectedAudioDeviceId().has_value(); });
}

TEST_F(AudioPanelTest, StreamFormatBitrateAndTheDevicesOwnChoices) {
  open();
  openAdvanced();
  // Finds the text afresh on each call. A missing row gives an empty string, so the comparison
  // fails instead of the test crashing.
  auto bitrate = [&] {
    auto* t = child<app::ui::QelElidedText>(QStringLiteral("audio-bitrate"));
    return t ? t->text() : QString();
  };
  // The starting format is 48000 Hz, 16 bits, stereo: 1,536,000 bits a second.
  EXPECT_EQ(bitrate(), QStringLiteral("PCM · 1,5 Mbps"));
  pick(child<app::ui::QelDropdown>(QStringLiteral("audio-rate")), 96000);
  auto* bits = child<app::ui::SegmentedToggle>(QStringLiteral("audio-bits"));
  ASSERT_NE(bits, nullptr);
  // Segment 0 is 16 bits and segment 1 is 24.
  click(bits->segment(1));
  EXPECT_EQ(controller->audioSampleRate(), 96000);
  EXPECT_EQ(controller->audioBits(), 24);
  // 96000 × 24 × 2 = 4,608,000 bits a second.
  EXPECT_EQ(bitrate(), QStringLiteral("PCM · 4,6 Mbps"));
  pick(child<app::ui::QelDropdown>(QStringLiteral("audio-rate")), 44100);
  click(bits->segment(0));
  auto* channels = child<app::ui::SegmentedToggle>(QStringLiteral("audio-channels"));
  ASSERT_NE(channels, nullptr);
  // Segment 1 is stereo, the starting choice; segment 0 is mono.
  EXPECT_EQ(channels->selected(), 1);
  click(channels->segment(0));
  EXPECT_EQ(controller->audioChannels(), 1);
  EXPECT_EQ(channels->selected(), 0);
  // 44100 × 16 × 1 = 705,600 bits a second, which rounds up to 0,7.
  EXPECT_EQ(bitrate(), QStringLiteral("PCM · 0,7 Mbps"));

  // Echo mode: "Device" is index 1.
  auto* aec = child<app::ui::SegmentedToggle>(QStringLiteral("audio-aec"));
  ASSERT_NE(aec, nullptr);
  click(aec->segment(1));
  EXPECT_EQ(controller->micAecMode(), 1);

  // The device's own microphone and output: kept by the panel, sent nowhere.
  auto* deviceMic = child<app::ui::QelDropdown>(QStringLiteral("audio-device-mic"));
  ASSERT_NE(deviceMic, nullptr);
  EXPECT_EQ(deviceMic->label(), QStringLiteral("Main mic"));
  // Counts the calls on both channels, so that the two picks below can be shown to add none to
  // either.
  const int callsBefore = int(caster.calls().size() + receiver.calls().size());
  pick(deviceMic, QStringLiteral("mic_wired"));
  EXPECT_EQ(panel->deviceMic(), QStringLiteral("mic_wired"));
  EXPECT_EQ(child<app::ui::QelDropdown>(QStringLiteral("audio-device-mic"))->label(), QStringLiteral("Wired headset"));
  pick(child<app::ui::QelDropdown>(QStringLiteral("audio-device-output")), QStringLiteral("wired"));
  EXPECT_EQ(panel->deviceOutput(), QStringLiteral("wired"));
  EXPECT_EQ(int(caster.calls().size() + receiver.calls().size()), callsBefore);
  // A new panel starts again from the defaults.
  delete panel;
  // Deleting the panel took it out of the old window's children, so replacing that window here
  // does not delete it twice.
  open();
  EXPECT_EQ(panel->deviceMic(), QStringLiteral("mic_main"));
  EXPECT_EQ(panel->deviceOutput(), QStringLiteral("speaker"));
  // The section stays open: its state is remembered under "audio".
  EXPECT_TRUE(panel->findChild<app::ui::QelAdvancedSection*>(QStringLiteral("audio-advanced"))->isOpen());
}

TEST_F(AudioPanelTest, DuringAMicSessionTheWindowsMicSliderFollowsTheVirtualMic) {
  addTablet(kTab, QStringLiteral("Tab"));
  ctx().audioSettings->startWatches();
  // The reply is in place before the session starts, so the first volume read already gets 85.
  receiver.reply("getInVolume", MethodReply::Success(EncodableValue(int32_t(85))));
  open();
  run(controller->setMicDevice(kTab));
  // Moves the test clock on so that the volume is read; the slider can only show a number once the
  // controller has one.
  advance(200);
  ASSERT_EQ(controller->micInVolume(), 85);
  auto* mic = slider(QStringLiteral("audio-mic-in"));
  ASSERT_NE(mic, nullptr);
  EXPECT_TRUE(mic->options().enabled);
  EXPECT_EQ(mic->readout(), QStringLiteral("85%"));
  EXPECT_TRUE(mic->findChild<app::ui::QelInfoTip*>()->info().startsWith(QStringLiteral("Two-way sync")));
  // A click at the track's left end sets 0 on the virtual microphone.
  click(mic->track(), QPoint(0, mic->track()->height() / 2));
  // Here 0 is a real volume, distinct from the empty optional of a missing session.
  EXPECT_EQ(controller->micInVolume(), 0);
  ASSERT_NE(receiver.last("setInVolume"), nullptr);
  // The session ends: disabled and "—" again.
  run(controller->setMicDevice(std::nullopt));
  advance(200);
  // Fetched again because the row may have been rebuilt when the session ended.
  mic = slider(QStringLiteral("audio-mic-in"));
  EXPECT_FALSE(mic->options().enabled);
  EXPECT_EQ(mic->readout(), QString(QChar(0x2014)));
}

TEST_F(AudioPanelTest, TheCapturedSourceAndTheDevicesProcessingAreShownWhileKnown) {
  addTablet(kTab, QStringLiteral("Tab"));
  open();
  openAdvanced();
  EXPECT_EQ(child(QStringLiteral("audio-capturing")), nullptr);
  EXPECT_EQ(child(QStringLiteral("audio-dsp-status")), nullptr);
  // Both streams are held by the same tablet: the capture line depends on the PC audio, the
  // processing line on the mic.
  run(controller->setAudioDevice(kTab));
  run(controller->setMicDevice(kTab));
  // The tablet itself reports what its microphone processing does; the controller turns the report
  // into the status text.
  command(kTab, QStringLiteral("MIC_DSP_STATE:comm=0,aec=off,agc=on"));
  auto* capturing = child<app::ui::AudioStatusLine>(QStringLiteral("audio-capturing"));
  ASSERT_NE(capturing, nullptr);
  EXPECT_EQ(testing_support::withoutIsolates(capturing->textView()->text()), QStringLiteral("Capturing: loopback: Speakers"));
  auto* dsp = child<app::ui::AudioStatusLine>(QStringLiteral("audio-dsp-status"));
  ASSERT_NE(dsp, nullptr);
  // Compared with the controller's own text, so this checks the prefix and the wiring; the next
  // line checks how the wording begins.
  EXPECT_EQ(dsp->textView()->text(), QStringLiteral("Device applies: ") + controller->micDspStatus());
  EXPECT_TRUE(controller->micDspStatus().startsWith(QStringLiteral("Mic only")));
  run(controller->setAudioDevice(std::nullopt));
  run(controller->setMicDevice(std::nullopt));
  testing_support::spin();
  // Both lines must be gone, not left empty, once neither stream is held.
  EXPECT_EQ(child(QStringLiteral("audio-capturing")), nullptr);
  EXPECT_EQ(child(QStringLiteral("audio-dsp-status")), nullptr);
}

TEST_F(AudioPanelTest, SettingsChangedOnTheScreensSurviveARestart) {
  open();
  openAdvanced();
  // Through the panel: gain, noise suppression, format, echo mode.
  slider(QStringLiteral("audio-mic-gain"))->options().onChanged(-7.2);
  testing_support::spin();
  click(child(QStringLiteral("audio-ns")));
  pick(child<app::ui::QelDropdown>(QStringLiteral("audio-rate")), 96000);
  click(child<app::ui::SegmentedToggle>(QStringLiteral("audio-bits"))->segment(1));
  click(child<app::ui::SegmentedToggle>(QStringLiteral("audio-channels"))->segment(0));
  click(child<app::ui::SegmentedToggle>(QStringLiteral("audio-aec"))->segment(2));
  controller->applyEqPreset(app::EqTarget::speaker, QStringLiteral("bass"));
  // Noise suppression starts on, so one click turns it off. Checked before the restart, so that a
  // later failure points at the saving or loading and not at the click.
  ASSERT_FALSE(controller->micNoiseSuppression());
  advance(600);  // the equalisers are saved 500 ms after the last change

  // A new controller over the same store.
  window.reset();
  // The order matters: the panel refers to the controller and the controller holds a plain pointer
  // to the preferences, so each goes before what it uses.
  controller.reset();
  // Opened on the same file, so the values can reach the new controller only through what was
  // written to disk.
  prefs = std::make_unique<app::Preferences>(dir.filePath("prefs.json").toStdString());
  app::ControllerDeps deps;
  deps.messenger = &messenger;
  deps.clock = &clock;
  deps.prefs = prefs.get();
  deps.interfaces = &interfaces;
  // The dependencies are plain pointers to fixture members, which must outlive this controller.
  controller = std::make_unique<app::DashboardController>(deps, app::CloseAction::ask);
  // Loading is a separate step: it has to finish before the panel is opened for the first readings
  // to be the saved ones.
  run(ctx().audioSettings->loadAudioPrefs());
  open();
  EXPECT_EQ(slider(QStringLiteral("audio-mic-gain"))->readout(), QStringLiteral("-7 dB"));
  EXPECT_FALSE(app::ui::switchOf(panel->row(QStringLiteral("audio-ns")))->value());
  EXPECT_EQ(controller->speakerEq().matchedPreset()->id, std::string("bass"));
  // The section starts closed again only after a real restart; here it is remembered.
  openAdvanced();
  EXPECT_EQ(child<app::ui::QelDropdown>(QStringLiteral("audio-rate"))->label(), QStringLiteral("96 kHz"));
  EXPECT_EQ(child<app::ui::SegmentedToggle>(QStringLiteral("audio-bits"))->selected(), 1);
  EXPECT_EQ(child<app::ui::SegmentedToggle>(QStringLiteral("audio-channels"))->selected(), 0);
  EXPECT_EQ(child<app::ui::SegmentedToggle>(QStringLiteral("audio-aec"))->selected(), 2);
  // The saved parts combine to 96000 × 24 × 1 = 2,304,000 bits a second, a result that needs all
  // three to have been restored.
  EXPECT_EQ(child<app::ui::QelElidedText>(QStringLiteral("audio-bitrate"))->text(), QStringLiteral("PCM · 2,3 Mbps"));
}

}  // namespace
}  // namespace audio_ui_test
