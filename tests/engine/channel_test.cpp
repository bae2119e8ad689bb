#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>
#include <unistd.h>

#include <QCoreApplication>
#include <QCoroTask>

#include "engine/app_channel.h"
#include "engine/assets.h"
#include "engine/engine.h"
#include "tests/support/qt_app.h"

using namespace engine;
using testing_support::runUntil;

namespace {

// Awaits a task from a test body by running the loop until it is done.
template <typename T>
T await(QCoro::Task<T> task) {
  std::optional<T> out;
  auto run = [&]() -> QCoro::Task<> { out = co_await std::move(task); };
  auto t = run();
  EXPECT_TRUE(runUntil([&] { return out.has_value(); }));
  return std::move(*out);
}

EncodableValue EveryKind() {
  EncodableMap inner{{EncodableValue("k"), EncodableValue(int32_t(1))}, {EncodableValue(int32_t(7)), EncodableValue()}};
  return EncodableMap{
      {"null", EncodableValue()},
      {"bool", true},
      {"i32", int32_t(-5)},
      {"i64", int64_t(1) << 40},
      {"double", 2.5},
      {"string", "tiếng Việt"},
      {"bytes", std::vector<uint8_t>{0, 1, 255}},
      {"i32s", std::vector<int32_t>{1, -2}},
      {"i64s", std::vector<int64_t>{int64_t(1) << 50}},
      {"f32s", std::vector<float>{1.5f}},
      {"f64s", std::vector<double>{0.25, -1}},
      {"list", EncodableList{EncodableValue(false), EncodableValue("x"), EncodableValue(inner)}},
      {"map", inner},
  };
}

}  // namespace

TEST(Channel, EveryValueKindComesBackUnchanged) {
  testing_support::qtApp();
  BinaryMessenger messenger;
  MethodChannel native(&messenger, "com.qel/test");
  native.SetMethodCallHandler([](const MethodCall& call, std::unique_ptr<MethodResult> result) {
    if (call.method == "echo") return result->Success(call.arguments);
    result->NotImplemented();
  });
  AppChannel app(&messenger, "com.qel/test");
  const auto sent = EveryKind();
  auto reply = await(app.invoke("echo", sent));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value, sent);
  // Kinds stay apart.
  const auto& m = *AsMap(reply.value);
  EXPECT_NE(Find(m, "bytes")->get_if<std::vector<uint8_t>>(), nullptr);
  EXPECT_EQ(Find(m, "i32s")->get_if<std::vector<uint8_t>>(), nullptr);
  EXPECT_EQ(Find(m, "bool")->LongValue(), std::nullopt);
  EXPECT_FALSE(EncodableValue(true) == EncodableValue(int32_t(1)));
  EXPECT_FALSE(EncodableValue(int32_t(3)) == EncodableValue(int64_t(3)));
}

TEST(Channel, RepliesNotImplementedErrorAndNeverInsideTheCall) {
  testing_support::qtApp();
  BinaryMessenger messenger;
  MethodChannel native(&messenger, "com.qel/test");
  native.SetMethodCallHandler([](const MethodCall& call, std::unique_ptr<MethodResult> result) {
    if (call.method == "fail") return result->Error("bad_args", "missing ips/port", EncodableValue(int32_t(9)));
    if (call.method == "silent") return;  // dropped without an answer
    result->NotImplemented();
  });
  AppChannel app(&messenger, "com.qel/test");

  bool replied = false;
  MethodReply got;
  app.invoke("fail", {}, [&](MethodReply r) {
    replied = true;
    got = std::move(r);
  });
  EXPECT_FALSE(replied) << "the reply must wait for a later turn";
  ASSERT_TRUE(runUntil([&] { return replied; }));
  EXPECT_EQ(got.kind, MethodReply::Kind::kError);
  EXPECT_EQ(got.code, "bad_args");
  EXPECT_EQ(got.message, "missing ips/port");
  EXPECT_EQ(got.details, EncodableValue(int32_t(9)));

  EXPECT_EQ(await(app.invoke("nope")).kind, MethodReply::Kind::kNotImplemented);
  EXPECT_EQ(await(app.invoke("silent")).kind, MethodReply::Kind::kNotImplemented);
  AppChannel nobody(&messenger, "com.qel/absent");
  EXPECT_EQ(await(nobody.invoke("x")).kind, MethodReply::Kind::kNotImplemented);
}

TEST(Channel, NativeCallsReachTheAppOnALaterTurnFromAnyThread) {
  testing_support::qtApp();
  BinaryMessenger messenger;
  MethodChannel native(&messenger, "com.qel/usb_host");
  AppChannel app(&messenger, "com.qel/usb_host");
  std::vector<std::string> seen;
  app.setHandler([&](const MethodCall& call, std::unique_ptr<MethodResult> result) {
    seen.push_back(call.method);
    result->Success();
  });
  native.InvokeMethod("muxPush", EncodableMap{{"events", EncodableList{"mux_up"}}});
  EXPECT_TRUE(seen.empty());
  std::thread worker([&] { native.InvokeMethod("muxPush2", {}); });
  worker.join();
  ASSERT_TRUE(runUntil([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen[0], "muxPush");
}

// Every call still open when the messenger goes away is answered "channel closed" on a later turn;
// a call already answered keeps its answer. Both ways of going away: Shutdown and destruction.
TEST(Channel, ClosingCompletesEveryOpenCallOnce) {
  testing_support::qtApp();
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "shut down");
    auto messenger = std::make_unique<BinaryMessenger>();
    std::vector<std::unique_ptr<MethodResult>> held;  // answered only after the close
    MethodChannel native(messenger.get(), "com.qel/test");
    native.SetMethodCallHandler([&](const MethodCall& call, std::unique_ptr<MethodResult> result) {
      if (call.method == "answer") return result->Success(EncodableValue("done"));
      held.push_back(std::move(result));
    });
    AppChannel app(messenger.get(), "com.qel/test");
    int appHandlerCalls = 0;
    app.setHandler([&](const MethodCall&, std::unique_ptr<MethodResult> result) {
      ++appHandlerCalls;
      held.push_back(std::move(result));
    });

    std::map<std::string, std::vector<MethodReply>> replies;
    auto record = [&replies](std::string name) {
      return [&replies, name](MethodReply r) { replies[name].push_back(std::move(r)); };
    };
    // An awaiting task whose native handler holds the call.
    std::optional<MethodReply> awaited;
    auto run = [&]() -> QCoro::Task<> { awaited = co_await app.invoke("hold"); };
    auto task = run();
    // A native call that the application layer holds.
    native.InvokeMethod("appHolds", {}, record("appHolds"));
    testing_support::spin();
    ASSERT_EQ(appHandlerCalls, 1);
    // A native call still queued, and a call answered whose reply is still on its way.
    native.InvokeMethod("queued", {}, record("queued"));
    app.invoke("answer", {}, record("answer"));

    if (destroy) {
      messenger.reset();
    } else {
      messenger->Shutdown();
    }
    EXPECT_FALSE(awaited.has_value()) << "never inside the close";
    EXPECT_TRUE(replies.empty());
    ASSERT_TRUE(runUntil([&] { return awaited.has_value() && replies.size() == 3; }));
    held.clear();  // late answers reach nobody
    testing_support::spin();

    EXPECT_EQ(awaited->kind, MethodReply::Kind::kError);
    EXPECT_EQ(awaited->code, "channel closed");
    for (const char* name : {"appHolds", "queued"}) {
      ASSERT_EQ(replies[name].size(), 1u) << name;
      EXPECT_EQ(replies[name][0].kind, MethodReply::Kind::kError) << name;
      EXPECT_EQ(replies[name][0].code, kChannelClosed) << name;
    }
    ASSERT_EQ(replies["answer"].size(), 1u);
    EXPECT_EQ(replies["answer"][0].value, EncodableValue("done"));
    EXPECT_EQ(appHandlerCalls, 1) << "a queued call is not delivered after the close";
  }
}

// A channel that outlives its messenger (a task's late step after the engine ended) answers
// "channel closed" on a later turn of the loop and touches nothing of the messenger.
TEST(ChannelTest, AChannelOutlivingItsMessengerAnswersClosed) {
  testing_support::qtApp();
  auto messenger = std::make_unique<BinaryMessenger>();
  AppChannel app(messenger.get(), "com.qel/test");
  messenger.reset();
  std::optional<MethodReply> reply;
  app.invoke("late", {}, [&](MethodReply r) { reply = std::move(r); });
  EXPECT_FALSE(reply.has_value()) << "never inside the call";
  std::optional<MethodReply> awaited;
  auto run = [&]() -> QCoro::Task<> { awaited = co_await app.invoke("later"); };
  auto task = run();
  app.setHandler([](const MethodCall&, std::unique_ptr<MethodResult>) {});
  ASSERT_TRUE(runUntil([&] { return reply.has_value() && awaited.has_value(); }));
  EXPECT_EQ(reply->code, kChannelClosed);
  EXPECT_EQ(awaited->code, kChannelClosed);
}

// When the application object goes away with replies still queued, they are delivered then; with
// no application object at all, at once. Gives 0 when both callers had "channel closed".
static int CallersAnsweredAfterTheLoop() {
  static int argc = 1;
  static char arg0[] = "qel-test";
  static char* argv[] = {arg0, nullptr};
  auto* loop = new QCoreApplication(argc, argv);
  std::vector<std::unique_ptr<MethodResult>> held;
  auto messenger = std::make_unique<BinaryMessenger>();
  MethodChannel native(messenger.get(), "com.qel/test");
  native.SetMethodCallHandler(
      [&](const MethodCall&, std::unique_ptr<MethodResult> result) { held.push_back(std::move(result)); });
  AppChannel app(messenger.get(), "com.qel/test");
  std::optional<MethodReply> first;
  auto run = [&]() -> QCoro::Task<> { first = co_await app.invoke("hold"); };
  auto task = run();
  messenger->Shutdown();  // the reply is queued, and the loop never turns again
  delete loop;
  const bool firstDone = first && first->code == kChannelClosed;
  // No loop any more: a call that can never be delivered ends with its messenger.
  auto second = std::make_unique<BinaryMessenger>();
  std::optional<MethodReply> late;
  second->Invoke(BinaryMessenger::Side::kNative, "com.qel/test", MethodCall{"x", {}},
                 [&](MethodReply r) { late = std::move(r); });
  second.reset();
  const bool lateDone = late && late->code == kChannelClosed;
  return firstDone && lateDone ? 0 : 1;
}

// Runs in a process of its own, which owns its loop.
TEST(ChannelDeathTest, NoCallerWaitsPastTheEndOfTheLoop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(CallersAnsweredAfterTheLoop()), ::testing::ExitedWithCode(0), "");
}

TEST(Engine, RegistrarsOwnPluginsUntilShutdownLastRegisteredFirst) {
  testing_support::qtApp();
  std::vector<std::string> destroyed;
  struct P : Plugin {
    P(std::vector<std::string>* log, std::string n) : log(log), name(std::move(n)) {}
    ~P() override { log->push_back(name); }
    std::vector<std::string>* log;
    std::string name;
  };
  {
    Engine engine(Project::FromDataFolder("/nonexistent"));
    auto* a = engine.GetRegistrarForPlugin("A");
    EXPECT_EQ(a, engine.GetRegistrarForPlugin("A"));
    a->AddPlugin(std::make_unique<P>(&destroyed, "A"));
    engine.GetRegistrarForPlugin("B")->AddPlugin(std::make_unique<P>(&destroyed, "B"));
    EXPECT_EQ(engine.PluginCount(), 2u);
    EXPECT_FALSE(engine.Run(nullptr));
    EXPECT_FALSE(engine.lastError().empty());
    EXPECT_TRUE(destroyed.empty());
  }
  EXPECT_EQ(destroyed, (std::vector<std::string>{"B", "A"}));
}

TEST(Engine, AssetBundleStaysInsideItsFolder) {
  // A private scratch folder: the bundle lives below it, the file outside the bundle beside it.
  std::string tmpl = (std::filesystem::temp_directory_path() / "qel-assets-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path scratch = tmpl;
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{scratch};
  const auto dir = scratch / "assets";
  std::filesystem::create_directories(dir / "fonts");
  { std::ofstream(dir / "fonts" / "a.txt") << "abc"; }
  { std::ofstream(scratch / "secret.txt") << "no"; }
  AssetBundle bundle(dir);
  EXPECT_EQ(bundle.Load("fonts/a.txt"), "abc");
  EXPECT_EQ(bundle.Load("../secret.txt"), std::nullopt);
  EXPECT_EQ(bundle.Load((dir / "fonts" / "a.txt").string()), std::nullopt);
  EXPECT_EQ(bundle.Load("fonts"), std::nullopt);
}
