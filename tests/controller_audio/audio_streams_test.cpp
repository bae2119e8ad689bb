// PC audio and the microphone given to devices and taken away: hand-over order, the re-sync of
// a holder, the capture target, refusals, the queues, and starts overtaken by the end of the
// session.
#include "tests/controller_audio/audio_fixture.h"

#include <stdexcept>

namespace audio_test {
namespace {

using app::StreamFunction;
using Strings = std::vector<std::string>;

const QString A = QStringLiteral("dev-a");
const QString B = QStringLiteral("dev-b");

// A missing "key" or a value of another type gives an empty array, so a comparison with a session
// key fails without dereferencing null. The bytes are copied, so the result doesn't depend on the
// lifetime of the argument map.
QByteArray keyArg(const EncodableMap& args) {
  const EncodableValue* value = engine::Find(args, "key");
  const auto* bytes = value ? value->get_if<std::vector<uint8_t>>() : nullptr;
  return bytes ? QByteArray(reinterpret_cast<const char*>(bytes->data()), qsizetype(bytes->size())) : QByteArray();
}

// Drops "logLine" entries and keeps the order of the rest, so the exact call lists below depend
// only on the calls that control the plugin.
Strings withoutLogLines(const Strings& methods) {
  Strings out;
  for (const auto& m : methods)
    if (m != "logLine") out.push_back(m);
  return out;
}

class AudioStreamsTest : public AudioFixture {};

TEST_F(AudioStreamsTest, AHandOverStopsTheHolderFirstThenStartsOneCastAtTheSharedVolume) {
  addTablet(A);
  addTablet(B);
  startAudio(A);
  // Forgets the calls of A's own start, so the list compared below holds the hand-over alone.
  caster->clear();
  bool holderStoppedFirst = false;
  // Samples A's messages at the moment startCast reaches the plugin. Device messages and plugin
  // calls are recorded separately, so comparing the two lists afterwards could not show which came
  // first. Raw entries carry the "CMD:" prefix that takeSent leaves out.
  caster->onCall = [&](const engine::MethodCall& call) {
    if (call.method == "startCast") holderStoppedFirst = sentTo[A].contains("CMD:STOP_AUDIO_STREAM");
  };
  ASSERT_TRUE(run(controller->setAudioDevice(B)));

  EXPECT_TRUE(holderStoppedFirst);
  EXPECT_EQ(takeSent(A), QStringList{"STOP_AUDIO_STREAM"});
  // The comparison is exact: a second startCast, or a volume set before the cast exists, would
  // fail it.
  EXPECT_EQ(calls(*caster), (Strings{"stopCast", "startCast", "setOutVolume"}));
  EXPECT_EQ(takeSent(B), (QStringList{"MIC_DSP:ns=0,aec=0", "START_AUDIO_STREAM"}));
  const auto& start = args(*caster, "startCast");
  // The cast must use the new holder's audio key; A's key would fail here.
  EXPECT_EQ(keyArg(start), ctx().keysOf[B]->audio());
  EXPECT_EQ(engine::GetString(start, "transport"), "tcp");
  EXPECT_EQ(engine::GetString(start, "peerIp"), "127.0.0.1");
  EXPECT_EQ(engine::GetInt(start, "sampleRate"), 48000);
  EXPECT_EQ(engine::GetInt(start, "bits"), 16);
  EXPECT_EQ(engine::GetInt(start, "channels"), 2);
  EXPECT_EQ(engine::GetInt(args(*caster, "setOutVolume"), "percent"), 70);
  EXPECT_EQ(controller->audioHolderId(), B);
  EXPECT_EQ(controller->audioSourceName(), "loopback: Speakers");
  EXPECT_TRUE(logHas("Audio stream đã tắt"));
  EXPECT_TRUE(logHas("Audio → Tab dev-b | thu từ: loopback: Speakers"));

  // The device's volume report confirms the stream.
  EXPECT_EQ(controller->pendingOf(StreamFunction::audio), true);
  command(B, "AUDIO_VOLUME:pct=70");
  // An empty optional means that nothing is awaited. Before the report it held true, so a
  // successful plugin start alone does not settle the request.
  EXPECT_FALSE(controller->pendingOf(StreamFunction::audio).has_value());
}

// A plugin that listens elsewhere than the port the devices were told (it was taken since):
// every device hears the ports again, the starting one before its start command.
TEST_F(AudioStreamsTest, AMovedPortIsAnnouncedBeforeTheStart) {
  // activeChannelPorts() gives access to state shared beyond this test, so a copy is kept to put
  // back at the end.
  const app::ChannelPorts saved = app::activeChannelPorts();
  addTablet(A);
  addTablet(B);
  struct Case {
    const char* what;
    app::LogicalChannel channel;
    int port;
    const char* start;
  };
  const Case cases[] = {{"PC audio", app::LogicalChannel::audio, 40222, "START_AUDIO_STREAM"},
                        {"microphone", app::LogicalChannel::mic, 40333, "START_MIC_STREAM"}};
  // Both cases run on the same devices and the ports are not reset in between: the microphone pass
  // begins with PC audio already moved to 40222.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool mic = c.channel == app::LogicalChannel::mic;
    // The plugin reports success together with the port it really listens on. For PC audio that is
    // 40222, which must then replace the active port of that channel.
    const MethodReply moved = MethodReply::Success(
        map({{"ok", EncodableValue(true)}, {"status", EncodableValue("ok")}, {"port", EncodableValue(int32_t(c.port))}}));
    (mic ? receiver : caster)->reply(mic ? "startReceiver" : "startCast", moved);
    // Discards what earlier steps sent, so the lists below belong to this start alone.
    takeSent(A);
    takeSent(B);
    ASSERT_TRUE(run(mic ? controller->setMicDevice(A) : controller->setAudioDevice(A)));
    EXPECT_EQ(app::portOf(app::activeChannelPorts(), c.channel), c.port);
    // Encoded after the start, so the expected announcement already contains the moved port.
    const QString ports = app::encodeChannelPorts(app::activeChannelPorts());
    const QStringList sent = takeSent(A);
    EXPECT_TRUE(sent.contains(ports)) << sent.join(" | ").toStdString();
    // indexOf gives -1 for a missing entry, which would pass as "earlier"; the contains check
    // above rules that out for the ports. A missing start command gives -1 on the right and fails
    // here.
    EXPECT_LT(sent.indexOf(ports), sent.indexOf(QString::fromLatin1(c.start))) << sent.join(" | ").toStdString();
    // B starts nothing, so the announcement must be the one message it gets.
    EXPECT_EQ(takeSent(B), QStringList{ports});
    EXPECT_TRUE(logHas(QStringLiteral("Cổng %1 ").arg(app::logicalChannelName(c.channel)) +
                       QStringLiteral("%1 đang bị chương trình khác dùng → dùng %2")
                           .arg(app::defaultPort(c.channel))
                           .arg(c.port)));
  }
  // Puts the shared ports back, so that later tests don't inherit 40222 and 40333.
  app::activeChannelPorts() = saved;
}

TEST_F(AudioStreamsTest, TheMicrophoneStartsWithGainAndSuppressionAndTheDeviceReportConfirmsIt) {
  addTablet(A, /*usb=*/true);
  ASSERT_TRUE(run(controller->setMicDevice(A)));
  // Gain and suppression follow the start, so a receiver that has just been started gets both
  // settings.
  EXPECT_EQ(withoutLogLines(calls(*receiver)), (Strings{"startReceiver", "setGain", "setNoiseSuppression"}));
  EXPECT_EQ(keyArg(args(*receiver, "startReceiver")), ctx().keysOf[A]->mic());
  // Follows from usb=true above; a tablet added without that flag is expected to use "tcp", as in
  // the hand-over test.
  EXPECT_EQ(engine::GetString(args(*receiver, "startReceiver"), "transport"), "usb");
  EXPECT_EQ(engine::GetDouble(args(*receiver, "setGain"), "db"), 0.0);
  EXPECT_EQ(engine::GetBool(args(*receiver, "setNoiseSuppression"), "on"), true);
  // The device is told ns=0 although the receiver was just told to suppress noise: the two
  // settings are separate. The DSP message must come before the start command.
  EXPECT_EQ(takeSent(A), (QStringList{"MIC_DSP:ns=0,aec=0", "START_MIC_STREAM"}));
  EXPECT_TRUE(logHas("Mic Tab dev-a → monitor: QEL Mic"));
  EXPECT_EQ(controller->pendingOf(StreamFunction::mic), true);
  // The microphone is confirmed by its DSP state report, where PC audio is confirmed by a volume
  // report.
  command(A, "MIC_DSP_STATE:comm=0");
  EXPECT_FALSE(controller->pendingOf(StreamFunction::mic).has_value());
}

TEST_F(AudioStreamsTest, TheHolderItselfTurnsItsStreamOffAndNothingElseActs) {
  addTablet(A);
  addTablet(B);
  // No holder and no device: the step only clears the (absent) mark.
  ASSERT_TRUE(run(controller->setAudioDevice(std::nullopt)));
  EXPECT_TRUE(caster->calls().empty());
  EXPECT_FALSE(controller->pendingOf(StreamFunction::audio).has_value());
  // A device without a link is ignored.
  ASSERT_TRUE(run(controller->setAudioDevice(QStringLiteral("nobody"))));
  EXPECT_TRUE(caster->calls().empty());
  EXPECT_FALSE(controller->pendingOf(StreamFunction::audio).has_value());

  // Choosing the holder turns PC audio off.
  startAudio(A);
  caster->clear();
  // Passing the current holder's id acts as a toggle, so it does the same as passing nullopt while
  // A holds the stream.
  ASSERT_TRUE(run(controller->setAudioDevice(A)));
  EXPECT_EQ(takeSent(A), QStringList{"STOP_AUDIO_STREAM"});
  EXPECT_EQ(calls(*caster), Strings{"stopCast"});
  EXPECT_FALSE(controller->audioHolderId());
  EXPECT_TRUE(controller->audioSourceName().isEmpty());
  // No device report was fed in after the stop, so turning off leaves nothing to wait for, unlike
  // turning on.
  EXPECT_FALSE(controller->pendingOf(StreamFunction::audio).has_value());

  // The holder's own stop acts; another device's is ignored.
  startMic(A);
  command(B, "STOP_MIC_STREAM");
  EXPECT_EQ(controller->micHolderId(), A);
  // Fills the DSP status first; otherwise the check that the stop empties it would prove nothing.
  command(A, "MIC_DSP_STATE:comm=1,aec=hw");
  EXPECT_FALSE(controller->micDspStatus().isEmpty());
  command(A, "STOP_MIC_STREAM");
  // The stop completes after command() has returned, so the holder is polled and not read at once.
  ASSERT_TRUE(testing_support::runUntil([&] { return !controller->micHolderId(); }));
  EXPECT_EQ(takeSent(A), QStringList{"STOP_MIC_STREAM"});
  EXPECT_TRUE(controller->micDspStatus().isEmpty());
  EXPECT_TRUE(logHas("Mic stream đã tắt"));
}

// The plugin ends a cast whose source died: the holder is told to stop, the stream is free and
// the user sees why. An end that arrives after a new start leaves the new cast alone.
TEST_F(AudioStreamsTest, ACastThatEndsByItselfFreesTheStreamAndTellsTheHolderAndTheUser) {
  addTablet(A);
  startAudio(A);
  ASSERT_TRUE(ctx().audio->casting());
  caster->clear();
  // invoke() goes the other way from the calls recorded so far: here the plugin calls the app.
  caster->invoke("castEnded", EncodableValue(map({{"reason", EncodableValue("loopback: thiet bi phat khong con doc duoc")}})));
  ASSERT_TRUE(testing_support::runUntil([&] { return !controller->audioHolderId(); }));
  EXPECT_FALSE(ctx().audio->casting());
  EXPECT_EQ(takeSent(A), QStringList{"STOP_AUDIO_STREAM"});
  EXPECT_TRUE(calls(*caster).empty()) << "the plugin has stopped already";
  EXPECT_TRUE(controller->audioSourceName().isEmpty());
  ASSERT_TRUE(controller->notice().has_value());
  // U+2068 and U+2069 isolate the device name, so a name in a right-to-left script can't reorder
  // the text around it.
  EXPECT_EQ(controller->notice()->text,
            "Stopped PC audio for \u2068Tab " + A + "\u2069: the sound source stopped (loopback: thiet bi phat khong con doc duoc).");
  EXPECT_TRUE(logHas("Nguồn âm PC dừng giữa chừng: loopback: thiet bi phat khong con doc duoc"));

  // An end that the plugin reported while the next start was on its way leaves that cast running.
  controller->dismissNotice();
  // Holding the reply opens a window in which the cast has been asked for but is not yet running;
  // the late end report has to fall into it.
  caster->hold("startCast");
  ctx().spawn(controller->setAudioDevice(A));
  ASSERT_TRUE(testing_support::runUntil([&] { return caster->last("startCast") != nullptr; }));
  caster->invoke("castEnded", EncodableValue(map({{"reason", EncodableValue("earlier cast")}})));
  // Gives the handler of the end report time to run before the start is answered.
  testing_support::spin(20);
  caster->release("startCast");
  ASSERT_TRUE(testing_support::runUntil([&] { return ctx().audio->casting(); }));
  // Something that must not happen can't be polled for, so the loop runs a little longer to let a
  // wrong stop show up.
  testing_support::spin(40);
  EXPECT_EQ(controller->audioHolderId(), A);
  EXPECT_FALSE(takeSent(A).contains("STOP_AUDIO_STREAM"));
  EXPECT_FALSE(controller->notice().has_value());
}

TEST_F(AudioStreamsTest, AHolderAskingAgainIsReSyncedAndRestartedOnlyOnANewRoute) {
  addTablet(A);
  startAudio(A);
  caster->clear();
  // The same keys, address and route: the cast runs on.
  command(A, "START_AUDIO_STREAM");
  ASSERT_TRUE(testing_support::runUntil([&] { return sentTo[A].contains("CMD:START_AUDIO_STREAM"); }));
  EXPECT_TRUE(caster->calls().empty());
  EXPECT_TRUE(logHas("Đồng bộ lại audio cho máy đang giữ"));
  // Removes the first START_AUDIO_STREAM; left in place, it would satisfy the next wait before the
  // restart had happened.
  takeSent(A);

  // After a reconnect with new keys the cast is stopped and started on them first.
  newKeys(A);
  command(A, "START_AUDIO_STREAM");
  ASSERT_TRUE(testing_support::runUntil([&] { return sentTo[A].contains("CMD:START_AUDIO_STREAM"); }));
  // Unlike the hand-over, this list has no setOutVolume: a restart for the same holder doesn't set
  // the volume again.
  EXPECT_EQ(calls(*caster), (Strings{"stopCast", "startCast"}));
  EXPECT_EQ(keyArg(args(*caster, "startCast")), ctx().keysOf[A]->audio());
  EXPECT_TRUE(logHas("Đồng bộ lại audio (nguồn âm đã tắt) | thu từ: loopback: Speakers"));
  EXPECT_EQ(controller->audioHolderId(), A);

  // The same for the microphone.
  startMic(A);
  receiver->clear();
  newKeys(A);
  command(A, "START_MIC_STREAM");
  ASSERT_TRUE(testing_support::runUntil([&] { return sentTo[A].contains("CMD:START_MIC_STREAM"); }));
  // The microphone restart does repeat gain and suppression, where the audio restart above only
  // stops and starts.
  EXPECT_EQ(withoutLogLines(calls(*receiver)), (Strings{"stopReceiver", "startReceiver", "setGain", "setNoiseSuppression"}));
  EXPECT_TRUE(logHas("Đồng bộ lại mic (receiver đã tắt) | monitor: QEL Mic"));
}

TEST_F(AudioStreamsTest, TheVirtualSpeakerIsCapturedWheneverItIsListed) {
  addTablet(A);
  struct Case {
    std::vector<std::pair<std::string, std::string>> listed;
    std::string captured;
    bool virtualSpeaker;
  };
  // "spk1" is selected in both cases. With "qel:speaker" in the list that choice is overridden and
  // "qel:speaker" is captured; with "spk1" alone in the list, the choice stands.
  for (const Case& c : {Case{{{"spk1", "Speakers"}, {"qel:speaker", "QEL Speaker"}}, "qel:speaker", true},
                        Case{{{"spk1", "Speakers"}}, "spk1", false}}) {
    caster->reply("listAudioDevices", deviceList(c.listed));
    // The scripted list takes effect only once the controller has read it, so the refresh comes
    // before the selection and the start.
    ASSERT_TRUE(run(controller->refreshAudioDevices()));
    ASSERT_TRUE(run(controller->selectAudioDevice(QStringLiteral("spk1"))));
    EXPECT_EQ(controller->qelSpeakerAvailable(), c.virtualSpeaker);
    startAudio(A);
    EXPECT_EQ(engine::GetString(args(*caster, "startCast"), "deviceId"), c.captured);
    EXPECT_EQ(engine::GetBool(args(*caster, "startCast"), "useQelSpeaker"), c.virtualSpeaker);
    // Frees the stream for the next pass, since choosing a device that still holds it would turn
    // it off.
    ASSERT_TRUE(run(controller->setAudioDevice(std::nullopt)));
  }
}

TEST_F(AudioStreamsTest, ADeviceWithoutSessionKeysIsRejectedWithErrorBeforeThePlugin) {
  // Unlike addTablet, this leaves the device without session keys, which is what both starts must
  // stumble over.
  addDevice(QStringLiteral("dev-new"), QStringLiteral("New"));
  for (const auto& [request, function] : {std::pair{"START_AUDIO_STREAM", "audio"}, std::pair{"START_MIC_STREAM", "mic"}}) {
    command(QStringLiteral("dev-new"), QString::fromLatin1(request));
    const QString reject = QStringLiteral("STREAM_REJECT:%1:error").arg(QLatin1String(function));
    // Each poll empties the device's list, so the second pass can't be satisfied by a message of
    // the first. For PC audio the awaited text is "STREAM_REJECT:audio:error".
    ASSERT_TRUE(testing_support::runUntil([&] { return takeSent(QStringLiteral("dev-new")).contains(reject); }));
  }
  EXPECT_EQ(caster->count("startCast"), 0);
  EXPECT_EQ(receiver->count("startReceiver"), 0);
  EXPECT_FALSE(controller->audioHolderId());
  EXPECT_FALSE(controller->micHolderId());
  EXPECT_FALSE(controller->pendingOf(StreamFunction::audio).has_value());
  EXPECT_TRUE(logHas("Lỗi nguồn âm (WASAPI loopback): chua co khoa phien (thiet bi chua xac thuc)"));
  EXPECT_TRUE(logHas("Lỗi mic receiver (WASAPI render): chua co khoa phien (thiet bi chua xac thuc)"));
}

TEST_F(AudioStreamsTest, TwoQuickMicChoicesRunOneAfterTheOther) {
  addTablet(A);
  addTablet(B);
  // Both choices are spawned without waiting, so the second is made before the first has finished.
  ctx().spawn(controller->setMicDevice(A));
  ctx().spawn(controller->setMicDevice(B));
  ASSERT_TRUE(testing_support::runUntil(
      [&] { return controller->micHolderId() == B && sentTo[B].contains("CMD:START_MIC_STREAM"); }));
  // The first three calls are A's complete start; the remaining four are the hand-over to B.
  // Interleaved steps would break this order.
  EXPECT_EQ(withoutLogLines(calls(*receiver)),
            (Strings{"startReceiver", "setGain", "setNoiseSuppression", "stopReceiver", "startReceiver", "setGain",
                     "setNoiseSuppression"}));
  // A is fully started and then stopped: the later choice neither cancels nor skips the earlier
  // one.
  EXPECT_EQ(takeSent(A), (QStringList{"MIC_DSP:ns=0,aec=0", "START_MIC_STREAM", "STOP_MIC_STREAM"}));
  EXPECT_EQ(takeSent(B), (QStringList{"MIC_DSP:ns=0,aec=0", "START_MIC_STREAM"}));
}

TEST_F(AudioStreamsTest, AFailingStepIsLoggedAndTheNextStepOfItsQueueStillRuns) {
  struct Case {
    bool mic;
    const char* log;
  };
  for (const Case& c : {Case{false, "Lỗi thao tác audio: boom"}, Case{true, "Lỗi thao tác mic: boom"}}) {
    auto enqueue = [&](app::AudioStreams::Step step) {
      return c.mic ? streams().queueMic(std::move(step)) : streams().queueAudio(std::move(step));
    };
    // The flag is shared with the spawned coroutine, which keeps its own reference in case it
    // outlives this pass of the loop.
    auto failed = std::make_shared<bool>(false);
    // The task and flag come in as parameters, not captures: parameters are stored in the
    // coroutine frame, while captures live in the lambda object. Catching here also keeps the
    // exception from reaching spawn().
    auto expectFailure = [](QCoro::Task<void> t, std::shared_ptr<bool> flag) -> QCoro::Task<> {
      try {
        co_await std::move(t);
      } catch (const std::exception&) {
        *flag = true;
      }
    };
    app::AudioStreams::Step failing = []() -> QCoro::Task<void> {
      throw std::runtime_error("boom");
      // Never reached, but it makes the lambda a coroutine. The exception is then kept in the task
      // and surfaces at co_await; without this line it would be thrown by the call itself.
      co_return;
    };
    ctx().spawn(expectFailure(enqueue(failing), failed));
    auto ran = std::make_shared<bool>(false);
    app::AudioStreams::Step next = [ran]() -> QCoro::Task<void> {
      *ran = true;
      co_return;
    };
    // Waiting for the second step is enough for both flags, because the failed step ahead of it in
    // the queue has ended by then.
    ASSERT_TRUE(run(enqueue(next)));
    EXPECT_TRUE(*failed);
    EXPECT_TRUE(*ran);
    EXPECT_TRUE(logHas(QString::fromUtf8(c.log)));
  }
}

TEST_F(AudioStreamsTest, AStartThatEndsAfterTheSessionEndedStopsThePluginAgain) {
  for (const bool mic : {false, true}) {
    // The previous pass ended A's session, so the device is added again.
    addTablet(A);
    routes_test::ScriptedPlugin& plugin = mic ? *receiver : *caster;
    const std::string start = mic ? "startReceiver" : "startCast";
    const std::string stop = mic ? "stopReceiver" : "stopCast";
    plugin.clear();
    plugin.hold(start);
    ctx().spawn(mic ? controller->setMicDevice(A) : controller->setAudioDevice(A));
    // Waits until the start has reached the plugin and is unanswered; ending the session earlier
    // would test a different path.
    ASSERT_TRUE(testing_support::runUntil([&] { return plugin.heldCount(start) == 1; }));
    // The session ends while the plugin starts: it is stopped at once, outside the queue.
    ctx().links->finalizeDisconnect(A);
    // The start is still held here, so a stop that waited its turn behind it would never arrive.
    ASSERT_TRUE(testing_support::runUntil([&] { return plugin.count(stop) == 1; }));
    plugin.release(start);
    // The start comes back after that stop: the plugin is stopped again and nothing is sent.
    ASSERT_TRUE(testing_support::runUntil([&] { return plugin.count(stop) == 2; }));
    // With the stop as the last call, no volume, gain or suppression setting followed the late
    // start.
    EXPECT_EQ(withoutLogLines(calls(plugin)).back(), stop);
    EXPECT_FALSE(mic ? controller->micHolderId() : controller->audioHolderId());
    EXPECT_FALSE(sentTo[A].contains("START_"));
    EXPECT_TRUE(controller->audioSourceName().isEmpty());
    sentTo[A].clear();
  }
}

TEST_F(AudioStreamsTest, AFailedRestartOnAnotherPcDeviceFreesTheStreamAndTellsTheHolder) {
  addTablet(A);
  // A restart that works keeps the holder and tells it nothing.
  startAudio(A);
  // The second argument of status() shows up as the source name on success and as the error text
  // on failure.
  caster->reply("startCast", status(true, "loopback: Headset"));
  ASSERT_TRUE(run(controller->selectAudioDevice(QStringLiteral("headset"))));
  EXPECT_EQ(controller->audioHolderId(), A);
  EXPECT_EQ(controller->audioSourceName(), "loopback: Headset");
  EXPECT_TRUE(takeSent(A).isEmpty());
  EXPECT_TRUE(logHas("Đổi nguồn audio → thu từ: loopback: Headset"));

  caster->reply("startCast", status(false, "device gone"));
  // The scripted failure set just before still applies, so clear() forgets the recorded calls but
  // not the replies.
  caster->clear();
  ASSERT_TRUE(run(controller->selectAudioDevice(QStringLiteral("spk2"))));
  // The old cast is stopped before the new one is tried, so a failure leaves no cast to fall back
  // on and the holder has to be released.
  EXPECT_EQ(calls(*caster), (Strings{"stopCast", "startCast"}));
  EXPECT_EQ(takeSent(A), QStringList{"STOP_AUDIO_STREAM"});
  EXPECT_FALSE(controller->audioHolderId());
  EXPECT_TRUE(controller->audioSourceName().isEmpty());
  EXPECT_TRUE(logHas("Lỗi đổi nguồn: device gone"));

  startMic(A);
  // Set only after startMic, so that the first start succeeds and just the restart fails.
  receiver->reply("startReceiver", status(false, "output gone"));
  ASSERT_TRUE(run(controller->selectMicDevice(QStringLiteral("out2"))));
  EXPECT_EQ(takeSent(A), QStringList{"STOP_MIC_STREAM"});
  EXPECT_FALSE(controller->micHolderId());
  EXPECT_TRUE(logHas("Lỗi đổi output: output gone"));
}

TEST_F(AudioStreamsTest, AMicOutputChoiceWaitsBehindAMicStartAndRestartsOnTheNewOutput) {
  addTablet(A);
  receiver->hold("startReceiver");
  ctx().spawn(controller->setMicDevice(A));
  ASSERT_TRUE(testing_support::runUntil([&] { return receiver->heldCount("startReceiver") == 1; }));
  ctx().spawn(controller->selectMicDevice(QStringLiteral("out2")));
  testing_support::spin(20);
  // Even the selection is not recorded until its step runs, so the start in progress can't pick up
  // half of the change.
  EXPECT_FALSE(controller->selectedMicDeviceId());
  EXPECT_EQ(receiver->count("stopReceiver"), 0);

  receiver->release("startReceiver");
  ASSERT_TRUE(testing_support::runUntil([&] { return receiver->count("startReceiver") == 2; }));
  EXPECT_EQ(controller->selectedMicDeviceId(), QStringLiteral("out2"));
  // Two starts are recorded by now and this reads the later one; the first was sent before "out2"
  // was selected.
  EXPECT_EQ(engine::GetString(args(*receiver, "startReceiver"), "deviceId"), "out2");
  // The count rises as soon as the second start is called, before its reply is handled, so the end
  // of the restart is awaited through its log line.
  ASSERT_TRUE(testing_support::runUntil([&] { return logHas("Đổi output monitor mic: QEL Mic"); }));
  EXPECT_EQ(controller->micHolderId(), A);
}

TEST_F(AudioStreamsTest, StepsThatComeDueAfterDisposeDoNothing) {
  addTablet(A);
  caster->hold("startCast");
  ctx().spawn(controller->setAudioDevice(A));
  ASSERT_TRUE(testing_support::runUntil([&] { return caster->heldCount("startCast") == 1; }));
  // Queued behind the held start, so this step comes due only after dispose() has run.
  ctx().spawn(controller->setAudioDevice(std::nullopt));
  controller->dispose();
  caster->release("startCast");
  testing_support::spin(20);
  // Only dispose's own stop reached the plugin after the start.
  EXPECT_EQ(calls(*caster), (Strings{"startCast", "stopCast"}));
  EXPECT_TRUE(takeSent(A).isEmpty());
}

}  // namespace
}  // namespace audio_test
