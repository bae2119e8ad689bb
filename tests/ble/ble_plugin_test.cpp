// The channel's methods and the GATT service: creation and its failures, the read and write
// handlers and the bookkeeping of the devices' requests.
#include "tests/ble/ble_fixture.h"

#include "app/common/channel_call.h"
#include "app/services/links/ble_client.h"
#include "app/services/links/pair_requests.h"
#include "tests/support/qt_app.h"

namespace ble_test {
namespace {

using host::BlePlugin;

TEST_F(BleTest, MethodsAnswerAtOnceAsTheirTableSays) {
  EXPECT_EQ(Call("start_scan").kind, MethodReply::Kind::kNotImplemented);

  EncodableMap s = Status();
  // The exact size makes an added or dropped key fail here, even if nobody looks it up by name.
  EXPECT_EQ(s.size(), 7u);
  EXPECT_EQ(engine::GetBool(s, "advertising"), false);
  EXPECT_EQ(engine::GetString(s, "phase"), "");
  EXPECT_EQ(engine::GetString(s, "clientReq"), "");
  EXPECT_TRUE(engine::GetList(s, "clientReqs")->empty());
  EXPECT_EQ(engine::GetString(s, "error"), "");
  EXPECT_TRUE(engine::Find(s, "radioBounces")->get_if<int32_t>());
  EXPECT_EQ(engine::GetBool(s, "radioDenied"), false);

  // Answered before the creation worker got anywhere: not advertising yet.
  const MethodReply started = Call("start_advertise", {{"hostInfo", "H1"}});
  EXPECT_EQ(started.value, EncodableValue(true));
  s = Status();
  EXPECT_EQ(engine::GetBool(s, "advertising"), false);
  const std::string phase = *engine::GetString(s, "phase");
  // The creation worker runs alongside this read and may have reached any step, so the text of
  // each step is accepted.
  EXPECT_TRUE(phase == "đang khởi động…" || phase == "tạo GattServiceProvider…" || phase == "tạo hostInfo-char…" ||
              phase == "tạo clientReq-char…" || phase == "tạo state-char…" || phase == "StartAdvertising…" ||
              phase == "đã gọi StartAdvertising (chờ status)" || phase == "advertise status=2")
      << phase;
  ASSERT_TRUE(WaitFor([&] { return Advertising(); }));
  EXPECT_EQ(Phase(), "advertise status=2");
  EXPECT_TRUE(WaitFor([&] { return HasLine("[ble "); })) << "status line";

  auto c = Connect("dev-a");
  EXPECT_EQ(ReadText(*c, BlePlugin::kHostInfoUuid), "H1");
  EXPECT_EQ(ReadText(*c, BlePlugin::kStateUuid), "");

  // An empty host info leaves the old one; an empty state clears it.
  EXPECT_EQ(Call("set_host_info", {{"hostInfo", ""}}).value, EncodableValue(true));
  EXPECT_EQ(ReadText(*c, BlePlugin::kHostInfoUuid), "H1");
  EXPECT_EQ(Call("set_host_info", {{"hostInfo", "H2"}}).value, EncodableValue(true));
  EXPECT_EQ(ReadText(*c, BlePlugin::kHostInfoUuid), "H2");
  EXPECT_EQ(Call("set_state", {{"state", "{\"comparing\":true}"}}).value, EncodableValue(true));
  EXPECT_EQ(ReadText(*c, BlePlugin::kStateUuid), "{\"comparing\":true}");
  EXPECT_EQ(Call("set_state", {{"state", 7}}).value, EncodableValue(true));  // not text: empty
  EXPECT_EQ(ReadText(*c, BlePlugin::kStateUuid), "");

  const MethodReply stopped = Call("stop_advertise");
  EXPECT_TRUE(stopped.ok());
  EXPECT_TRUE(stopped.value.IsNull());
  // Stopping is a queued job, answered before it is carried out. Both conditions are needed to
  // know that the job has run and that the provider was dropped.
  ASSERT_TRUE(WaitFor([&] { return !state_->JobsPending() && !state_->CurrentProvider(); }));
  EXPECT_FALSE(Advertising());
  EXPECT_TRUE(air::Scan(BlePlugin::kServiceUuid).empty());
}

TEST_F(BleTest, CreationBuildsTheServiceAndAdvertises) {
  StartAndWait("HOST");
  const auto journal = air::Journal();
  // A line that is missing gives the journal's size as its position. The chain of comparisons ends
  // with start below that size, and since each position is lower than the next, this proves at
  // once that every line was found and in order.
  auto at = [&](const std::string& line) { return std::find(journal.begin(), journal.end(), line) - journal.begin(); };
  const auto create = at(std::string("provider.create ") + BlePlugin::kServiceUuid);
  const auto hostInfo = at(std::string("char.create ") + BlePlugin::kHostInfoUuid + " props=2");
  // Property bits add up: 12 is 8 for write plus 4 for write without response, while the two
  // readable characteristics have 2 for read.
  const auto request = at(std::string("char.create ") + BlePlugin::kClientRequestUuid + " props=12");
  const auto state = at(std::string("char.create ") + BlePlugin::kStateUuid + " props=2");
  const auto start = at("advertise.start conn=1 disc=1");
  EXPECT_LT(create, hostInfo);
  EXPECT_LT(hostInfo, request);
  EXPECT_LT(request, state);
  EXPECT_LT(state, start);
  EXPECT_LT(start, static_cast<long>(journal.size()));
  EXPECT_TRUE(HasLine("[ble ")) << "status line";
  EXPECT_EQ(CountLines("[ble] "), 0);
  const auto lines = Lines();
  ASSERT_FALSE(lines.empty());
  // "[ble hh:mm:ss.mmm] advertise status=2 (dang phat)"
  const std::string& l = lines.back();
  // The length is checked first, so the cuts below stay inside the line. "[ble " takes 5
  // characters and the time 12, which puts the closing bracket at 17.
  ASSERT_EQ(l.size(), std::string("[ble 00:00:00.000] advertise status=2 (dang phat)").size()) << l;
  EXPECT_EQ(l.substr(0, 5), "[ble ");
  EXPECT_EQ(l.substr(7, 1), ":");
  EXPECT_EQ(l.substr(13, 1), ".");
  EXPECT_EQ(l.substr(17), "] advertise status=2 (dang phat)");

  // A central reads what start_advertise gave, also past the first attribute's worth.
  const std::string big(3000, 'h');
  EXPECT_TRUE(Call("set_host_info", {{"hostInfo", big}}).ok());
  auto c = Connect("dev-a");
  EXPECT_EQ(ReadText(*c, BlePlugin::kHostInfoUuid), big);
}

TEST_F(BleTest, HostInfoIsEmptyWithoutOne) {
  ASSERT_TRUE(Call("start_advertise").ok());
  // StartAndWait would pass a host info, so this test starts the service by hand without that
  // argument and waits for the flag alone.
  ASSERT_TRUE(WaitFor([&] { return Advertising(); }));
  auto c = Connect("dev-a");
  EXPECT_EQ(ReadText(*c, BlePlugin::kHostInfoUuid), "");
}

TEST_F(BleTest, CreationFailuresLeaveTheirText) {
  struct Case {
    std::function<void()> script;
    std::string text;
    bool advertisingFalse;  // a thrown error also clears advertising
  };
  const Case cases[] = {
      {[] { air::ScriptProviderCreation(BluetoothError::RadioNotAvailable); }, "CreateAsync lỗi (BluetoothError=1)",
       false},
      {[] { air::SetRadio({false}); }, "CreateAsync lỗi (BluetoothError=1)", false},
      {[] { air::ScriptCharacteristicCreation(BlePlugin::kHostInfoUuid, BluetoothError::OtherError); },
       "hostInfo-char lỗi (=4)", false},
      {[] { air::ScriptCharacteristicCreation(BlePlugin::kClientRequestUuid, BluetoothError::ResourceInUse); },
       "clientReq-char lỗi (=2)", false},
      {[] { air::ScriptCharacteristicCreation(BlePlugin::kStateUuid, BluetoothError::NotSupported); },
       "state-char lỗi (=6)", false},
      {[] { air::ScriptThrow(air::Call::CreateProvider, static_cast<int32_t>(0x8007001Fu), "A device is gone."); },
       "WinRT lỗi: A device is gone.", true},
      {[] { air::ScriptThrow(air::Call::StartAdvertising, static_cast<int32_t>(0x80004005u), "Unspecified error"); },
       "WinRT lỗi: Unspecified error", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The reset clears what the case before had set up. The second case switches the radio off,
    // and without a reset each later creation would fail for that reason and not for its own.
    air::Reset();
    c.script();
    ASSERT_TRUE(Call("start_advertise", {{"hostInfo", "H"}}).ok());
    // The text alone is not enough: the first two cases share theirs, so the second would pass on
    // what the first left behind. The pending job shows that this case's creation is over.
    ASSERT_TRUE(WaitFor([&] { return !state_->JobsPending() && Phase() == c.text; })) << Phase();
    EncodableMap s = Status();
    EXPECT_EQ(engine::GetString(s, "error"), c.text);
    EXPECT_EQ(engine::GetBool(s, "advertising"), false);
    // Nothing retries a creation that failed: no status event comes, the watchdog acts on
    // Stopped and Aborted only.
    const int creations = JournalCount("provider.create");
    // No StartAndWait has run yet, so dogDue_ is 0 and Run moves the clock in a single step.
    Run(60000);
    ASSERT_TRUE(air::Settle());
    EXPECT_EQ(JournalCount("provider.create"), creations);
    EXPECT_EQ(Phase(), c.text);
  }
  // A new start_advertise starts again.
  air::Reset();
  // The service starts normally after all those failures, and the error text of the last one is
  // cleared.
  StartAndWait();
  EXPECT_EQ(*engine::GetString(Status(), "error"), "");
}

TEST_F(BleTest, RequestsAreKeptPerDevice) {
  StartAndWait();
  // The first device to connect and write has the higher id, so an order by time and an order by
  // id give different lists.
  auto a = Connect("BluetoothLE#dev-b");
  auto b = Connect("BluetoothLE#dev-a");
  // A write with response returns once the host has answered, so the request can be checked
  // straight away. The write without response further down has to be polled for.
  ASSERT_TRUE(a->Write(BlePlugin::kClientRequestUuid, "{\"id\":\"B1\"}", true, 10000).ok);
  ASSERT_TRUE(b->Write(BlePlugin::kClientRequestUuid, "{\"id\":\"A1\"}", true, 10000).ok);
  // In ascending order of device id; the last write is the last client request.
  EXPECT_EQ(Requests(), (std::vector<std::string>{"{\"id\":\"A1\"}", "{\"id\":\"B1\"}"}));
  EXPECT_EQ(*engine::GetString(Status(), "clientReq"), "{\"id\":\"A1\"}");
  // A second write of a device replaces its request whole.
  ASSERT_TRUE(a->Write(BlePlugin::kClientRequestUuid, "{}", true, 10000).ok);
  EXPECT_EQ(Requests(), (std::vector<std::string>{"{\"id\":\"A1\"}", "{}"}));
  EXPECT_EQ(*engine::GetString(Status(), "clientReq"), "{}");
  // The service is started once in this test and each write logs one line, so any extra line from
  // the plugin would show up in this count.
  EXPECT_EQ(CountLines("[ble "), 4);  // the status line and three writes
  const auto lines = Lines();
  EXPECT_EQ(lines.back().substr(17), "] clientReq 2 byte");

  // A write without response is stored and not answered.
  ASSERT_TRUE(b->Write(BlePlugin::kClientRequestUuid, "{\"id\":\"A2\"}", false, 10000).ok);
  EXPECT_TRUE(WaitFor([&] { return Requests().front() == "{\"id\":\"A2\"}"; }));

  // A device that goes leaves the requests at once; the last request stays.
  b->Disconnect();
  EXPECT_TRUE(WaitFor([&] { return Requests() == std::vector<std::string>{"{}"}; }));
  EXPECT_EQ(*engine::GetString(Status(), "clientReq"), "{\"id\":\"A2\"}");

  // A second connection of a device takes over its request; the first one closing later
  // leaves it.
  auto a2 = Connect("BluetoothLE#dev-b");
  ASSERT_TRUE(a2->Write(BlePlugin::kClientRequestUuid, "{\"id\":\"B2\"}", true, 10000).ok);
  a->Disconnect();
  // The expected result is that nothing changes, which cannot be polled for. Settling lets the air
  // handle the first connection's close before the list is checked.
  ASSERT_TRUE(air::Settle());
  EXPECT_EQ(Requests(), std::vector<std::string>{"{\"id\":\"B2\"}"});
  a2->Disconnect();
  EXPECT_TRUE(WaitFor([&] { return Requests().empty(); }));
}

TEST_F(BleTest, RequestsWithoutDeviceIdAreKeyedByTheirText) {
  StartAndWait();
  air::SetDeviceIdUnreadable(true);
  auto a = Connect("dev-a");
  auto b = Connect("dev-b");
  ASSERT_TRUE(a->Write(BlePlugin::kClientRequestUuid, "same", true, 10000).ok);
  ASSERT_TRUE(b->Write(BlePlugin::kClientRequestUuid, "same", true, 10000).ok);
  // Both devices wrote the same text, and with the text as the key they share one entry.
  EXPECT_EQ(Requests(), std::vector<std::string>{"same"});
  ASSERT_TRUE(b->Write(BlePlugin::kClientRequestUuid, "other", true, 10000).ok);
  // The second text of the same device is a new key, so it adds an entry and replaces nothing. The
  // order is that of the keys, with "other" before "same".
  EXPECT_EQ(Requests(), (std::vector<std::string>{"other", "same"}));
  // Without a session nothing removes them when the device goes.
  a->Disconnect();
  b->Disconnect();
  ASSERT_TRUE(air::Settle());
  EXPECT_EQ(Requests().size(), 2u);
}

TEST_F(BleTest, TheRevKeyIsNamedInTheLog) {
  StartAndWait();
  auto a = Connect("dev-a");
  // The key is looked for as plain text with both its quotes, not by parsing: a bare "rev" in
  // quotes counts, while a missing closing quote or the longer name revs does not.
  const struct {
    std::string value;
    bool rev;
  } cases[] = {{"{\"rev\":{\"port\":1}}", true}, {"\"rev", false}, {"\"rev\"", true}, {"{\"revs\":1}", false}};
  for (const auto& c : cases) {
    ClearLines();
    ASSERT_TRUE(a->Write(BlePlugin::kClientRequestUuid, c.value, true, 10000).ok);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u) << c.value;
    // The number is the length of the written text: {"rev":{"port":1}} has 18 characters and is
    // logged as "18 byte (co rev)".
    EXPECT_EQ(lines[0].substr(17), "] clientReq " + std::to_string(c.value.size()) + " byte" + (c.rev ? " (co rev)" : ""));
  }
}

TEST_F(BleTest, UnansweredAndNullRequests) {
  StartAndWait();
  auto a = Connect("dev-a");
  // Two requests are scripted as null: the read uses up the first and the write the second, so the
  // read after them is answered again.
  air::ScriptNullRequests(2);
  // A null request is let go: the device sees no value.
  EXPECT_EQ(a->Read(BlePlugin::kStateUuid, 10000).error, "unanswered");
  EXPECT_EQ(a->Write(BlePlugin::kClientRequestUuid, "x", true, 10000).error, "unanswered");
  // The write that came as a null request must not leave an entry behind.
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(a->Read(BlePlugin::kStateUuid, 10000).ok);
  // The host info characteristic is not writable, the request one not readable.
  const auto w = a->Write(BlePlugin::kHostInfoUuid, "x", true, 10000);
  // A refusal carries a protocol error code, unlike the unanswered requests above, so a central
  // can tell a forbidden operation from a host that said nothing.
  EXPECT_EQ(w.error, "protocol error");
  EXPECT_EQ(w.protocolError, platform::ble::GattProtocolError::WriteNotPermitted);
  EXPECT_EQ(a->Read(BlePlugin::kClientRequestUuid, 10000).protocolError,
            platform::ble::GattProtocolError::ReadNotPermitted);
  EXPECT_EQ(a->Read("5b3e4f10-9d8c-4a7b-b1e2-000000000009", 10000).error, "no attribute");
}

TEST_F(BleTest, StartAndStopRunInTheOrderAsked) {
  // Stop right after start: nothing is left advertising.
  Call("start_advertise", {{"hostInfo", "A"}});
  Call("stop_advertise");
  // Advertising is false before the start has run as well as after the stop, so it cannot show
  // that both are over. The job count can.
  ASSERT_TRUE(WaitFor([&] { return !state_->JobsPending(); }));
  ASSERT_TRUE(air::Settle());
  EXPECT_FALSE(state_->CurrentProvider());
  EXPECT_FALSE(state_->wanted.load());
  EXPECT_TRUE(air::Scan(BlePlugin::kServiceUuid).empty());

  // Start right after stop: it advertises.
  Call("stop_advertise");
  Call("start_advertise", {{"hostInfo", "B"}});
  ASSERT_TRUE(WaitFor([&] { return !state_->JobsPending() && Advertising(); }));
  EXPECT_EQ(air::Scan(BlePlugin::kServiceUuid).size(), 1u);
  auto c = Connect("dev-a");
  EXPECT_EQ(ReadText(*c, BlePlugin::kHostInfoUuid), "B");

  // A new start recreates the service: the old provider is stopped and dropped, requests
  // and state are emptied.
  ASSERT_TRUE(c->Write(BlePlugin::kClientRequestUuid, "r", true, 10000).ok);
  // A request and a state are put in place first, so that finding both empty after the new start
  // means they were cleared.
  Call("set_state", {{"state", "S"}});
  Call("start_advertise", {{"hostInfo", "C"}});
  ASSERT_TRUE(WaitFor([&] { return !state_->JobsPending() && Advertising(); }));
  EXPECT_TRUE(Requests().empty());
  // One stop belongs to service A and one to service B, dropped when C was created. The stop asked
  // for while no provider was left adds none.
  EXPECT_EQ(JournalCount("advertise.stop"), 2);
  auto d = Connect("dev-b");
  EXPECT_EQ(ReadText(*d, BlePlugin::kHostInfoUuid), "C");
  EXPECT_EQ(ReadText(*d, BlePlugin::kStateUuid), "");
  EXPECT_EQ(air::Scan(BlePlugin::kServiceUuid).size(), 1u);
}

TEST_F(BleTest, EventsOfAStoppedProviderOnlySetTheStatus) {
  StartAndWait();
  // The stop fails: the provider stays, but its generation is over.
  air::ScriptThrow(air::Call::StopAdvertising, static_cast<int32_t>(0x80004005u), "Unspecified error");
  Call("stop_advertise");
  ASSERT_TRUE(WaitFor([&] { return !state_->JobsPending(); }));
  // The provider must still be there, or the event below would have no one to report to.
  ASSERT_TRUE(state_->CurrentProvider());
  ClearLines();
  air::AdvertisementEvent(Status::Aborted, BluetoothError::OtherError);
  ASSERT_TRUE(WaitFor([&] { return Phase() == "advertise status=3"; }));
  // The phase shows that the event has arrived. Settling gives a wrong reaction the time to appear
  // before the checks that nothing else happened.
  ASSERT_TRUE(air::Settle());
  EXPECT_FALSE(Advertising());
  EXPECT_TRUE(Lines().empty());
  // The watchdog is the only sleeper: a restart planned for this event would show here as a second
  // sleep.
  EXPECT_EQ(clock_->Sleeps(), std::vector<int64_t>{BlePlugin::kWatchdogPeriodMs});
}

// The application's client and poller on this plugin.
TEST_F(BleTest, TheApplicationsClientIsAnswered) {
  // The client's coroutines and the poller need a Qt application and its event loop, so this comes
  // before either is made.
  testing_support::qtApp();
  app::BleClient client(&messenger_);
  app::PairRequests poller(client);
  bool done = false;
  engine::EncodableMap status;
  // A coroutine made from a lambda uses the captures stored in the lambda object, not copies of
  // its own. The object therefore has a name and lives until done is set.
  auto run = [&]() -> QCoro::Task<void> {
    co_await client.startAdvertise(QStringLiteral("{\"id\":\"h\"}"));
    co_await client.setState(QStringLiteral("{}"));
    co_await client.setHostInfo(QStringLiteral("{\"id\":\"h2\"}"));
    done = true;
  };
  run();
  ASSERT_TRUE(testing_support::runUntil([&] { return done; }));
  // The client's call is answered before the service is up, so the central can connect only after
  // this wait.
  ASSERT_TRUE(WaitFor([&] { return Advertising(); }));
  auto c = Connect("dev-a");
  ASSERT_TRUE(c->Write(BlePlugin::kClientRequestUuid, "{\"id\":\"tab\",\"name\":\"Tab\",\"pair\":true,\"req\":\"1\"}",
                       true, 10000)
                  .ok);
  poller.start();
  // This wait runs the Qt event loop, which the poller depends on. WaitFor only sleeps on this
  // thread and would hold the poller up.
  ASSERT_TRUE(testing_support::runUntil([&] { return poller.requests().size() == 1; }, 10000));
  // The key joins the request's id and req with "#", here "tab" and "1".
  EXPECT_EQ(poller.requests()[0].key(), "tab#1");
  EXPECT_EQ(poller.requests()[0].name, "Tab");
  EXPECT_TRUE(poller.requests()[0].pair);
  poller.stop();
  // The flag is used again, so it must be cleared before the second coroutine starts, or the wait
  // would end at once with an empty status.
  done = false;
  auto fetch = [&]() -> QCoro::Task<void> {
    status = co_await client.status();
    co_await client.stopAdvertise();
    done = true;
  };
  fetch();
  ASSERT_TRUE(testing_support::runUntil([&] { return done; }));
  // The poller has already seen this request and it is still listed: reading the status does not
  // use requests up. The status is fetched before the stop, while the device is connected.
  EXPECT_EQ(app::mapTextList(status, "clientReqs").size(), 1);
  EXPECT_EQ(engine::GetInt(status, "radioBounces"), 0);
}

}  // namespace
}  // namespace ble_test
