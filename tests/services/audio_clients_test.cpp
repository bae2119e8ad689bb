// The audio-caster and mic-receiver clients: start replies and the running flags, stops that
// fail, the operations gated on a running stream, levels and device lists, and failure output.
#include "app/link/transport/transport.h"
#include "app/services/audio/audio_caster_client.h"
#include "app/services/audio/mic_receiver_client.h"
#include "tests/services/client_test_support.h"
#include "tests/support/qt_app.h"
#include "tests/support/peers/scripted_plugin.h"

#include <gtest/gtest.h>

#include <functional>

using namespace app;
using namespace routes_test;
using client_test::DebugLines;
using client_test::map;

namespace {

// 32 bytes, the length named in the no_key reply below.
const QByteArray kKey(32, 'k');

// One messenger with a scripted plugin and a client on each of the two channels. Members are built
// in declaration order, so the Qt application and the messenger must stay ahead of the plugins and
// clients that are given the messenger's address. Tests that loop over cases build a new fixture
// each time, so that running flags, recorded calls and scripts do not carry over.
struct Fixture {
  Fixture() : casterNative(&messenger, AudioCasterClient::kChannel), micNative(&messenger, MicReceiverClient::kChannel),
              caster(&messenger), mic(&messenger) {}
  // The comma expression calls qtApp() for its effect and stores true. As the first member it runs
  // before anything else in the fixture is built.
  bool app = (testing_support::qtApp(), true);
  engine::BinaryMessenger messenger;
  ScriptedPlugin casterNative;
  ScriptedPlugin micNative;
  AudioCasterClient caster;
  MicReceiverClient mic;
  // Has to exist while the clients run, since the tests read the printed lines through the static
  // DebugLines::lines() and count them from zero for each fixture.
  DebugLines debug;
};

// The caster and the receiver seen alike: start, stop and the running flag.
struct Side {
  const char* name;
  const char* start;
  const char* stop;
  // The fixed start of the line printed when a start fails; the error text follows it directly.
  const char* startLine;
  const char* stopLine;
  // The entries take the fixture as a parameter because the table is built once, while the plugins
  // and clients they reach exist anew in each case.
  std::function<ScriptedPlugin&(Fixture&)> native;
  std::function<QCoro::Task<AudioStatus>(Fixture&)> startCall;
  std::function<QCoro::Task<bool>(Fixture&)> stopCall;
  std::function<bool(Fixture&)> running;
};

// The native lambdas spell out their reference return type; a deduced one would be a plain value
// and could not refer to the fixture's own plugin. Both start calls leave the device out and pass
// false for the USB flag.
const Side kSides[] = {
    {"caster", "startCast", "stopCast", "Error starting audio caster: ", "Error stopping audio caster: ",
     [](Fixture& f) -> ScriptedPlugin& { return f.casterNative; },
     [](Fixture& f) { return f.caster.startCast(std::nullopt, true, 48000, 16, 2, false, kKey, "10.0.0.2"); },
     [](Fixture& f) { return f.caster.stopCast(); }, [](Fixture& f) { return f.caster.casting(); }},
    {"mic", "startReceiver", "stopReceiver", "Error starting mic receiver: ", "Error stopping mic receiver: ",
     [](Fixture& f) -> ScriptedPlugin& { return f.micNative; },
     [](Fixture& f) { return f.mic.startReceiver(std::nullopt, kKey, "10.0.0.2", false); },
     [](Fixture& f) { return f.mic.stopReceiver(); }, [](Fixture& f) { return f.mic.receiving(); }},
};

// The reply shape shared by both start methods and setFormat: a map with a boolean ok and a status
// text that the client hands on.
MethodReply started(bool ok, const char* status = "loa ao -> tcp") {
  return MethodReply::Success(map({{"ok", EncodableValue(ok)}, {"status", EncodableValue(status)}}));
}

// Makes each value show its own position, so a test can tell which index a field was read from:
// index 2 holds 0.002 and index 113 holds 0.113. Index 0 is -20.5 to stand apart from the rest.
std::vector<double> numbers(int count) {
  std::vector<double> out;
  for (int i = 0; i < count; ++i) out.push_back(i == 0 ? -20.5 : i / 1000.0);
  return out;
}

}  // namespace

TEST(AudioClients, StartSendsTheSessionWithTheActivePort) {
  Fixture f;
  // A reference to state that outlives this test, so the old ports are copied first and put back
  // before the checks. The start calls take no port argument; the clients look the active one up
  // themselves.
  auto& ports = activeChannelPorts();
  const ChannelPorts saved = ports;
  ports = {{LogicalChannel::audio, 9185}, {LogicalChannel::mic, 9186}};
  QCoro::waitFor(f.caster.startCast(std::nullopt, true, 44100, 24, 1, true, kKey, "10.0.0.2"));
  QCoro::waitFor(f.mic.startReceiver(QString("{speakers}"), kKey, "", false));
  ports = saved;

  const EncodableValue key = bytes(kKey);
  // The whole argument map is compared, so an extra or missing key fails too. A device of nullopt
  // is sent as an empty deviceId, and the USB flag becomes the transport text: true gives "usb"
  // here, false gives "tcp" for the microphone.
  EXPECT_EQ(f.casterNative.last("startCast")->arguments,
            map({{"deviceId", EncodableValue("")}, {"useQelSpeaker", EncodableValue(true)},
                 {"sampleRate", EncodableValue(int32_t(44100))}, {"bits", EncodableValue(int32_t(24))},
                 {"channels", EncodableValue(int32_t(1))}, {"transport", EncodableValue("usb")}, {"key", key},
                 {"peerIp", EncodableValue("10.0.0.2")}, {"port", EncodableValue(int32_t(9185))}}));
  EXPECT_EQ(f.micNative.last("startReceiver")->arguments,
            map({{"deviceId", EncodableValue("{speakers}")}, {"transport", EncodableValue("tcp")}, {"key", key},
                 {"peerIp", EncodableValue("")}, {"port", EncodableValue(int32_t(9186))}}));
}

TEST(AudioClients, StartRepliesSetTheRunningFlag) {
  struct Case {
    const char* name;
    MethodReply reply;
    bool ok;
    // "%2" stands for the channel name; both are filled in for each side.
    QString status;  // "%1": the start method
    bool runningAfter;  // after a start that succeeded
    bool printed;
  };
  // Only a reply in map form decides the flag. A refusal clears it, and so does an ok of integer
  // 1, which is not taken as true. A reply that is not a map, or a channel error, says nothing
  // certain about the native side, and the flag keeps its earlier value. Of these failures, only
  // the channel errors are printed.
  const Case cases[] = {
      {"ok", started(true), true, "loa ao -> tcp", true, false},
      {"refused", started(false, "khong mo duoc"), false, "khong mo duoc", false, false},
      {"ok not a boolean", MethodReply::Success(map({{"ok", EncodableValue(int32_t(1))}})), false, "", false, false},
      {"not a map", MethodReply::Success(EncodableValue(true)), false, "plugin tra ve sai dinh dang", true, false},
      {"no key", MethodReply::Error("no_key", "can key (32 byte)"), false, "loi goi plugin: no_key can key (32 byte)",
       true, true},
      {"no plugin", MethodReply::NotImplemented(), false, "loi goi plugin: không có xử lý cho %1 trên %2", true, true},
  };
  for (const auto& side : kSides) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(side.name) + ": " + c.name);
      Fixture f;
      ScriptedPlugin& native = side.native(f);
      // The first start raises the flag and the second gets the reply under test. Without the
      // first, a cleared flag could not be told from one that was not set, nor a kept flag be seen
      // at all.
      native.script(side.start, {started(true), c.reply});
      ASSERT_EQ(QCoro::waitFor(side.startCall(f)), AudioStatus(true, "loa ao -> tcp"));
      // Comparing with a std::string compares the characters; two plain char pointers would
      // compare addresses.
      const QString channel = side.name == std::string("caster") ? AudioCasterClient::kChannel : MicReceiverClient::kChannel;
      const QString status = QString(c.status).replace("%1", side.start).replace("%2", channel);
      EXPECT_EQ(QCoro::waitFor(side.startCall(f)), AudioStatus(c.ok, status));
      EXPECT_EQ(side.running(f), c.runningAfter);
      // Cuts the status prefix off, because the printed line has its own. For the "no key" case on
      // the caster the line is "Error starting audio caster: no_key can key (32 byte)". Where
      // nothing is printed the value goes unused.
      const QString errorText = status.mid(QString("loi goi plugin: ").size());
      // The full list is compared, which also shows that the first, successful start printed
      // nothing.
      EXPECT_EQ(DebugLines::lines(), c.printed ? QStringList{side.startLine + errorText} : QStringList{});
    }
  }
}

TEST(AudioClients, AFailedStopIsReportedAndLeavesTheFlagSet) {
  for (const auto& side : kSides) {
    for (const MethodReply& failure : {MethodReply::Error("busy", "dang dung"), MethodReply::NotImplemented()}) {
      SCOPED_TRACE(side.name);
      Fixture f;
      ScriptedPlugin& native = side.native(f);
      native.reply(side.start, started(true));
      QCoro::waitFor(side.startCall(f));
      ASSERT_TRUE(side.running(f));

      // The first stop fails and the second succeeds, so the same fixture shows that a failed stop
      // can be tried again. A success without a value is enough for the client to report true.
      native.script(side.stop, {failure, MethodReply::Success()});
      EXPECT_FALSE(QCoro::waitFor(side.stopCall(f)));
      EXPECT_TRUE(side.running(f)) << "the native side may still run";
      // An assertion rather than an expectation, because the next line indexes the list. Only the
      // prefix is compared there, as the rest differs between the two failures.
      ASSERT_EQ(DebugLines::lines().size(), 1);
      EXPECT_TRUE(DebugLines::lines()[0].startsWith(side.stopLine));

      EXPECT_TRUE(QCoro::waitFor(side.stopCall(f)));
      EXPECT_FALSE(side.running(f));
    }
  }
}

TEST(AudioClients, StreamReadsCostNoCallWhileStopped) {
  Fixture f;
  // Nothing has been started, so the clients answer by themselves: -1 for a volume and silent
  // levels. The empty call lists below prove that no request went out.
  EXPECT_EQ(QCoro::waitFor(f.caster.getOutVolume()), -1);
  QCoro::waitFor(f.caster.setOutVolume(40));
  QCoro::waitFor(f.caster.showVolumeOsd());
  EXPECT_EQ(QCoro::waitFor(f.caster.getLevels()), AudioLevels::silent());
  EXPECT_EQ(QCoro::waitFor(f.mic.getInVolume()), -1);
  EXPECT_EQ(QCoro::waitFor(f.mic.getLevels()), AudioLevels::silent());
  EXPECT_TRUE(f.casterNative.calls().empty());
  EXPECT_TRUE(f.micNative.calls().empty());

  // The equaliser, the input volume and the log go out whether or not a stream runs.
  QCoro::waitFor(f.caster.setEq(EqSettings().withBand(0, 3.5)));
  // copyWith(false) switches the equaliser off; the gains are still sent.
  QCoro::waitFor(f.mic.setEq(EqSettings().copyWith(false)));
  EXPECT_TRUE(QCoro::waitFor(f.mic.setInVolume(70)));
  QCoro::waitFor(f.mic.logLine("[mic] hello"));
  std::vector<double> gains(10, 0.0);
  gains[0] = 3.5;
  EXPECT_EQ(f.casterNative.last("setEq")->arguments, map({{"enabled", EncodableValue(true)}, {"gains", EncodableValue(gains)}}));
  EXPECT_EQ(f.micNative.last("setEq")->arguments,
            map({{"enabled", EncodableValue(false)}, {"gains", EncodableValue(std::vector<double>(10, 0.0))}}));
  EXPECT_EQ(f.micNative.last("setInVolume")->arguments, map({{"percent", EncodableValue(int32_t(70))}}));
  EXPECT_EQ(f.micNative.last("logLine")->arguments, map({{"line", EncodableValue("[mic] hello")}}));
}

TEST(AudioClients, VolumesAndLevelsWhileRunning) {
  Fixture f;
  // Both flags must be up first. While stopped, the volume and level reads below would return
  // their fallbacks without consuming the scripted replies.
  f.casterNative.reply("startCast", started(true));
  f.micNative.reply("startReceiver", started(true));
  QCoro::waitFor(f.caster.startCast(QString("qel:speaker"), false, 48000, 16, 2, false, kKey, ""));
  QCoro::waitFor(f.mic.startReceiver(std::nullopt, kKey, "", true));

  // The caster takes an integer or a floating-point number, so 62.0 reads as 62. A reply without a
  // value and an error both give -1, the same answer as when no stream runs.
  f.casterNative.script("getOutVolume", {MethodReply::Success(EncodableValue(int32_t(35))),
                                         MethodReply::Success(EncodableValue(62.0)), MethodReply::Success(),
                                         MethodReply::Error("x")});
  EXPECT_EQ(QCoro::waitFor(f.caster.getOutVolume()), 35);
  EXPECT_EQ(QCoro::waitFor(f.caster.getOutVolume()), 62);
  EXPECT_EQ(QCoro::waitFor(f.caster.getOutVolume()), -1);
  EXPECT_EQ(QCoro::waitFor(f.caster.getOutVolume()), -1);

  // The receiver's volume must be an integer.
  f.micNative.script("getInVolume", {MethodReply::Success(EncodableValue(int32_t(80))),
                                     MethodReply::Success(EncodableValue(80.0)), MethodReply::NotImplemented()});
  EXPECT_EQ(QCoro::waitFor(f.mic.getInVolume()), 80);
  EXPECT_EQ(QCoro::waitFor(f.mic.getInVolume()), -1);
  EXPECT_EQ(QCoro::waitFor(f.mic.getInVolume()), -1);

  // Besides a packed vector of doubles, the levels may come as a list of separate values. This one
  // is longer than needed and holds an integer at index 3, which must be converted and not
  // rejected.
  EncodableList mixed;
  for (double v : numbers(120)) mixed.push_back(EncodableValue(v));
  mixed[3] = EncodableValue(int32_t(1));
  EncodableList withText = mixed;
  // One text among the numbers is enough to make the whole reply unusable.
  withText[5] = EncodableValue("x");
  // Two usable replies, then four that give silent levels: one value short of 114, a text inside
  // the list, a vector of float where double is expected, and an error.
  f.casterNative.script("getLevels", {MethodReply::Success(EncodableValue(numbers(114))),
                                      MethodReply::Success(EncodableValue(mixed)),
                                      MethodReply::Success(EncodableValue(numbers(113))),
                                      MethodReply::Success(EncodableValue(withText)),
                                      MethodReply::Success(EncodableValue(std::vector<float>(114, 0.5f))),
                                      MethodReply::Error("x")});
  const AudioLevels floats = QCoro::waitFor(f.caster.getLevels());
  // Index 0 is the level, the bands begin at index 2, and the history ends at index 113.
  EXPECT_EQ(floats.level(), -20.5);
  EXPECT_EQ(floats.bands().front(), 0.002);
  EXPECT_EQ(floats.history().back(), 0.113);
  const AudioLevels list = QCoro::waitFor(f.caster.getLevels());
  // The second band is read from index 3, where the integer 1 was placed.
  EXPECT_EQ(list.bands()[1], 1.0);
  // With 64 entries ending at index 113, the history begins at index 50.
  EXPECT_EQ(list.history().size(), 64u);
  EXPECT_EQ(list.history().back(), 0.113) << "entries after 113 are ignored";
  for (int i = 0; i < 4; ++i) EXPECT_EQ(QCoro::waitFor(f.caster.getLevels()), AudioLevels::silent()) << i;

  f.micNative.reply("getLevels", MethodReply::Success(EncodableValue(numbers(114))));
  EXPECT_EQ(QCoro::waitFor(f.mic.getLevels()).level(), -20.5);
  // Covers the whole test: failed or malformed volume and level reads are not printed.
  EXPECT_TRUE(DebugLines::lines().isEmpty());
}

TEST(AudioClients, SettersPrintOrSwallowFailures) {
  // One row for each setter. These calls return no value, so a printed line is the only sign of
  // failure, and a null prefix marks those that give none. The mic field must match the client
  // used in call, as it selects the plugin whose calls are examined.
  struct Case {
    const char* method;
    std::function<QCoro::Task<void>(Fixture&)> call;
    bool mic;
    EncodableValue args;
    const char* prefix;  // none: silent
  };
  const Case cases[] = {
      {"setOutVolume", [](Fixture& f) { return f.caster.setOutVolume(55); }, false,
       map({{"percent", EncodableValue(int32_t(55))}}), "Error setting output volume: "},
      {"showVolumeOsd", [](Fixture& f) { return f.caster.showVolumeOsd(); }, false, EncodableValue(), nullptr},
      {"setEq", [](Fixture& f) { return f.caster.setEq(EqSettings()); }, false, EqSettings().toChannel(), nullptr},
      {"setGain", [](Fixture& f) { return f.mic.setGainDb(-6.5); }, true, map({{"db", EncodableValue(-6.5)}}),
       "Error setting mic gain: "},
      {"setNoiseSuppression", [](Fixture& f) { return f.mic.setNoiseSuppression(true); }, true,
       map({{"on", EncodableValue(true)}}), "Error setting noise suppression: "},
      {"setEq", [](Fixture& f) { return f.mic.setEq(EqSettings()); }, true, EqSettings().toChannel(), nullptr},
      {"logLine", [](Fixture& f) { return f.mic.logLine("x"); }, true, map({{"line", EncodableValue("x")}}), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Fixture f;
    f.casterNative.reply("startCast", started(true));
    // Needed for setOutVolume and showVolumeOsd, which send nothing while the caster is stopped.
    // The receiver is left stopped, so the rows for it also show that its setters do not wait for
    // a stream.
    QCoro::waitFor(f.caster.startCast(std::nullopt, true, 48000, 16, 2, false, kKey, ""));
    ScriptedPlugin& native = c.mic ? f.micNative : f.casterNative;
    // The first call meets the plugin's default reply and is used to check the arguments; the
    // failures are scripted only afterwards.
    QCoro::waitFor(c.call(f));
    ASSERT_EQ(native.count(c.method), 1);
    EXPECT_EQ(native.last(c.method)->arguments, c.args);

    native.script(c.method, {MethodReply::Error("native", "boom"), MethodReply::NotImplemented()});
    QCoro::waitFor(c.call(f));
    QCoro::waitFor(c.call(f));
    if (c.prefix) {
      ASSERT_EQ(DebugLines::lines().size(), 2);
      // The code and the message are joined by a space, as in "Error setting mic gain: native
      // boom". The second line, from the missing handler, is only counted.
      EXPECT_EQ(DebugLines::lines()[0], QString(c.prefix) + "native boom");
    } else {
      EXPECT_TRUE(DebugLines::lines().isEmpty());
    }
  }

  // Format changes answer like a start, print nothing and leave the flag alone.
  Fixture f;
  // This fixture has no running caster, yet the format calls still reach the plugin. The replies
  // cover a refusal, a channel error and a text where a map is expected; the last two give the
  // same status texts as a failed start.
  f.casterNative.script("setFormat", {started(false, "dinh dang khong ho tro"), MethodReply::Error("x", "y"),
                                      MethodReply::Success(EncodableValue("ok"))});
  EXPECT_EQ(QCoro::waitFor(f.caster.setFormat(22050, 8, 6)), AudioStatus(false, "dinh dang khong ho tro"));
  EXPECT_EQ(QCoro::waitFor(f.caster.setFormat(48000, 16, 2)), AudioStatus(false, "loi goi plugin: x y"));
  EXPECT_EQ(QCoro::waitFor(f.caster.setFormat(48000, 16, 2)), AudioStatus(false, "plugin tra ve sai dinh dang"));
  EXPECT_EQ(f.casterNative.last("setFormat")->arguments,
            map({{"sampleRate", EncodableValue(int32_t(48000))}, {"bits", EncodableValue(int32_t(16))},
                 {"channels", EncodableValue(int32_t(2))}}));
  EXPECT_FALSE(f.caster.casting());
  f.micNative.script("setInVolume", {MethodReply::Success(EncodableValue(int32_t(1))), MethodReply::Error("x")});
  // Both calls report failure by returning false; the check at the end of the test shows that
  // nothing is printed as well.
  EXPECT_FALSE(QCoro::waitFor(f.mic.setInVolume(-1)));
  EXPECT_FALSE(QCoro::waitFor(f.mic.setInVolume(10)));
  // Only a boolean true counts as a driver being present. A reply without a value and a missing
  // handler both read as absent.
  f.casterNative.script("isAudioDriverPresent", {MethodReply::Success(EncodableValue(true)), MethodReply::Success(),
                                                 MethodReply::NotImplemented()});
  EXPECT_TRUE(QCoro::waitFor(f.caster.isDriverPresent()));
  EXPECT_FALSE(QCoro::waitFor(f.caster.isDriverPresent()));
  EXPECT_FALSE(QCoro::waitFor(f.caster.isDriverPresent()));
  EXPECT_TRUE(DebugLines::lines().isEmpty());
}

TEST(AudioClients, DeviceLists) {
  Fixture f;
  const EncodableValue speaker = map({{"id", EncodableValue("qel:speaker")}, {"name", EncodableValue("QEL speaker")},
                                      {"isDefault", EncodableValue(false)}});
  // Has no name entry, which must give a device with an empty name and not fail the list.
  const EncodableValue headset = map({{"id", EncodableValue("{h}")}, {"isDefault", EncodableValue(true)}});
  f.casterNative.script("listAudioDevices",
                        {MethodReply::Success(EncodableList{speaker, headset}), MethodReply::Success(EncodableValue()),
                         MethodReply::Success(EncodableList{speaker, EncodableValue("x")}), MethodReply::Error("x", "y")});
  const QList<AudioDevice> want{{"qel:speaker", false, "QEL speaker"}, {"{h}", true, ""}};
  EXPECT_EQ(QCoro::waitFor(f.caster.listDevices()), want);
  // A reply without a value is an empty list and not an error. The debug lines are checked
  // straight after it, before the two failing calls add theirs.
  EXPECT_TRUE(QCoro::waitFor(f.caster.listDevices()).isEmpty());
  EXPECT_TRUE(DebugLines::lines().isEmpty());
  EXPECT_TRUE(QCoro::waitFor(f.caster.listDevices()).isEmpty()) << "an element that is not a map fails the whole list";
  EXPECT_EQ(QCoro::waitFor(f.caster.listDevices()), QList<AudioDevice>{});
  // One line each from the malformed list and the channel error. To the caller both look like
  // having no devices.
  ASSERT_EQ(DebugLines::lines().size(), 2);
  EXPECT_TRUE(DebugLines::lines()[0].startsWith("Error listing audio devices: "));
  EXPECT_EQ(DebugLines::lines()[1], "Error listing audio devices: x y");

  f.micNative.script("listAudioDevices", {MethodReply::Success(EncodableList{headset}), MethodReply::NotImplemented()});
  EXPECT_EQ(QCoro::waitFor(f.mic.listDevices()), QList<AudioDevice>{want[1]});
  EXPECT_TRUE(QCoro::waitFor(f.mic.listDevices()).isEmpty());
  // The receiver uses its own prefix, so the log shows which of the two clients failed to list.
  EXPECT_TRUE(DebugLines::lines().last().startsWith("Error listing mic output devices: "));
}
