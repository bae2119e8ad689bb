// The encoder GPU preference: the GPU list reply, the short adapter names, the one shared
// initialisation and the pushes of the effective choice.
#include "app/common/store/preferences.h"
#include "app/services/screen/encoder_gpu_pref.h"
#include "app/services/screen/stream_engine.h"
#include "tests/services/client_test_support.h"
#include "tests/support/qt_app.h"
#include "tests/support/peers/scripted_plugin.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTemporaryDir>

using namespace app;
using namespace routes_test;
using client_test::map;

namespace {

// Builds one entry of a getEncoderGpus reply. Name, vendor and capture are passed as
// EncodableValue, so a test can hand in null, text or another integer width where the parser
// expects something else.
EncodableValue gpu(const char* backend, EncodableValue name, EncodableValue vendor = EncodableValue(int32_t(0x10DE)),
                   EncodableValue capture = EncodableValue(false)) {
  return map({{"backend", EncodableValue(backend)}, {"name", name}, {"vendor", vendor}, {"capture", capture}});
}

// Members are built in declaration order and destroyed in reverse, and that order matters: the Qt
// application comes first, dir must exist before prefs asks for file(), and pref needs both
// messenger and prefs. Reordering the fields would break this even with the constructor's
// initialiser list unchanged.
struct Fixture {
  Fixture() : native(&messenger, EncoderGpuPref::kChannel), prefs(file()), pref(&messenger, prefs) {}
  std::filesystem::path file() const { return std::filesystem::path(dir.path().toStdString()) / "prefs.json"; }
  // Lists the backends sent with setEncoderGpu in call order. A push without a text "backend"
  // appears as "?", so a malformed call fails the comparison instead of vanishing from it.
  std::vector<std::string> pushes() const {
    std::vector<std::string> out;
    for (const auto& call : native.calls()) {
      if (call.method == "setEncoderGpu") out.push_back(engine::GetString(call.ArgumentMap(), "backend").value_or("?"));
    }
    return out;
  }
  // The comma operator runs qtApp() for its effect and stores true; being the first member makes
  // it run before the others are built.
  bool app = (testing_support::qtApp(), true);
  QTemporaryDir dir;
  engine::BinaryMessenger messenger;
  ScriptedPlugin native;
  Preferences prefs;
  EncoderGpuPref pref;
};

}  // namespace

TEST(EncoderGpuPref, ParseGpuList) {
  const EncodableValue reply = EncodableList{
      gpu("nvenc", EncodableValue("  NVIDIA GeForce RTX 4070 "), EncodableValue(int32_t(0x10DE)), EncodableValue(true)),
      gpu("nvenc", EncodableValue("second NVIDIA")),                     // the first entry of a backend wins
      gpu("vaapi", EncodableValue("Mesa")),                              // unknown backend
      EncodableValue("not a map"),                                       // skipped
      gpu("amf", EncodableValue(""), EncodableValue("0x1002"), EncodableValue(int32_t(1))),
      map({{"name", EncodableValue("no backend")}}),
      gpu("qsv", EncodableValue(), EncodableValue(int64_t(0x8086))),
  };
  // Three of the seven entries survive, in reply order. The name is trimmed, and an empty or null
  // one is replaced by the maker's name ("AMD", "Intel"). A vendor given as text becomes 0 while a
  // 64-bit integer is accepted, and capture given as the integer 1 reads as false.
  const QList<EncoderGpu> want{
      {"nvenc", "NVIDIA GeForce RTX 4070", 0x10DE, true},
      {"amf", "AMD", 0, false},
      {"qsv", "Intel", 0x8086, false},
  };
  EXPECT_EQ(parseGpuList(reply), want);
  // A null reply and a lone map outside a list both give an empty list, so a caller needs no
  // separate error path.
  EXPECT_TRUE(parseGpuList(EncodableValue()).isEmpty());
  EXPECT_TRUE(parseGpuList(map({{"backend", EncodableValue("nvenc")}})).isEmpty());
  EXPECT_EQ(want[0].toString(), "EncoderGpu(nvenc, NVIDIA GeForce RTX 4070, capture=true)");
}

TEST(EncoderGpuPref, ShortGpuName) {
  const std::pair<const char*, const char*> cases[] = {
      {"NVIDIA GeForce RTX 4070", "GeForce RTX 4070"},
      {"nvidia GeForce GTX", "GeForce GTX"},  // prefix matched in any case
      {"NVIDIA ABC", "NVIDIA ABC"},            // three characters after it: kept
      {"AMD 780", "AMD 780"},
      {"AMD Radeon(TM) RX 7800", "Radeon RX 7800"},
      {"Intel(R) UHD Graphics 770", "Intel UHD Graphics 770"},
      {"Intel (r) Arc\u2122  A770\u00ae", "Intel Arc A770"},
      {"  Microsoft Basic (c) Adapter  ", "Microsoft Basic Adapter"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(shortGpuName(QString::fromUtf8(name)), want) << name;

  // The "auto" item comes first with the caller's translated label, then the GPUs in list order.
  // The backend is the key and the short name is the text shown.
  const QList<EncoderGpu> gpus{{"nvenc", "NVIDIA GeForce RTX 4070", 0x10DE, true}, {"qsv", "Intel(R) Arc", 0, false}};
  const QList<QPair<QString, QString>> items{{"auto", "Tự động"}, {"nvenc", "GeForce RTX 4070"}, {"qsv", "Intel Arc"}};
  EXPECT_EQ(EncoderGpuPref::dropdownItems(gpus, "Tự động"), items);
}

TEST(EncoderGpuPref, EffectiveBackendAndNormalize) {
  const QList<EncoderGpu> intelOnly{{"qsv", "Intel", 0x8086, true}};
  // A choice takes effect only if the list has an entry for its backend: amf against a list
  // holding just qsv gives auto.
  EXPECT_EQ(EncoderGpuPref::effectiveBackend("qsv", intelOnly), "qsv");
  EXPECT_EQ(EncoderGpuPref::effectiveBackend("amf", intelOnly), "auto");
  EXPECT_EQ(EncoderGpuPref::effectiveBackend("auto", intelOnly), "auto");
  // Backend names are compared with their case, so "NVENC" counts as unknown and turns into auto,
  // as a missing value does.
  EXPECT_EQ(EncoderGpuPref::normalize(QString("NVENC")), "auto");
  EXPECT_EQ(EncoderGpuPref::normalize(std::nullopt), "auto");
  EXPECT_EQ(EncoderGpuPref::normalize(QString("amf")), "amf");
}

TEST(EncoderGpuPref, StoredChoicePushedOnceBeforeTheFirstCast) {
  Fixture f;
  // The fixture has already built pref, so this value reaches it only because the store is read
  // later than the constructor, at initialisation.
  ASSERT_TRUE(f.prefs.setString("screen_encoder_gpu", "qsv"));
  f.native.reply("getEncoderGpus", MethodReply::Success(EncodableList{gpu("qsv", EncodableValue("Intel Arc"))}));
  f.native.reply("startCast", MethodReply::Success(map({{"casting", EncodableValue(true)}})));
  // Keeping the list reply back leaves the initialisation pending, so the second caller below
  // arrives while the first still waits. Without the hold the two might simply run one after the
  // other.
  f.native.hold("getEncoderGpus");
  // The spy has to exist before the initialisation starts, or the single signal checked at the end
  // would be missed.
  QSignalSpy changed(&f.pref, &EncoderGpuPref::changed);
  StreamEngine engine(&f.messenger, nullptr, &f.pref);

  // Concurrent first callers share one initialisation.
  auto first = engine.startEngine(QByteArray(32, 'a'), QByteArray(32, 'b'), "", false);
  // QCoro tasks start running when called, so both callers are already under way before either is
  // awaited.
  auto second = f.pref.ensureReady();
  // Waits until the request has reached the plugin; releasing earlier would leave nothing to
  // release.
  ASSERT_TRUE(testing_support::runUntil([&] { return f.native.heldCount("getEncoderGpus") == 1; }));
  f.native.release("getEncoderGpus");
  EXPECT_TRUE(QCoro::waitFor(std::move(first)));
  QCoro::waitFor(std::move(second));
  // A second cast after the initialisation must neither ask for the list nor push again; the
  // counts below cover all three callers.
  EXPECT_TRUE(QCoro::waitFor(engine.startEngine(QByteArray(32, 'a'), QByteArray(32, 'b'), "", false)));

  EXPECT_EQ(f.native.count("getEncoderGpus"), 1);
  EXPECT_EQ(f.pushes(), std::vector<std::string>{"qsv"});
  EXPECT_EQ(f.pref.chosen(), "qsv");
  EXPECT_EQ(f.pref.lastPushed(), "qsv");
  EXPECT_EQ(changed.count(), 1);
}

TEST(EncoderGpuPref, ChoiceWithoutItsGpuPushesAuto) {
  Fixture f;
  ASSERT_TRUE(f.prefs.setString("screen_encoder_gpu", "amf"));
  f.native.reply("getEncoderGpus", MethodReply::Success(EncodableList{gpu("nvenc", EncodableValue("NVIDIA X"))}));
  QCoro::waitFor(f.pref.ensureReady());
  // The chosen value and the effective one are kept apart: amf stays chosen although the list has
  // just nvenc, and auto is what the plugin receives.
  EXPECT_EQ(f.pref.chosen(), "amf");
  EXPECT_EQ(f.pref.effective(), "auto");
  EXPECT_EQ(f.pushes(), std::vector<std::string>{"auto"});
}

TEST(EncoderGpuPref, WithoutThePluginTheChoiceIsAutoAndThePushIsRetried) {
  Fixture f;
  f.native.script("getEncoderGpus", {MethodReply::NotImplemented()});
  // The first push fails and the second succeeds, which lets the test tell a retry from a push
  // that was skipped.
  f.native.script("setEncoderGpu", {MethodReply::NotImplemented(), MethodReply::Success()});
  QCoro::waitFor(f.pref.ensureReady());
  EXPECT_TRUE(f.pref.gpus().isEmpty());
  EXPECT_EQ(f.pref.chosen(), "auto");
  EXPECT_EQ(f.pref.lastPushed(), std::nullopt) << "a failed push is not remembered";

  // The next push (a refreshed list) tries again.
  f.native.reply("getEncoderGpus", MethodReply::Success(EncodableList{gpu("nvenc", EncodableValue("NVIDIA X"))}));
  QCoro::waitFor(f.pref.refreshGpus());
  // The effective choice is auto both before and after the refresh. The second push happens
  // because lastPushed was still empty; had the failed one been remembered, auto would equal auto
  // and nothing would be sent.
  EXPECT_EQ(f.pushes(), (std::vector<std::string>{"auto", "auto"}));
  EXPECT_EQ(f.pref.lastPushed(), "auto");
}

TEST(EncoderGpuPref, SelectStoresNotifiesAndPushes) {
  Fixture f;
  f.native.reply("getEncoderGpus", MethodReply::Success(EncodableList{gpu("nvenc", EncodableValue("NVIDIA X"))}));
  QSignalSpy changed(&f.pref, &EncoderGpuPref::changed);

  // No ensureReady() comes before this, so select() runs the initialisation itself. That accounts
  // for the first notice and for the first "auto" push.
  QCoro::waitFor(f.pref.select("NVENC"));  // not a backend name: auto, no change
  EXPECT_EQ(f.pref.chosen(), "auto");
  // A selection that leaves the choice as it was writes nothing, so the key stays absent instead
  // of holding "auto".
  EXPECT_EQ(f.prefs.getString("screen_encoder_gpu"), std::nullopt);
  EXPECT_EQ(changed.count(), 1);  // the initialisation

  QCoro::waitFor(f.pref.select("nvenc"));
  EXPECT_EQ(f.pref.chosen(), "nvenc");
  EXPECT_EQ(f.prefs.getString("screen_encoder_gpu"), "nvenc");
  EXPECT_EQ(changed.count(), 2);
  EXPECT_EQ(f.pushes(), (std::vector<std::string>{"auto", "nvenc"}));

  // The same list again: no push, no notice.
  QCoro::waitFor(f.pref.refreshGpus());
  EXPECT_EQ(f.pushes().size(), 2u);
  EXPECT_EQ(changed.count(), 2);

  // The NVIDIA GPU is gone: the effective choice falls back to auto.
  f.native.reply("getEncoderGpus", MethodReply::Success(EncodableList{}));
  QCoro::waitFor(f.pref.refreshGpus());
  // With an empty list nvenc has no entry, so the effective choice becomes auto. That differs from
  // the last push, nvenc, and is therefore sent.
  EXPECT_EQ(f.pushes(), (std::vector<std::string>{"auto", "nvenc", "auto"}));
  EXPECT_EQ(changed.count(), 3);
}
