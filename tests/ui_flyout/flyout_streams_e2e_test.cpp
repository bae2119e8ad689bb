// The flyout's stream buttons against a paired device emulator, over the controller with
// scripted media plugins: each button starts its stream on the device and stops it again, a
// second device's button moves the stream, and the device sees the commands.
#include "tests/ui_flyout/flyout_fixture.h"

#include "app/services/audio/audio_caster_client.h"
#include "app/services/audio/mic_receiver_client.h"
#include "app/services/media/camera_receiver_client.h"
#include "app/services/screen/stream_engine.h"
#include "app/ui/shell/quick/tray_menu_model.h"
#include "tests/support/peers/scripted_plugin.h"

#include <string>
#include <vector>

namespace {

using app::StreamFunction;
using e2e::DeviceEmulator;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodReply;
using flyout_test::FlyoutTest;
using testing_support::English;
using testing_support::runUntil;
using testing_support::settle;

using routes_test::statusReply;
using routes_test::textMap;

// What the device is told when a function starts and stops, and what it answers once the stream
// runs (the controller's busy mark ends on it).
struct Words {
  // start and stop are compared as prefixes of what the device receives, so a command may carry
  // arguments after them; running is sent by the device word for word.
  StreamFunction f;
  const char* button;
  std::string start, stop, running;
};
// The order matters to AnInactiveButtonMovesTheStreamToItsDevice, which takes the microphone as
// entry 2.
const std::vector<Words> kWords = {
    {StreamFunction::screen, "screen", "START_SCREEN_STREAM", "STOP_SCREEN_STREAM",
     "SCREEN_STATS:recv=10,rend=9,decUs=4000,ping=12"},
    {StreamFunction::camera, "camera", "START_CAMERA_STREAM:", "STOP_CAMERA_STREAM", "CAMERA_CAPS:{}"},
    {StreamFunction::mic, "mic", "START_MIC_STREAM", "STOP_MIC_STREAM", "MIC_DSP_STATE:comm=0,aec=off"},
    {StreamFunction::audio, "audio", "START_AUDIO_STREAM", "STOP_AUDIO_STREAM", "AUDIO_VOLUME:pct=40"},
};

class FlyoutStreams : public FlyoutTest {
 protected:
  // The plugins are scripted before the base SetUp, so a call made while the fixture is being
  // built already finds its answer. Each start call is answered with success here; a test that
  // wants a refusal scripts another reply later.
  void SetUp() override {
    caster = std::make_unique<routes_test::ScriptedPlugin>(&messenger, app::StreamEngine::kChannel);
    caster->reply("startCast", MethodReply::Success(textMap({{"casting", EncodableValue(true)}})));
    // The encoder offers H.264 only: H.265, AV1 and 10 bit are all answered with false.
    caster->reply("getEncoderCaps", MethodReply::Success(textMap({{"backend", EncodableValue(std::string("nvenc"))},
                                                              {"h264", EncodableValue(true)},
                                                              {"h265", EncodableValue(false)},
                                                              {"av1", EncodableValue(false)},
                                                              {"bit10", EncodableValue(false)}})));
    camera = std::make_unique<routes_test::ScriptedPlugin>(&messenger, app::CameraReceiverClient::kChannel);
    camera->reply("startReceiver", MethodReply::Success(textMap({{"textureId", EncodableValue(int64_t(7))}})));
    speaker = std::make_unique<routes_test::ScriptedPlugin>(&messenger, app::AudioCasterClient::kChannel);
    speaker->reply("startCast", statusReply(true, "QEL Speaker"));
    mic = std::make_unique<routes_test::ScriptedPlugin>(&messenger, app::MicReceiverClient::kChannel);
    mic->reply("startReceiver", statusReply(true, "QEL Mic"));
    FlyoutTest::SetUp();
  }

  // Looks only at sealed commands from index from onwards, and rfind with position 0 matches at
  // the start of the command only. With a mark of 5, a STOP among the first five commands is
  // ignored, so an earlier round cannot satisfy a later check.
  static bool sawSince(const DeviceEmulator& dev, size_t from, const std::string& prefix) {
    for (const auto& s : sealedSince(dev, from))
      if (s.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // Empty when no device holds the function, which the tests use as the sign that a stream has
  // ended.
  std::optional<QString> holder(StreamFunction f) const { return app::ui::TrayMenuModel::holderOf(*c, f); }
  // The function runs on the device: it was told to start and has answered.
  void running(const Words& w, DeviceEmulator& dev, size_t mark) {
    // Goes in the order of a real start: the device becomes holder and gets the start command,
    // then answers, and only then may the pending mark end. The mark must be taken before the
    // click, or the start command could lie in front of it and the wait would time out.
    const QString id = e2e::qs(dev.id());
    ASSERT_TRUE(runUntil([&] { return holder(w.f) == id && sawSince(dev, mark, w.start); }));
    dev.sendCommand(w.running);
    ASSERT_TRUE(sync(dev));
    ASSERT_TRUE(runUntil([&] { return !c->pendingOf(w.f); }));
    settle();
    EXPECT_TRUE(streamButton(id, w.button)->active());
    EXPECT_FALSE(streamButton(id, w.button)->pending());
  }

  English english;
  // Members of a derived class are destroyed before those of its base, so the plugins go before
  // the messenger they were given a pointer to.
  std::unique_ptr<routes_test::ScriptedPlugin> caster, camera, speaker, mic;
};

TEST_F(FlyoutStreams, ButtonsStartAndStopEachStreamOnTheDevice) {
  DeviceEmulator dev(e2e::remembered(emu::SigningKey::generate(), "Emu Tab"));
  connectRemembered(dev);
  const QString id = e2e::qs(dev.id());
  make();
  // All four functions run on one connection, each stopped before the next starts, so no stream is
  // left over when the next button is expected to be inactive.
  for (const Words& w : kWords) {
    SCOPED_TRACE(w.button);
    ASSERT_TRUE(streamButton(id, w.button));
    EXPECT_FALSE(streamButton(id, w.button)->active());
    size_t mark = dev.sealedCommands().size();
    click(streamButton(id, w.button));
    running(w, dev, mark);

    // The active button takes the stream back.
    mark = dev.sealedCommands().size();
    click(streamButton(id, w.button));
    // Both sides are checked: the controller no longer has a holder, and the device was told to
    // stop. The pending mark is waited for separately because it may end later.
    ASSERT_TRUE(runUntil([&] { return !holder(w.f) && sawSince(dev, mark, w.stop); }));
    ASSERT_TRUE(runUntil([&] { return !c->pendingOf(w.f); }));
    settle();
    EXPECT_FALSE(streamButton(id, w.button)->active());
  }
}

TEST_F(FlyoutStreams, AnInactiveButtonMovesTheStreamToItsDevice) {
  DeviceEmulator a(e2e::remembered(emu::SigningKey::generate(), "Tab A"));
  DeviceEmulator b(e2e::remembered(emu::SigningKey::generate(), "Tab B"));
  connectRemembered(a);
  connectRemembered(b);
  const QString idA = e2e::qs(a.id()), idB = e2e::qs(b.id());
  // Without this the click on B's button could raise the switch question instead of moving the
  // stream at once.
  c->setAskBeforeSwitchStream(false);
  make();
  const Words& w = kWords[2];  // the microphone
  size_t markA = a.sealedCommands().size();
  click(streamButton(idA, w.button));
  running(w, a, markA);

  // Fresh marks for both devices once A is running, so A's stop and B's start can only come from
  // the click that follows.
  markA = a.sealedCommands().size();
  const size_t markB = b.sealedCommands().size();
  click(streamButton(idB, w.button));
  // One wait covers the whole move: A told to stop, B the holder, B told to start. It does not
  // look at the order in which they happen.
  ASSERT_TRUE(runUntil([&] { return sawSince(a, markA, w.stop) && holder(w.f) == idB && sawSince(b, markB, w.start); }));
  b.sendCommand(w.running);
  ASSERT_TRUE(sync(b));
  ASSERT_TRUE(runUntil([&] { return !c->pendingOf(w.f); }));
  settle();
  EXPECT_TRUE(streamButton(idB, w.button)->active());
  EXPECT_FALSE(streamButton(idA, w.button)->active());
}

}  // namespace

namespace {

TEST_F(FlyoutStreams, ARefusedStartShowsItsReasonAndNothingAsDone) {
  DeviceEmulator dev(e2e::remembered(emu::SigningKey::generate(), "Tab A"));
  connectRemembered(dev);
  const QString id = e2e::qs(dev.id());
  make();
  // Overrides the success scripted in SetUp for this test only; the text is what the notice has to
  // carry at the end.
  mic->reply("startReceiver", statusReply(false, "no render device"));
  // The connected notice goes first: the flyout shows whatever notice the controller holds.
  ASSERT_TRUE(find("tray-notice"));
  // If this notice stayed, noticeText() would already be non-empty and the wait after the click
  // could end before the refusal arrived.
  c->dismissNotice();
  settle();
  EXPECT_FALSE(find("tray-notice"));
  click(streamButton(id, "mic"));
  // Waits for the pending mark to end as well as for the text, so the checks below see the settled
  // state and not a start still under way.
  ASSERT_TRUE(runUntil([&] { return !noticeText().isEmpty() && !c->pendingOf(StreamFunction::mic); }))
      << noticeText().toStdString();
  settle();
  EXPECT_FALSE(holder(StreamFunction::mic));
  EXPECT_FALSE(streamButton(id, "mic")->active()) << "not shown as running";
  auto* notice = find<QLabel>("tray-notice");
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->text(), noticeText());
  EXPECT_TRUE(notice->text().contains("no render device")) << notice->text().toStdString();
  c->dismissNotice();
  settle();
  EXPECT_FALSE(find("tray-notice"));
}

}  // namespace
