// The Wi-Fi Direct and Bluetooth LE clients, the pair-request poller and the throughput meter.
#include "app/services/links/ble_client.h"
#include "app/common/channel_call.h"
#include "app/services/links/pair_requests.h"
#include "app/common/store/preferences.h"
#include "app/services/links/throughput_meter.h"
#include "app/services/links/wifi_direct_client.h"
#include "tests/support/manual_clock.h"
#include "tests/support/qt_app.h"
#include "tests/support/temp_env.h"
#include "tests/wfd/scripted_wifi_direct.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>
#include <exception>
#include <limits>

namespace wfd_test {
namespace {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;

// Runs the loop until the task finished; its value, or the exception it threw.
template <typename T>
struct Outcome {
  // Empty when the task threw, so comparing it with an expected value fails the test.
  std::optional<T> value;
  std::exception_ptr error;
};

// The shared pointers are taken by value, so the coroutine keeps them alive. A task that finishes
// after await has given up then still writes to valid memory.
template <typename T>
QCoro::Task<void> collect(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> out, std::shared_ptr<bool> done) {
  try {
    out->value = co_await std::move(task);
  } catch (...) {
    out->error = std::current_exception();
  }
  *done = true;
}

template <typename T>
Outcome<T> await(QCoro::Task<T> task) {
  auto out = std::make_shared<Outcome<T>>();
  auto done = std::make_shared<bool>(false);
  // The task starts at once and runs to its first suspension; the event loop in the next line
  // carries it on from there.
  collect(std::move(task), out, done);
  EXPECT_TRUE(testing_support::runUntil([&] { return *done; }));
  return *out;
}

struct Unit {};
// Gives a void task a value, because Outcome<void> would need a std::optional<void>, which does
// not exist. Exceptions pass through co_await to the caller.
QCoro::Task<Unit> unit(QCoro::Task<void> task) {
  co_await std::move(task);
  co_return Unit{};
}

// Tells three outcomes apart: no exception gives nullopt, a ChannelError gives its code, and
// anything else gives "<other>", which cannot be mistaken for success.
std::optional<QString> errorCode(const std::exception_ptr& e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const app::ChannelError& err) {
    return err.code();
  } catch (...) {
    return QString("<other>");
  }
  return std::nullopt;
}

class WifiDirectClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::qtApp();
    env = std::make_unique<testing_support::TempEnv>();
    prefs = std::make_unique<app::Preferences>(env->dir() / "prefs.json");
    plugin = std::make_unique<ScriptedWifiDirect>(&messenger);
    client = std::make_unique<app::WifiDirectClient>(&messenger, *prefs);
  }
  // The order of these members matters: they are destroyed from the bottom up, so the client goes
  // before the messenger and preferences it was given.
  std::unique_ptr<testing_support::TempEnv> env;
  engine::BinaryMessenger messenger;
  std::unique_ptr<app::Preferences> prefs;
  std::unique_ptr<ScriptedWifiDirect> plugin;
  std::unique_ptr<app::WifiDirectClient> client;
};

// Replies are loosely typed, and converting NaN, infinity or an oversized double to int is
// undefined in C++. Values that do not fit, negative ones and other kinds must therefore read as
// 0.
TEST_F(WifiDirectClientTest, NumbersFromTheNativeSideAreCheckedBeforeConversion) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    EncodableValue reply;
    int freq;
    int dropped;
  };
  // Fractions are cut, so 3.9 gives 3. The int64 3'000'000'000 is a valid reply type but exceeds
  // the int maximum of 2147483647, so it gives 0 instead of wrapping. Text and true are not
  // converted, even though "5180" looks like a number.
  const Case cases[] = {
      {EncodableValue(), 0, 0},
      {int32_t{5180}, 5180, 5180},
      {int64_t{2412}, 2412, 2412},
      {5745.0, 5745, 5745},
      {3.9, 3, 3},
      {nan, 0, 0},
      {inf, 0, 0},
      {-inf, 0, 0},
      {int32_t{-1}, 0, 0},
      {1e12, 0, 0},
      {1e300, 0, 0},
      {std::numeric_limits<int64_t>::max(), 0, 0},
      {int64_t{3'000'000'000}, 0, 0},
      {EncodableValue("5180"), 0, 0},
      {true, 0, 0},
      {EncodableList{int32_t{5}}, 0, 0},
  };
  for (const auto& c : cases) {
    plugin->replies["wlan_freq"] = c.reply;
    plugin->replies["wgo_drop"] = c.reply;
    EXPECT_EQ(await(client->staFreqMhz()).value, c.freq) << testing::PrintToString(c.freq);
    EXPECT_EQ(await(client->wgoDrop("x")).value, c.dropped);
  }
}

// No reply at all counts as success for connectPeer but as false for the other two. A reply of the
// wrong kind, such as "true" or 1, is false for all three, so the connect default covers only a
// missing value.
TEST_F(WifiDirectClientTest, MissingRepliesAndFlagsReadWithTheirDefaults) {
  struct Case {
    EncodableValue reply;
    bool connect;
    bool rejoin;
    bool start;
  };
  const Case cases[] = {
      {EncodableValue(), true, false, false},
      {true, true, true, true},
      {false, false, false, false},
      {EncodableValue("true"), false, false, false},
      {int32_t{1}, false, false, false},
  };
  for (const auto& c : cases) {
    plugin->replies["connect_peer"] = c.reply;
    plugin->replies["rejoin_peer"] = c.reply;
    plugin->replies["wgo_start"] = c.reply;
    EXPECT_EQ(await(client->connectPeer("p1")).value, c.connect);
    EXPECT_EQ(await(client->rejoinPeer("p1")).value, c.rejoin);
    EXPECT_EQ(await(client->wgoStart()).value, c.start);
  }

  // A list where a map is expected reads as an empty map, not as an error.
  plugin->replies["client_status"] = EncodableList{};
  EXPECT_TRUE(await(client->clientStatus()).value->empty());
  // The entry with the integer key is dropped and the one with the text key stays, hence a size of
  // 1.
  plugin->replies["wgo_status"] = EncodableMap{{int32_t{1}, true}, {EncodableValue("running"), true}};
  const auto status = await(client->wgoStatus()).value;
  EXPECT_EQ(status->size(), 1u);
  EXPECT_TRUE(app::mapFlag(*status, "running"));

  plugin->replies["peer_list"] = EncodableValue();
  EXPECT_TRUE(await(client->peerList()).value->isEmpty());
  // Entries that are not maps are skipped one by one: of the three, only the middle one is left,
  // and it moves to index 0.
  plugin->replies["peer_list"] =
      EncodableList{EncodableValue("junk"), EncodableMap{{EncodableValue("id"), EncodableValue("p1")}}, int32_t{3}};
  const auto peers = await(client->peerList()).value;
  ASSERT_EQ(peers->size(), 1);
  EXPECT_EQ(app::mapText(peers->at(0), "id"), "p1");
}

// Error codes from the plugin must arrive unchanged as ChannelError. hotspotOn is the exception:
// it only feeds a warning, so a failure there reads as false.
TEST_F(WifiDirectClientTest, ChannelFailuresReachTheCallerExceptTheHotspotQuery) {
  EXPECT_EQ(errorCode(await(client->connectPeer(QString())).error), std::nullopt);  // "" is still an id
  plugin->failures["connect_peer"] = {"noid", "thiếu id peer"};
  EXPECT_EQ(errorCode(await(client->connectPeer("p")).error), QString("noid"));
  plugin->failures["wgo_expect"] = {"noname", "thiếu tên"};
  EXPECT_EQ(errorCode(await(unit(client->wgoExpect(""))).error), QString("noname"));
  plugin->failures["client_status"] = {"boom", ""};
  EXPECT_EQ(errorCode(await(client->clientStatus()).error), QString("boom"));

  // No plugin at all.
  engine::BinaryMessenger empty;
  // With no handler on the messenger the call itself fails, which scanPeers passes on and
  // hotspotOn swallows.
  app::WifiDirectClient lonely(&empty, *prefs);
  EXPECT_TRUE(await(unit(lonely.scanPeers())).error);
  EXPECT_EQ(await(lonely.hotspotOn()).value, false);
  plugin->failures["hotspot_on"] = {"x", ""};
  EXPECT_EQ(await(client->hotspotOn()).value, false);
}

TEST_F(WifiDirectClientTest, HotspotWarningComesBeforeConnectAndGroupStart) {
  QSignalSpy blocking(client.get(), &app::WifiDirectClient::hotspotBlocking);
  await(client->connectPeer("p1"));
  EXPECT_EQ(blocking.count(), 0);
  plugin->hotspot = true;
  // Drops the calls of the first connect, so the list compared below starts with the second one.
  plugin->calls.clear();
  await(client->connectPeer("p1"));
  await(client->wgoStart());
  await(client->rejoinPeer("p1"));
  // One warning each from connectPeer and wgoStart. rejoinPeer neither asks about the hotspot nor
  // warns.
  EXPECT_EQ(blocking.count(), 2);
  std::vector<std::string> methods;
  for (const auto& c : plugin->calls) methods.push_back(c.method);
  // The order is the point: the hotspot query has to go out before the call it warns about. The
  // warning does not hold the call back.
  EXPECT_EQ(methods, (std::vector<std::string>{"hotspot_on", "connect_peer", "hotspot_on", "wgo_start", "rejoin_peer"}));
  const auto* args = engine::AsMap(plugin->calls.back().args);
  ASSERT_TRUE(args);
  EXPECT_EQ(engine::GetString(*args, "id"), "p1");
  // The caller passed only the id; the client itself adds the window of 90000 ms.
  EXPECT_EQ(engine::GetInt(*args, "windowMs"), 90000);
}

TEST_F(WifiDirectClientTest, LastPeerLivesInThePreferences) {
  EXPECT_FALSE(client->lastPeer());
  client->rememberPeer("aa:bb");
  EXPECT_EQ(client->lastPeer(), QString("aa:bb"));
  EXPECT_EQ(prefs->getString("wdLastPeerId"), QString("aa:bb"));
  client->forgetPeer();
  EXPECT_FALSE(client->lastPeer());
  EXPECT_FALSE(prefs->contains("wdLastPeerId"));
  // A stored value of another type counts as no peer and is not turned into "5".
  prefs->setInt("wdLastPeerId", 5);
  EXPECT_FALSE(client->lastPeer());
}

// The shared instances cannot be created on demand, because they need a messenger; asking too
// early throws instead of returning a client that cannot send.
TEST(WifiDirectClientInstance, NeedsTheMessengerFirst) {
  EXPECT_THROW(app::WifiDirectClient::instance(), std::logic_error);
  EXPECT_THROW(app::BleClient::instance(), std::logic_error);
}

// A scripted Bluetooth LE plugin: records calls, answers "status" with a settable value.
class ScriptedBle {
 public:
  explicit ScriptedBle(engine::BinaryMessenger* m) : channel_(m, "com.qel/ble") {
    // The handler captures this, so the object must stay where it was built for as long as calls
    // can arrive.
    channel_.SetMethodCallHandler([this](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> r) {
      // Recorded before the failure check, so refused calls count in statusCalls too.
      calls.push_back({call.method, call.arguments});
      if (fail) return r->Error("ble_off", "radio off");
      if (call.method == "status") return r->Success(status);
      r->Success();
    });
  }
  // Each request travels as a string of JSON inside the list, not as a nested map, so tests can
  // slip in broken text.
  void setRequests(const std::vector<std::string>& reqs) {
    EncodableList list;
    for (const auto& q : reqs) list.push_back(EncodableValue(q));
    status = EncodableMap{{EncodableValue("advertising"), true}, {EncodableValue("clientReqs"), list}};
  }
  int statusCalls() const {
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.first == "status"; }));
  }
  std::vector<std::pair<std::string, EncodableValue>> calls;
  EncodableValue status;
  bool fail = false;

 private:
  engine::MethodChannel channel_;
};

TEST(BleClient, MethodsArgumentsAndFailures) {
  testing_support::qtApp();
  engine::BinaryMessenger messenger;
  ScriptedBle ble(&messenger);
  app::BleClient client(&messenger);
  await(unit(client.startAdvertise("{\"v\":1}")));
  await(unit(client.setHostInfo("info")));
  await(unit(client.setState("{\"step\":2}")));
  await(unit(client.stopAdvertise()));
  ASSERT_EQ(ble.calls.size(), 4u);
  EXPECT_EQ(ble.calls[0].first, "start_advertise");
  // The JSON given to the client must reach the plugin as the same string, under the argument name
  // for that method.
  EXPECT_EQ(engine::GetString(*engine::AsMap(ble.calls[0].second), "hostInfo"), "{\"v\":1}");
  EXPECT_EQ(ble.calls[1].first, "set_host_info");
  EXPECT_EQ(engine::GetString(*engine::AsMap(ble.calls[2].second), "state"), "{\"step\":2}");
  EXPECT_EQ(ble.calls[3].first, "stop_advertise");

  // A status that is not a map reads as empty, whereas a channel error further down still reaches
  // the caller.
  ble.status = EncodableValue("nope");
  EXPECT_TRUE(await(client.status()).value->empty());
  ble.setRequests({"{\"id\":\"a\"}"});
  EXPECT_EQ(app::mapTextList(*await(client.status()).value, "clientReqs"), QStringList{"{\"id\":\"a\"}"});

  ble.fail = true;
  EXPECT_EQ(errorCode(await(client.status()).error), QString("ble_off"));
  EXPECT_EQ(errorCode(await(unit(client.stopAdvertise())).error), QString("ble_off"));
}

// A request needs a JSON object with a non-empty id. A missing or null name becomes "?", and a
// missing or null wdName or req becomes empty.
TEST(PairRequest, TryParse) {
  struct Case {
    const char* text;
    std::optional<app::PairRequest> expected;
  };
  using R = app::PairRequest;
  // The expected values are id, name, wdName, pair and req. Numbers, lists and maps are turned
  // into text, so the id 5 gives "5", but pair is stricter: only the JSON value true sets it, not
  // "true" or 1.
  const Case cases[] = {
      {"", std::nullopt},
      {"not json", std::nullopt},
      {"[1]", std::nullopt},
      {"{\"name\":\"Tab\"}", std::nullopt},
      {"{\"id\":\"\"}", std::nullopt},
      {"{\"id\":null}", std::nullopt},
      // Members of other kinds are read as text.
      {"{\"id\":5}", R{"5", "?", "", false, ""}},
      {"{\"id\":true,\"req\":2.5}", R{"true", "?", "", false, "2.5"}},
      {"{\"id\":\"d1\"", std::nullopt},
      {"{\"id\":\"d1\"}", R{"d1", "?", "", false, ""}},
      {"{\"id\":\"d1\",\"name\":\"Tab\",\"wdName\":\"W\",\"pair\":true,\"req\":\"r7\"}", R{"d1", "Tab", "W", true, "r7"}},
      {"{\"id\":\"d1\",\"pair\":\"true\"}", R{"d1", "?", "", false, ""}},
      {"{\"id\":\"d1\",\"pair\":1}", R{"d1", "?", "", false, ""}},
      {"{\"id\":\"d1\",\"name\":5,\"wdName\":[\"a\"],\"req\":null}", R{"d1", "5", "[\"a\"]", false, ""}},
      {"{\"id\":{\"k\":1},\"name\":null}", R{"{\"k\":1}", "?", "", false, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(R::tryParse(QString::fromUtf8(c.text)), c.expected) << c.text;
  // A lone surrogate is not valid Unicode, so the text is refused instead of being repaired into a
  // different id.
  EXPECT_FALSE(R::tryParse(QString("{\"id\":\"") + QChar(0xD800) + "\"}"));
  // Text of this length is refused even though its JSON is well formed.
  EXPECT_FALSE(R::tryParse(QString("{\"id\":\"") + QString(70000, 'a') + "\"}"));
  // The key joins id and req with "#", so a new req from the same device gives a new key.
  EXPECT_EQ((R{"d1", "?", "", false, "r7"}.key()), "d1#r7");
  EXPECT_EQ(qHash(R{"d1", "a", "", true, "r"}), qHash(R{"d1", "a", "", true, "r"}));
}

// Start and stop count users, and polling runs while the count is above zero. The signal is sent
// only when the parsed list differs from the last one.
TEST(PairRequests, PollsWhileUsedAndTellsOnlyChanges) {
  testing_support::qtApp();
  testing_support::ManualClock clock;
  engine::BinaryMessenger messenger;
  ScriptedBle ble(&messenger);
  app::BleClient client(&messenger);
  app::PairRequests poller(client, clock);
  QSignalSpy changed(&poller, &app::PairRequests::requestsChanged);
  // Advancing the clock fires the poll timer; the short spin then lets the reply arrive and be
  // parsed.
  auto tick = [&] {
    clock.advance(1000);
    testing_support::spin(10);
  };

  // Of the four entries, the broken one and the one without an id are dropped on their own,
  // leaving d1 and d2 in their order.
  ble.setRequests({"{\"id\":\"d1\",\"name\":\"A\",\"req\":\"1\"}", "broken", "{\"name\":\"no id\"}",
                   "{\"id\":\"d2\",\"pair\":true}"});
  tick();
  EXPECT_EQ(ble.statusCalls(), 0);  // not started
  poller.start();
  // A second user, not a second timer: each tick still makes a single status call.
  poller.start();
  tick();
  ASSERT_EQ(poller.requests().size(), 2);
  EXPECT_EQ(poller.requests()[0].key(), "d1#1");
  EXPECT_TRUE(poller.requests()[1].pair);
  tick();
  EXPECT_EQ(changed.count(), 1);  // equal requests: told once

  poller.stop();
  tick();
  // Two ticks with two users and one with a single user make three. start does not poll by itself,
  // or there would be more.
  EXPECT_EQ(ble.statusCalls(), 3);  // one user left
  ble.fail = true;
  tick();  // a failure changes nothing
  EXPECT_EQ(poller.requests().size(), 2);
  ble.fail = false;
  ble.status = EncodableMap{};
  tick();
  EXPECT_TRUE(poller.requests().isEmpty());
  // One signal for the first list and one for emptying it. The repeated list and the failed poll
  // added none.
  EXPECT_EQ(changed.count(), 2);
  poller.stop();
  // One stop more than there were starts; the count has to stay at 0, or the next start would only
  // bring it back from -1 and not poll.
  poller.stop();
  EXPECT_EQ(poller.users(), 0);
  const int calls = ble.statusCalls();
  tick();
  EXPECT_EQ(ble.statusCalls(), calls);

  // A poll still waiting for its reply makes the next tick skip.
  poller.start();
  // Both ticks pass before the loop runs, so the first reply is still outstanding at the second
  // one and only one call goes out.
  clock.advance(1000);
  clock.advance(1000);
  testing_support::spin(10);
  EXPECT_EQ(ble.statusCalls(), calls + 1);
}

class ThroughputMeterTest : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::qtApp(); }

  // Settles after every step so the sampler's reply is read.
  void step(qint64 tx, qint64 rx) {
    counters = {tx, rx};
    clock.advance(app::ThroughputMeter::kPeriodMs);
    testing_support::spin(5);
  }

  // The clock and counters come before the meter because it refers to them; being last, it is also
  // destroyed first.
  testing_support::ManualClock clock;
  QPair<qint64, qint64> counters{0, 0};
  bool failNext = false;
  app::ThroughputMeter meter{[this]() -> QCoro::Task<QPair<qint64, qint64>> {
                               // Throws for one sample only: exchange clears the flag as it reads
                               // it.
                               if (std::exchange(failNext, false)) throw std::runtime_error("plugin gone");
                               co_return counters;
                             },
                             clock};
};

// Rates are in Mbit/s, taken from the difference between two samples. Minimum, mean and maximum
// cover only intervals with enough traffic, so idle time does not pull them down.
TEST_F(ThroughputMeterTest, RatesMinMeanMaxOfActiveIntervals) {
  QSignalSpy changed(&meter, &app::ThroughputMeter::changed);
  meter.start();
  // Starting reports a change at once; the baseline sample below adds none, since it has no
  // earlier sample to compare with.
  EXPECT_EQ(changed.count(), 1);
  step(1'000'000, 0);  // baseline only
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(meter.total().current, 0);

  // 1,000,000 bytes are 8 Mbit, and over half a second that is 16 Mbit/s. The total is the sum of
  // both directions, 16 + 8 = 24.
  step(2'000'000, 500'000);  // +1 MB and +0.5 MB in 0.5 s
  EXPECT_DOUBLE_EQ(meter.tx().current, 16.0);
  EXPECT_DOUBLE_EQ(meter.rx().current, 8.0);
  EXPECT_DOUBLE_EQ(meter.total().current, 24.0);
  EXPECT_EQ(changed.count(), 2);

  // 31,250 bytes are 0.25 Mbit, which gives 0.5 Mbit/s over the period. The limit has to be
  // exceeded, so the current rate is updated but the count stays at 1.
  step(2'031'250, 500'000);  // exactly 0.5 Mbit/s: not active
  EXPECT_DOUBLE_EQ(meter.tx().current, 0.5);
  EXPECT_EQ(meter.tx().count, 1);

  // A counter that falls, from 2,031,250 to 1,000, gives a rate of 0 and not a negative one. The
  // other direction is still measured: 500,000 bytes make 8 Mbit/s.
  step(1'000, 1'000'000);  // the sender's counter went backwards
  EXPECT_EQ(meter.tx().current, 0);
  EXPECT_DOUBLE_EQ(meter.rx().current, 8.0);
  EXPECT_EQ(meter.total().count, 2);
  EXPECT_DOUBLE_EQ(meter.total().min, 8.0);
  EXPECT_DOUBLE_EQ(meter.total().max, 24.0);
  // The two active totals are 24 and 8, so the mean is 16; the 0.5 in between is left out.
  EXPECT_DOUBLE_EQ(*meter.total().mean(), 16.0);
  // The interval is active because of what was received, and the sender's 0 is counted along with
  // it, which makes 0 its minimum.
  EXPECT_DOUBLE_EQ(meter.tx().min, 0.0);

  meter.start();  // already running: nothing
  EXPECT_EQ(meter.total().count, 2);
  meter.reset();
  EXPECT_EQ(meter.total().count, 0);
  EXPECT_FALSE(meter.total().mean());
  // The counter is far above the last sample, yet the rate is 0: reset also forgets the baseline,
  // so this sample only sets a new one.
  step(5'000'000, 0);  // new baseline after the reset
  EXPECT_EQ(meter.tx().current, 0);
}

TEST_F(ThroughputMeterTest, ExtremeCountersStayFinite) {
  meter.start();
  step(std::numeric_limits<qint64>::min(), 0);
  // The difference between these two is 2^64 - 1, which does not fit a qint64. Subtracting them as
  // integers would overflow, so the rate must be worked out another way.
  step(std::numeric_limits<qint64>::max(), 0);
  EXPECT_TRUE(std::isfinite(meter.tx().current));
  EXPECT_GT(meter.tx().current, 0);
}

TEST_F(ThroughputMeterTest, FailedSampleIsLostStopAndDispose) {
  QSignalSpy changed(&meter, &app::ThroughputMeter::changed);
  meter.start();
  step(0, 0);
  failNext = true;
  step(1'000'000, 0);
  EXPECT_EQ(meter.tx().count, 0);
  // The divisor has to be the time since the last good sample. 2,000,000 bytes in 1 s are 16
  // Mbit/s; dividing by a single period would show 32.
  step(2'000'000, 0);  // the baseline from before the failure: 1 s
  EXPECT_DOUBLE_EQ(meter.tx().current, 16.0);

  const int before = changed.count();
  meter.stop();
  meter.stop();
  // Only the stop that ends the run is reported; the repeated one is silent.
  EXPECT_EQ(changed.count(), before + 1);
  EXPECT_FALSE(meter.running());
  step(9'000'000, 0);
  // The last rate stays readable after stopping, and the counters are no longer sampled.
  EXPECT_DOUBLE_EQ(meter.tx().current, 16.0);

  meter.start();
  // Disposing is final: later steps, reset and even start must send no signal, and no timer may be
  // left on the clock that could call back into the meter.
  meter.dispose();
  const int atDispose = changed.count();
  step(1, 1);
  step(2, 2);
  meter.reset();
  meter.start();
  EXPECT_EQ(changed.count(), atDispose);
  EXPECT_EQ(clock.pendingTimers(), 0);
}

}  // namespace
}  // namespace wfd_test
