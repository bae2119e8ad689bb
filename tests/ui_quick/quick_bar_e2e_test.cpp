// The quick-action bar inside the host screen, over the controller with emulated devices on
// loopback and scripted media plugins: each button starts and stops its stream on the device, the
// popover gives it to another device, a device picked on the host screen takes the mode's running
// streams, and a change the controller refuses shows its reason.
#include "app/ui/shell/quick/quick_action_bar.h"

#include "app/common/async.h"
#include "app/ui/shell/quick/tray_menu_model.h"

#include "app/common/ui_language.h"
#include "app/services/audio/audio_caster_client.h"
#include "app/services/audio/mic_receiver_client.h"
#include "app/services/media/camera_receiver_client.h"
#include "app/services/screen/stream_engine.h"
#include "app/ui/kit/popover.h"
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/shell/host/control_panel.h"
#include "app/ui/shell/host/host_shell.h"
#include "tests/e2e/controller_e2e_fixture.h"
#include "tests/support/peers/scripted_plugin.h"

#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace e2e;
using app::ui::HostShell;
using app::ui::QaSplitButton;
using app::ui::QuickActionBar;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodReply;
using testing_support::settle;

using routes_test::statusReply;
using routes_test::textMap;

// What the device is told when a function starts and stops, and what it answers once the stream
// runs (the controller's busy mark ends on it).
struct FunctionWords {
  StreamFunction f;
  std::string start;  // a prefix
  std::string stop;
  std::string running;
};
// Both start and stop are matched as prefixes, so a command that carries parameters after the word
// still counts, while running is sent whole by the emulated device. Each function has one row,
// which words() finds by f, and the first test walks the rows in this order.
const std::vector<FunctionWords> kWords = {
    {StreamFunction::screen, "START_SCREEN_STREAM", "STOP_SCREEN_STREAM", "SCREEN_STATS:recv=10,rend=9,decUs=4000,ping=12"},
    {StreamFunction::camera, "START_CAMERA_STREAM:", "STOP_CAMERA_STREAM", "CAMERA_CAPS:{}"},
    {StreamFunction::mic, "START_MIC_STREAM", "STOP_MIC_STREAM", "MIC_DSP_STATE:comm=0,aec=off"},
    {StreamFunction::audio, "START_AUDIO_STREAM", "STOP_AUDIO_STREAM", "AUDIO_VOLUME:pct=40"},
};

// Puts a real host shell over the controller of the base fixture, with the four media plugins
// scripted to succeed. A test that needs a refusal scripts the same method again with another
// reply. The helpers split the work: the click helpers act on the bar, holder() reads the
// controller, sawSince() reads what reached the device, and running() ties all three together.
class QuickBarE2E : public ControllerE2E {
 protected:
  void SetUp() override {
    // The plugins attach to the messenger and get their replies before the base SetUp runs, so
    // whatever that setup asks on these channels already finds an answer.
    caster = std::make_unique<routes_test::ScriptedPlugin>(&messenger, app::StreamEngine::kChannel);
    caster->reply("startCast", MethodReply::Success(textMap({{"casting", EncodableValue(true)}})));
    // H.264 is the one codec offered, and without 10-bit, so a screen start that looks at these
    // capabilities has a single choice.
    caster->reply("getEncoderCaps", MethodReply::Success(textMap({{"backend", EncodableValue(std::string("nvenc"))},
                                                              {"h264", EncodableValue(true)},
                                                              {"h265", EncodableValue(false)},
                                                              {"av1", EncodableValue(false)},
                                                              {"bit10", EncodableValue(false)}})));
    camera = std::make_unique<routes_test::ScriptedPlugin>(&messenger, app::CameraReceiverClient::kChannel);
    // A texture id marks the receiver as started: the refusal test sends the same key with an
    // empty value and expects the notice that the camera receiver did not start.
    camera->reply("startReceiver", MethodReply::Success(textMap({{"textureId", EncodableValue(int64_t(7))}})));
    speaker = std::make_unique<routes_test::ScriptedPlugin>(&messenger, app::AudioCasterClient::kChannel);
    speaker->reply("startCast", statusReply(true, "QEL Speaker"));
    mic = std::make_unique<routes_test::ScriptedPlugin>(&messenger, app::MicReceiverClient::kChannel);
    mic->reply("startReceiver", statusReply(true, "QEL Mic"));
    ControllerE2E::SetUp();
    // Reduced motion and the clock are global to the process. The clock is the fixture's, so UI
    // timing does not follow real time, and TearDown has to put both back.
    app::QelMotion::setReduced(true);
    app::QelMotion::setClock(&clock);
    window = std::make_unique<QWidget>();
    window->resize(1200, 820);
    // The window is the shell's parent and owns it, so shell and bar are plain pointers that end
    // with window.reset().
    shell = new HostShell(*c, window.get());
    shell->resize(window->size());
    window->show();
    settle();
    bar = shell->controlPanel()->quickActionBar();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use bar
    // without a null check.
    ASSERT_TRUE(bar);
  }
  void TearDown() override {
    // The shell works on *c, so it has to go before the base TearDown takes the controller down.
    // The clock pointer is cleared while the clock still exists, or later animations would read a
    // dead object.
    window.reset();
    settle();
    app::QelMotion::setClock(nullptr);
    app::QelMotion::setReduced(false);
    ControllerE2E::TearDown();
  }

  // from is the number of sealed commands counted before the action, which keeps a start or stop
  // of an earlier step from satisfying the check. rfind(prefix, 0) can match only at position 0,
  // so it is a starts-with test: "STOP_MIC_STREAM" matches with anything after it, but not in the
  // middle of another command.
  static bool sawSince(const DeviceEmulator& dev, size_t from, const std::string& prefix) {
    for (const auto& s : sealedSince(dev, from))
      if (s.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // Asks the controller and not the bar, so a test can compare the two. It is empty when no device
  // holds the function, and an empty result equals no device id.
  std::optional<QString> holder(StreamFunction f) const { return app::ui::TrayMenuModel::holderOf(*c, f); }
  // What the click does depends on the state: with one device it starts the stream or stops the
  // running one, and with two devices and no holder it opens the popover.
  void clickMain(StreamFunction f) {
    QTest::mouseClick(bar->button(f)->mainPart(), Qt::LeftButton);
    settle();
  }
  // The chevron opens the popover even while a device holds the function, which is how the tests
  // move a running stream or stop it through its holder's tile.
  void clickChevron(StreamFunction f) {
    QTest::mouseClick(bar->button(f)->chevronPart(), Qt::LeftButton);
    settle();
  }
  // Chooses the device's tile in the function's open popover.
  void choose(StreamFunction f, const DeviceEmulator& dev) {
    // The popover must already be open, through clickMain or clickChevron. The tile is found by
    // the device id in its object name, so neither the label nor the order of the tiles matters.
    auto* menu = bar->menu(f);
    ASSERT_TRUE(menu);
    app::ui::QelMenuTile* tile = nullptr;
    for (auto* t : menu->tiles())
      if (t->objectName() == QStringLiteral("qa-device-") + qs(dev.id())) tile = t;
    ASSERT_TRUE(tile);
    QTest::mouseClick(tile, Qt::LeftButton);
    settle();
    EXPECT_FALSE(bar->button(f)->popover()->isOpen());
  }
  // The function runs on the device: it was told to start and has answered.
  void running(const FunctionWords& w, DeviceEmulator& dev, size_t mark) {
    // The order follows a real start. For the screen: the controller names the device as holder
    // and START_SCREEN_STREAM arrives, then the device answers with SCREEN_STATS, and only that
    // answer ends the pending mark. Reading the button earlier would still find it busy.
    ASSERT_TRUE(runUntil([&] { return holder(w.f) == qs(dev.id()) && sawSince(dev, mark, w.start); }));
    dev.sendCommand(w.running);
    ASSERT_TRUE(sync(dev));
    ASSERT_TRUE(runUntil([&] { return !c->pendingOf(w.f); }));
    settle();
    EXPECT_TRUE(bar->button(w.f)->state().on);
    EXPECT_FALSE(bar->button(w.f)->state().busy);
  }
  const FunctionWords& words(StreamFunction f) const {
    for (const auto& w : kWords)
      if (w.f == f) return w;
    // Not reached for the four functions in the table; it gives the function a value to return on
    // every path. The reference stays valid because kWords lives as long as the program.
    return kWords.front();
  }

  // As members of the derived class these are destroyed after TearDown but before the base's
  // messenger, which they were given a pointer to.
  std::unique_ptr<routes_test::ScriptedPlugin> caster, camera, speaker, mic;
  std::unique_ptr<QWidget> window;
  HostShell* shell = nullptr;
  QuickActionBar* bar = nullptr;
};

TEST_F(QuickBarE2E, EachButtonStartsAndStopsItsStreamOnTheDevice) {
  DeviceEmulator dev(remembered(emu::SigningKey::generate(), "Tab A"));
  connectRemembered(dev);
  settle();
  // With a single connected device as the active one, the main part acts on it at once and no
  // popover comes between the click and the stream.
  ASSERT_EQ(bar->activeDevice(), qs(dev.id())) << "the host screen hands the bar its active device";
  for (const FunctionWords& w : kWords) {
    SCOPED_TRACE(w.start);
    size_t mark = dev.sealedCommands().size();
    clickMain(w.f);
    running(w, dev, mark);
    if (HasFatalFailure()) return;

    // Counted again, so that the search for the stop covers only what the second click sends.
    mark = dev.sealedCommands().size();
    clickMain(w.f);
    // Unlike a start, a stop needs no answer from the device here: it is done once the holder is
    // gone and the command has arrived. The next row then begins with nothing running.
    ASSERT_TRUE(runUntil([&] { return !holder(w.f) && sawSince(dev, mark, w.stop); }));
    settle();
    EXPECT_FALSE(bar->button(w.f)->state().on);
  }
}

TEST_F(QuickBarE2E, ThePopoverGivesTheStreamToTheDeviceChosen) {
  DeviceEmulator a(remembered(emu::SigningKey::generate(), "Tab A"));
  DeviceEmulator b(remembered(emu::SigningKey::generate(), "Tab B"));
  connectRemembered(a);
  connectRemembered(b);
  settle();
  for (StreamFunction f : {StreamFunction::camera, StreamFunction::audio}) {
    const FunctionWords& w = words(f);
    SCOPED_TRACE(w.start);
    // Two devices and nobody holding it: the main part asks which.
    clickMain(f);
    ASSERT_TRUE(bar->button(f)->popover()->isOpen());
    size_t markB = b.sealedCommands().size();
    choose(f, b);
    running(w, b, markB);
    if (HasFatalFailure()) return;

    // Moved to A: B is told to stop, A to start.
    size_t markA = a.sealedCommands().size();
    markB = b.sealedCommands().size();
    clickChevron(f);
    ASSERT_TRUE(bar->menu(f));
    // The devices were connected as A, then B, so index 1 is B, the current holder, and its tile
    // must be the selected one.
    EXPECT_TRUE(bar->menu(f)->tiles()[1]->selected());
    choose(f, a);
    running(w, a, markA);
    if (HasFatalFailure()) return;
    // A plain check without waiting: running() has already followed the move until A answered, and
    // B's stop belongs to the same move.
    EXPECT_TRUE(sawSince(b, markB, w.stop));

    // Choosing the holder again switches it off.
    markA = a.sealedCommands().size();
    clickChevron(f);
    choose(f, a);
    // Leaves the function without a holder. The chevron, not the main part, is used here, so the
    // same tile that moves a stream is shown to end it as well.
    ASSERT_TRUE(runUntil([&] { return !holder(f) && sawSince(a, markA, w.stop); }));
  }
}

TEST_F(QuickBarE2E, PickingADeviceMovesTheModesRunningStreams) {
  DeviceEmulator a(remembered(emu::SigningKey::generate(), "Tab A"));
  DeviceEmulator b(remembered(emu::SigningKey::generate(), "Tab B"));
  connectRemembered(a);
  connectRemembered(b);
  const QString aId = qs(a.id()), bId = qs(b.id());

  // Camera mode, B holding the camera: picking A moves it there.
  size_t mark = b.sealedCommands().size();
  // Started through the controller and not the bar, so that only the later device pick is under
  // test. spawn() does not wait for the task; running() drives the event loop until it is through.
  app::spawn(c->setCameraDevice(bId));
  running(words(StreamFunction::camera), b, mark);
  if (HasFatalFailure()) return;
  shell->setMode(app::ui::QelMode::camera);
  settle();
  // Entering a mode makes the device that holds its stream the active one, so the pick of A below
  // is a real change.
  EXPECT_EQ(shell->activeDevice(), bId);
  mark = a.sealedCommands().size();
  size_t markB = b.sealedCommands().size();
  shell->setActiveDevice(aId);
  running(words(StreamFunction::camera), a, mark);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(sawSince(b, markB, "STOP_CAMERA_STREAM"));
  EXPECT_EQ(bar->activeDevice(), aId);

  // Audio mode, PC audio with A and the microphone with B: picking B moves the audio and leaves
  // the microphone.
  mark = a.sealedCommands().size();
  app::spawn(c->setAudioDevice(aId));
  running(words(StreamFunction::audio), a, mark);
  mark = b.sealedCommands().size();
  app::spawn(c->setMicDevice(bId));
  running(words(StreamFunction::mic), b, mark);
  if (HasFatalFailure()) return;
  shell->setMode(app::ui::QelMode::audio);
  settle();
  size_t markA = a.sealedCommands().size();
  markB = b.sealedCommands().size();
  // Of the two streams in audio mode only PC audio has to move, since B already holds the
  // microphone.
  shell->setActiveDevice(bId);
  running(words(StreamFunction::audio), b, markB);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(sawSince(a, markA, "STOP_AUDIO_STREAM"));
  // Needed before checking that something did not happen: commands still on their way to B must
  // arrive first, or a late STOP_MIC_STREAM would go unnoticed.
  ASSERT_TRUE(sync(b));
  EXPECT_FALSE(sawSince(b, markB, "STOP_MIC_STREAM"));
  EXPECT_EQ(holder(StreamFunction::mic), bId);
  EXPECT_EQ(holder(StreamFunction::camera), aId) << "the camera stays where it is";
}

}  // namespace

namespace {

TEST_F(QuickBarE2E, AChangeTheControllerRefusesShowsItsReasonAndNothingAsDone) {
  // The notices are compared word for word with their English text, so the interface language has
  // to be English while the test runs.
  testing_support::English english;
  DeviceEmulator dev(remembered(emu::SigningKey::generate(), "Tab A"));
  connectRemembered(dev);
  settle();
  struct Case {
    StreamFunction f;
    std::function<void()> fail;
    const char* notice;
  };
  // Two kinds of refusal. The screen and camera plugins answer with success but a value that says
  // nothing started, and the notice has a fixed reason. The mic and speaker plugins send a false
  // status with a text, and that text ends the notice, as in "no render device". U+2068 and U+2069
  // isolate the device name, so its writing direction cannot reorder the sentence around it.
  const std::vector<Case> cases = {
      {StreamFunction::screen,
       [&] { caster->reply("startCast", MethodReply::Success(textMap({{"casting", EncodableValue(false)}}))); },
       "Could not start the screen for \u2068Tab A\u2069: the Stream Engine did not start."},
      {StreamFunction::camera,
       [&] { camera->reply("startReceiver", MethodReply::Success(textMap({{"textureId", EncodableValue()}}))); },
       "Could not start the camera for \u2068Tab A\u2069: the camera receiver did not start."},
      {StreamFunction::mic, [&] { mic->reply("startReceiver", statusReply(false, "no render device")); },
       "Could not start the mic for \u2068Tab A\u2069: no render device"},
      {StreamFunction::audio, [&] { speaker->reply("startCast", statusReply(false, "loopback failed")); },
       "Could not start PC audio for \u2068Tab A\u2069: loopback failed"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.notice);
    // Replaces the good reply from SetUp just before the click. It is not put back, which is
    // harmless to the next case because each case uses another plugin.
    k.fail();
    const size_t mark = dev.sealedCommands().size();
    clickMain(k.f);
    ASSERT_TRUE(runUntil([&] { return noticeText() == QString::fromUtf8(k.notice); })) << noticeText().toStdString();
    ASSERT_TRUE(runUntil([&] { return !c->pendingOf(k.f); }));
    settle();
    EXPECT_FALSE(holder(k.f));
    EXPECT_FALSE(bar->button(k.f)->state().on) << "not shown as running";
    EXPECT_FALSE(bar->button(k.f)->state().busy);
    EXPECT_TRUE(shell->noticeBanner()->isVisible());
    EXPECT_EQ(shell->noticeBanner()->text(), QString::fromUtf8(k.notice)) << "the host screen shows it";
    ASSERT_TRUE(sync(dev));
    // A start that fails on the PC must not reach the device. The sync above lets commands already
    // sent arrive, so an empty result means none was sent.
    for (const auto& s : sealedSince(dev, mark)) EXPECT_NE(s.rfind("START_", 0), 0u) << s;
    // Removed so that the banner checks of the next case see only its own notice.
    c->dismissNotice();
    settle();
  }
}

}  // namespace

namespace {

TEST_F(QuickBarE2E, AStopTheCasterRefusesKeepsTheScreenOnAndSaysWhy) {
  testing_support::English english;
  DeviceEmulator dev(remembered(emu::SigningKey::generate(), "Tab A"));
  connectRemembered(dev);
  settle();
  const FunctionWords& w = words(StreamFunction::screen);
  size_t mark = dev.sealedCommands().size();
  clickMain(StreamFunction::screen);
  running(w, dev, mark);
  if (HasFatalFailure()) return;

  // Scripted only once the cast runs, so the start is not affected. The notice has its own wording
  // and repeats neither "busy" nor "still encoding".
  caster->reply("stopCast", MethodReply::Error("busy", "still encoding"));
  clickMain(StreamFunction::screen);
  ASSERT_TRUE(runUntil([&] {
    return noticeText() == "Could not stop the screen: the Stream Engine has not stopped; the virtual monitor stays.";
  })) << noticeText().toStdString();
  // A failed stop must end the pending mark too, or the button would stay busy with no answer left
  // to come.
  ASSERT_TRUE(runUntil([&] { return !c->pendingOf(StreamFunction::screen); }));
  settle();
  EXPECT_EQ(holder(StreamFunction::screen), qs(dev.id())) << "the cast may still run: the device keeps it";
  EXPECT_TRUE(bar->button(StreamFunction::screen)->state().on);
}

}  // namespace
