// The route layer of the controller: route switches, the reverse dial and USB accessory
// upkeep against scripted plugins, tethering, route requests, LAN addresses and route lookups.
#include "app/link/discovery/udp_discovery.h"
#include "app/link/discovery/usb_tethering_monitor.h"
#include "app/link/routes/reverse_mux_host_transport.h"
#include "app/link/routes/usb_aoa_retry_policy.h"
#include "app/link/session/session_manager.h"
#include "platform/process/process_runner.h"
#include "tests/controller/network_manager_mock.h"
#include "tests/controller/route_upkeep_fixture.h"
#include "tests/support/qt_app.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace app;
using namespace routes_ctl;
using routes_test::MethodReply;
using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;

namespace {

// These tests drive the controller's route layer with a hand-moved clock and scripted native
// plugins, then check what was sent, logged, stored and shown. A test sets up sessions, switches
// or plugin replies, runs one upkeep step or controller call, and moves time with step() to reach
// a wait, a back-off or a repeat. The fixtures derived from this one add helpers for the reverse
// dial over BLE requests and for the USB accessory. Plugin replies stay in force until replaced,
// and call counts and log counts add up within a test, so the order of replies, ticks and clock
// steps matters.
class RouteUpkeepTest : public ControllerFixture {};

// Switching the cable off is a two-stage move: cable devices are asked at once to reconnect over
// Wi-Fi, and after the wait only those still on the cable are closed. The LAN session shows that
// other links are neither asked nor closed.
TEST_F(RouteUpkeepTest, UsbOffAsksCableDevicesToMoveAndClosesThoseStillOnTheCableAfterOneAndAHalfSeconds) {
  auto stays = addSession("dev-usb", "usb:aoa");
  auto moves = addSession("dev-moves", "usb:aoa");
  auto lan = addSession("dev-lan", "192.168.1.20");
  // Set by hand so that the check after the switch sees a true value go to false, not one that was
  // false from the start.
  routes().usbCableReady = true;

  controller->setUsbEnabled(false);
  settle();
  EXPECT_FALSE(controller->usbEnabled());
  EXPECT_FALSE(controller->usbCableReady());
  EXPECT_EQ(sent["dev-usb"], QStringList{"CMD:RECONNECT_VIA:wifiLan"});
  EXPECT_EQ(sent["dev-moves"], QStringList{"CMD:RECONNECT_VIA:wifiLan"});
  EXPECT_TRUE(sent["dev-lan"].isEmpty());
  EXPECT_TRUE(logged("USB (cáp): tắt"));
  EXPECT_TRUE(logged("USB (cáp) vừa tắt: yêu cầu dev-usb chuyển sang WiFi"));
  // The four switches were written together.
  EXPECT_EQ(prefs->getBool("transport_usb"), false);
  // The other switches keep their values, but they are stored too, so the next start reads a
  // complete set and not a mix of stored and default values.
  EXPECT_EQ(prefs->getBool("transport_lan"), true);
  EXPECT_EQ(prefs->getBool("transport_p2p"), true);
  EXPECT_EQ(prefs->getString("transport_p2p_role"), QString("wgo"));

  // One device came back over Wi-Fi meanwhile.
  ctx().sessions->registerSession("dev-moves", "dev-moves", "192.168.1.21");
  // Stops one millisecond short of the deadline, then crosses it, which pins the wait exactly: a
  // shorter wait fails the first check and a longer one fails the second.
  step(RouteUpkeep::kMoveWaitMs - 1);
  EXPECT_EQ(stays->closes, 0);
  step(1);
  EXPECT_EQ(stays->closes, 1);
  // The re-registration under a Wi-Fi address came before the deadline, so the closing pass must
  // judge a device by its current address and not by the list of devices it asked.
  EXPECT_EQ(moves->closes, 0);
  EXPECT_EQ(lan->closes, 0);
  EXPECT_TRUE(logged("USB (cáp) vừa tắt: dev-usb không có đường khác → đóng link"));
  EXPECT_FALSE(logged("USB (cáp) vừa tắt: dev-moves không có đường khác → đóng link"));
}

// Unlike the cable switch, this one must leave running LAN sessions alone; it only ends the search
// for devices, and switching it on starts that search again.
TEST_F(RouteUpkeepTest, LanOffClosesNoSessionAndStopsDiscovery) {
  auto lan = addSession("dev-lan", "192.168.1.20");
  QCoro::waitFor(ctx().discovery->start());
  ASSERT_TRUE(ctx().discovery->isRunning());

  controller->setLanEnabled(false);
  // Discovery stops some time after the setter returns, so the test waits for the state instead of
  // reading it straight away.
  testing_support::runUntil([this] { return !ctx().discovery->isRunning(); });
  EXPECT_FALSE(ctx().discovery->isRunning());
  // Five seconds is well past the wait after which the cable switch closes links, so a delayed
  // close of the LAN session would show up here.
  step(5'000);
  EXPECT_EQ(lan->closes, 0);
  EXPECT_TRUE(sent["dev-lan"].isEmpty());
  EXPECT_TRUE(logged("WiFi (LAN): tắt"));
  EXPECT_EQ(prefs->getBool("transport_lan"), false);

  controller->setLanEnabled(true);
  EXPECT_TRUE(testing_support::runUntil([this] { return ctx().discovery->isRunning(); }));
  EXPECT_TRUE(logged("WiFi (LAN): bật"));
}

// ---- reverse dial ----

EncodableValue revStatus(const char* state) {
  return EncodableMap{{EncodableValue("state"), EncodableValue(state)}, {EncodableValue("peer"), EncodableValue("")}};
}

// Fixture for the dial from the PC to a device that asked for it over BLE. One device, dev-r, is
// already paired with a known key, and a dial that starts ends as failed, so each test can run
// several dials in a row.
class ReverseDialTest : public RouteUpkeepTest {
 protected:
  // The native side is scripted, so no address reaches a network: the filter's own decision
  // is what the dial calls show.
  testing_support::EnvGuard openScope{"QEL_NET_SCOPE", nullptr};
  // The request's pk must match this stored key. Tests pass other bytes when they want a request
  // from a known id to be refused.
  QByteArray key = QByteArray(32, '\x07');

  void SetUp() override {
    // The trust list is loaded before the device is added to it, and the pairing must be saved,
    // since a dial to an unknown device would be refused for the wrong reason.
    QCoro::waitFor(trust->load());
    ASSERT_TRUE(QCoro::waitFor(trust->remember("dev-r", key, "Tab")));
    QCoro::waitFor(blocked->load());
    QCoro::waitFor(ctx().rev->start());
    // With this reply a started dial ends at a status poll and frees the transport for the next
    // tick.
    revNative->reply("status", MethodReply::Success(revStatus("failed")));
  }

  // Builds one request as the JSON text a client sends. The addresses and the port are raw JSON
  // values, so a test can also pass wrong types, such as a port given as text.
  QString request(const QString& id, const QJsonValue& ips, const QJsonValue& port, const QByteArray& pk) const {
    QJsonObject rev{{"ips", ips}, {"port", port}};
    QJsonObject req{{"id", id}, {"name", "Tab"}, {"pk", QString::fromLatin1(pk.toBase64())}, {"rev", rev}};
    return QString::fromUtf8(QJsonDocument(req).toJson(QJsonDocument::Compact));
  }
  // Replaces the whole BLE status reply. The same requests are then seen by later ticks as well,
  // as if the device kept advertising them.
  void offer(const QStringList& requests) {
    bleNative->reply("status", MethodReply::Success(EncodableMap{{EncodableValue("clientReqs"),
                                                                  routes_test::textList(requests)}}));
  }
  // Runs one reverse-dial tick and lets a started dial fail; the addresses dialled, if any.
  std::optional<EncodableValue> tickDial(int* port = nullptr) {
    // Comparing the count before and after tells a dial of this tick from earlier ones; last()
    // alone would return an old call.
    const int before = revNative->count("dial");
    // Spawned and not waited for, so that this function gets control back and can move the clock
    // while the dial is still going on.
    ctx().spawn(routes().tickReverseDial());
    settle();
    std::optional<EncodableValue> ips;
    if (revNative->count("dial") > before) {
      const auto& args = revNative->last("dial")->ArgumentMap();
      ips = *engine::Find(args, "ips");
      // A missing port reads as -1, which no expected dial uses, so it can't pass for a valid one.
      if (port) *port = static_cast<int>(engine::GetInt(args, "port").value_or(-1));
    }
    // Polls until the transport is free, because a dial still in progress would affect the next
    // tick. The limit of 40 polls keeps a dial that never ends from hanging the test.
    for (int i = 0; i < 40 && ctx().rev->busy(); ++i) step(ReverseMuxHostTransport::kStatusPollMs);
    return ips;
  }
};

// Each case offers one request for the same paired device, so only the addresses and the port
// decide whether it is dialled.
TEST_F(ReverseDialTest, OnlyLocalNetworkAddressesAndAValidPortAreDialled) {
  struct Case {
    const char* what;
    QJsonArray ips;
    QJsonValue port;
    std::optional<QStringList> dialled;  // none: no dial
    QString logLine;                     // empty: no refusal line expected
  };
  const std::vector<Case> cases = {
      {"private ranges, first four kept",
       QJsonArray{"10.0.0.5", "8.8.8.8", "192.168.1.9", "fe80::1", "172.16.0.1", "172.32.0.1", "169.254.3.4",
                  "192.168.49.1"},
       7000, QStringList{"10.0.0.5", "192.168.1.9", "172.16.0.1", "169.254.3.4"},
       "Gọi ra Tab: bỏ địa chỉ ngoài mạng nội bộ 8.8.8.8, 172.32.0.1"},
      {"hotspot range, highest port", QJsonArray{"192.168.137.5"}, 65535, QStringList{"192.168.137.5"}, {}},
      {"only public and loopback", QJsonArray{"8.8.8.8", "127.0.0.1", "0.0.0.0", "255.255.255.255"}, 7000,
       std::nullopt, "Gọi ra Tab: bỏ địa chỉ ngoài mạng nội bộ 8.8.8.8, 127.0.0.1, 0.0.0.0, 255.255.255.255 — không gọi"},
      {"no IPv4", QJsonArray{"fe80::1", "tablet.local", 42}, 7000, std::nullopt,
       "Gọi ra Tab: không có địa chỉ IPv4 — không gọi"},
      {"port 0", QJsonArray{"10.0.0.5"}, 0, std::nullopt, "Gọi ra Tab: cổng 0 không hợp lệ — không gọi"},
      {"port above 65535", QJsonArray{"10.0.0.5"}, 65536, std::nullopt,
       "Gọi ra Tab: cổng 65536 không hợp lệ — không gọi"},
      {"negative port", QJsonArray{"10.0.0.5"}, -1, std::nullopt, "Gọi ra Tab: cổng -1 không hợp lệ — không gọi"},
      {"fractional port", QJsonArray{"10.0.0.5"}, 7000.5, std::nullopt,
       "Gọi ra Tab: cổng 0 không hợp lệ — không gọi"},
      {"port as text", QJsonArray{"10.0.0.5"}, "7000", std::nullopt, "Gọi ra Tab: cổng 0 không hợp lệ — không gọi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    offer({request("dev-r", c.ips, c.port, key)});
    int port = 0;
    const auto ips = tickDial(&port);
    if (c.dialled) {
      ASSERT_TRUE(ips.has_value());
      EXPECT_EQ(*ips, routes_test::textList(*c.dialled));
      EXPECT_EQ(port, c.port.toInt());
      // Only the start of the line is compared, up to the port, so the text after it is left open.
      EXPECT_TRUE(loggedStart("Gọi ra Tab qua Wi-Fi (" + c.dialled->join(", ") + ":" +
                              QString::number(c.port.toInt())));
    } else {
      EXPECT_FALSE(ips.has_value());
    }
    // The hotspot case expects no refusal line, so the check is skipped there. On failure the
    // first log entry is printed, to show what was logged instead.
    if (!c.logLine.isEmpty()) {
      EXPECT_TRUE(logged(c.logLine)) << controller->logs().first().toStdString();
    }
    // All cases use dev-r, so without this wait the limit on repeated dials would refuse the next
    // case whatever it offers.
    step(RouteUpkeep::kRevDialGapMs);
  }
}

// The request stays on offer throughout, so time alone decides: the first tick dials, the one 2 s
// later doesn't, and after a full gap the device is dialled again.
TEST_F(ReverseDialTest, ADeviceIsDialledAtMostOnceEveryTwentySecondsAndRefusalsAreNotRepeatedMeanwhile) {
  offer({request("dev-r", QJsonArray{"10.0.0.5"}, 7000, key)});
  EXPECT_TRUE(tickDial().has_value());
  step(2'000);
  EXPECT_FALSE(tickDial().has_value());
  step(RouteUpkeep::kRevDialGapMs);
  EXPECT_TRUE(tickDial().has_value());

  offer({request("dev-r", QJsonArray{"8.8.8.8"}, 7000, key)});
  // Ends the wait left by the last dial, so that the first tick below really examines the new
  // address.
  step(RouteUpkeep::kRevDialGapMs);
  // The five ticks are 2 s apart and span 8 s, less than the twenty-second gap. A refusal
  // therefore has to start the gap just as a dial does, or the log would gain a line at every
  // tick.
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(tickDial().has_value());
    step(2'000);
  }
  EXPECT_EQ(loggedCount("Gọi ra Tab: bỏ địa chỉ ngoài mạng nội bộ 8.8.8.8 — không gọi"), 1);
}

// Puts nine unusable requests before one good one; a bad entry must be passed over without ending
// the search.
TEST_F(ReverseDialTest, UntrustedBlockedOrLinkedDevicesAndBadRequestsAreSkippedForTheNextGoodOne) {
  QCoro::waitFor(trust->remember("dev-b", key, "Blocked"));
  // Both devices are paired with the right key, so only the block and the existing link can be the
  // reason for skipping them.
  QCoro::waitFor(trust->remember("dev-l", key, "Linked"));
  ASSERT_TRUE(QCoro::waitFor(blocked->block("dev-b", "Blocked")));
  ctx().linkOf["dev-l"] = std::make_shared<RecordingLink>("dev-l", "10.0.0.9");
  const QJsonArray ips{"10.0.0.5"};
  // In order: broken JSON, an array, a rev that is no object, an unknown device, a wrong key, a
  // blocked device, a linked one, an empty id and a pk that isn't base64. Some of them name dev-r,
  // so a rejected request must not use up that device's turn to be dialled.
  offer({"not json", "[1,2]", R"({"id":"dev-r","rev":"x"})", request("dev-x", ips, 7000, key),
         request("dev-r", ips, 7000, QByteArray(32, '\x08')), request("dev-b", ips, 7000, key),
         request("dev-l", ips, 7000, key), request("", ips, 7000, key),
         R"({"id":"dev-r","pk":"%%%","rev":{"ips":["10.0.0.5"],"port":7000}})",
         request("dev-r", QJsonArray{"10.0.0.6"}, 7001, key)});
  int port = 0;
  const auto dialled = tickDial(&port);
  ASSERT_TRUE(dialled.has_value());
  // The good request alone has this address and port, so the values prove which entry was chosen.
  EXPECT_EQ(*dialled, routes_test::textList({"10.0.0.6"}));
  EXPECT_EQ(port, 7001);
  EXPECT_EQ(revNative->count("dial"), 1);
}

// Each obstacle is set and removed in turn while the same good request stays on offer.
TEST_F(ReverseDialTest, NothingIsDialledWhileACableSessionRunsOrLanOrWifiDirectIsOff) {
  offer({request("dev-r", QJsonArray{"10.0.0.5"}, 7000, key)});
  {
    addSession("dev-usb", "usb:aoa");
    EXPECT_FALSE(tickDial().has_value());
    ctx().sessions->unregister("dev-usb");
  }
  routes().switches.lan = false;
  EXPECT_FALSE(tickDial().has_value());
  routes().switches.lan = true;
  routes().switches.wifiDirect = false;
  EXPECT_FALSE(tickDial().has_value());
  // The conditions are checked before BLE is asked, so a tick that can't dial makes no plugin call
  // there.
  EXPECT_EQ(bleNative->count("status"), 0);
  routes().switches.wifiDirect = true;
  // With everything back on the request is dialled. This shows that the refusals above came from
  // the switches and the session, and that those ticks didn't start the wait between dials.
  EXPECT_TRUE(tickDial().has_value());
}

// ---- USB accessory upkeep ----

EncodableMap usbStatus(const char* state, const char* error = "", int accPid = 0, bool busy = false) {
  return EncodableMap{{EncodableValue("state"), EncodableValue(state)},
                      {EncodableValue("error"), EncodableValue(error)},
                      {EncodableValue("accPid"), EncodableValue(int32_t(accPid))},
                      {EncodableValue("busy"), EncodableValue(busy)}};
}

// Builds the plugin's device list. Its order matters, as the upkeep tries the first entry first,
// and an empty list plays the part of a pulled cable.
EncodableValue usbDevices(const std::vector<std::pair<int, int>>& ids) {
  EncodableList list;
  for (const auto& [vid, pid] : ids) {
    list.push_back(EncodableMap{{EncodableValue("vid"), EncodableValue(int32_t(vid))},
                                {EncodableValue("pid"), EncodableValue(int32_t(pid))},
                                {EncodableValue("android"), EncodableValue(true)}});
  }
  return list;
}

// Fixture for the cable upkeep, with two Android devices plugged in and a plugin that accepts
// connect calls. Accepting a call doesn't mean the cable works: the outcome comes with the status
// given to a later tick.
class UsbUpkeepTest : public RouteUpkeepTest {
 protected:
  void SetUp() override {
    usbNative->reply("listDevices", MethodReply::Success(usbDevices({{0x04E8, 0x6860}, {0x22B8, 0x2E81}})));
    usbNative->reply("connect", MethodReply::Success(EncodableValue(true)));
  }
  // Sets the status for this tick and returns once the step has finished, so calls and logs can be
  // checked right after it.
  void tickWith(const EncodableMap& status) {
    usbNative->reply("status", MethodReply::Success(status));
    QCoro::waitFor(routes().tickUsbAoaAutoConnect());
  }
  int connectCount() const { return usbNative->count("connect"); }
  // The (vid, pid) of every connect call, in order.
  std::vector<std::pair<int64_t, int64_t>> connects() const {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const auto& call : usbNative->calls()) {
      if (call.method != "connect") continue;
      const auto& args = call.ArgumentMap();
      out.emplace_back(engine::GetInt(args, "vid").value_or(-1), engine::GetInt(args, "pid").value_or(-1));
    }
    return out;
  }
};

// Whether the step goes on is seen from whether it lists devices. An idle state with an accessory
// product id ends it, the same id in the error state doesn't, and a busy plugin ends it even when
// idle.
TEST_F(UsbUpkeepTest, AnOpenAccessoryEndsTheStepUnlessTheStateIsError) {
  struct Case {
    EncodableMap status;
    bool lists;
  };
  const std::vector<Case> cases = {
      {usbStatus("idle", "", 0x2D00), false},     {usbStatus("error", "x", 0x2D00), true},
      {usbStatus("connecting"), false},           {usbStatus("connected"), false},
      {usbStatus("idle", "", 0, true), false},    {usbStatus("idle"), true},
  };
  for (const auto& c : cases) {
    usbNative->clear();
    // Returns the retry policy to its state after a working session, so that an attempt made in
    // one case doesn't hold back the next.
    ctx().usbRetry->sessionUp();
    tickWith(c.status);
    EXPECT_EQ(usbNative->count("listDevices"), c.lists ? 1 : 0) << mapText(c.status, "state").toStdString();
  }
  EXPECT_TRUE(controller->usbCableReady() == false);
  tickWith(usbStatus("connected"));
  EXPECT_TRUE(controller->usbCableReady());

  // Without automatic connection nothing is listed.
  controller->setAutoConnect(false);
  // Forgets the earlier calls, since the table above already caused listings.
  usbNative->clear();
  tickWith(usbStatus("idle"));
  EXPECT_EQ(usbNative->count("listDevices"), 0);
}

TEST_F(UsbUpkeepTest, AParkedCandidateLetsTheNextOneBeTriedAndItsGiveUpIsReportedOnce) {
  const QString gaveUp = "USB: 04E8:6860 — bản QEL này chưa có driver chuyển cáp, tablet cần bật Gỡ lỗi USB; "
                         "QEL thử lại mỗi phút, vẫn giữ kết nối không dây";
  // Three attempts on the first candidate end in the driver error, with the back-off between.
  tickWith(usbStatus("idle"));
  // Each round lets the running attempt fail, waits out its back-off and starts another. With the
  // attempt made before the loop that gives three connects, and the third is still undecided when
  // the loop ends.
  for (qint64 wait : {UsbAoaRetryPolicy::kFirstFailureMs, UsbAoaRetryPolicy::kSecondFailureMs}) {
    step(2'000);
    tickWith(usbStatus("error", "driver_not_installed"));
    EXPECT_TRUE(controller->usbRetryAt().has_value());
    step(wait);
    tickWith(usbStatus("idle"));
  }
  ASSERT_EQ(connects().size(), 3u);
  // Two failures are not yet a give-up; the message belongs to the third one.
  EXPECT_FALSE(logged(gaveUp));
  step(2'000);
  tickWith(usbStatus("error", "driver_not_installed"));
  EXPECT_EQ(loggedCount(gaveUp), 1);
  ASSERT_TRUE(controller->notice().has_value());
  EXPECT_TRUE(controller->notice()->text.contains("Gỡ lỗi USB"));
  // The second candidate is tried at once.
  const auto calls = connects();
  // The tick that reports the third failure also starts the fourth connect, on the other device,
  // with no back-off in between.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls.back(), std::make_pair(int64_t(0x22B8), int64_t(0x2E81)));

  // The first one, tried again after its parking, gives up again: not reported again.
  usbNative->reply("listDevices", MethodReply::Success(usbDevices({{0x04E8, 0x6860}})));
  // Each round moves the clock by a whole parking time, so the candidate becomes due again and
  // fails again.
  for (int i = 0; i < 8; ++i) {
    step(UsbAoaRetryPolicy::kParkMs);
    tickWith(usbStatus("error", "driver_not_installed"));
  }
  // There were four connects before, so this proves at least two more attempts; without it, an
  // unchanged log count could just mean that nothing was tried.
  EXPECT_GT(connects().size(), 5u);
  EXPECT_EQ(loggedCount(gaveUp), 1);

  // Unplugged, then plugged: reported again when it gives up again.
  usbNative->reply("listDevices", MethodReply::Success(usbDevices({})));
  // One tick has to see the empty list, because that is how the upkeep learns that the cable was
  // pulled and forgets what it reported.
  tickWith(usbStatus("idle"));
  usbNative->reply("listDevices", MethodReply::Success(usbDevices({{0x04E8, 0x6860}})));
  // The first round is idle so that a new attempt can start, and the later ones report its
  // failure. The loop ends at the second report, and eight rounds are the upper limit.
  for (int i = 0; i < 8 && loggedCount(gaveUp) < 2; ++i) {
    step(UsbAoaRetryPolicy::kParkMs);
    tickWith(usbStatus(i == 0 ? "idle" : "error", "driver_not_installed"));
  }
  EXPECT_EQ(loggedCount(gaveUp), 2);
}

TEST_F(UsbUpkeepTest, AdbHoldingTheDeviceIsToldOncePerPluggingAndARefusedConnectBacksOff) {
  const QString adb =
      "USB: adb đang giữ tablet (Android Studio / adb server) — QEL không chuyển được sang cáp; tắt adb hoặc chọn "
      "\"Truyền tệp\" trên tablet, QEL tự thử lại";
  // The plugin now rejects the call itself, whereas in the other tests the failure comes later
  // through the status.
  usbNative->reply("connect", MethodReply::Error("boom", "native failure"));
  tickWith(usbStatus("error", "adb_holds_device"));
  tickWith(usbStatus("error", "adb_holds_device"));
  EXPECT_EQ(loggedCount(adb), 1);
  // A refused connect is a failed attempt: logged, then the first back-off.
  EXPECT_TRUE(logged("USB cắm-là-chạy: USB lỗi: boom"));
  // Two ticks but one connect: the first tick's refusal starts the back-off, and the second falls
  // within it.
  EXPECT_EQ(connectCount(), 1);
  // The clock hasn't moved since the refusal, so the retry time can be compared exactly.
  EXPECT_EQ(controller->usbRetryAt(), clock.wallMs() + UsbAoaRetryPolicy::kFirstFailureMs);

  // The 2 s tick publishes the retry time once; a stop by the user clears it.
  int changes = 0;
  QObject::connect(controller.get(), &DashboardController::changed, [&] { ++changes; });
  // Two ticks with an unchanged retry time must signal the change once, or the interface would be
  // refreshed every 2 s for nothing.
  QCoro::waitFor(routes().tick());
  QCoro::waitFor(routes().tick());
  EXPECT_EQ(changes, 1);
  controller->stopUsbRetry();
  EXPECT_EQ(controller->usbRetryAt(), std::nullopt);
  EXPECT_TRUE(logged("USB: người dùng bấm Dừng — thôi thử cáp tới khi rút cáp"));

  // Unplugged: the notice may come again.
  usbNative->reply("listDevices", MethodReply::Success(usbDevices({})));
  tickWith(usbStatus("idle"));
  // The device list is still empty here, so the notice follows the status error and not the
  // listing.
  tickWith(usbStatus("error", "adb_holds_device"));
  EXPECT_EQ(loggedCount(adb), 2);

  // A cable session ends the step before any plugin call.
  addSession("dev-usb", "usb:aoa");
  usbNative->clear();
  tickWith(usbStatus("idle"));
  // Not even the status is asked for, so the readiness checked next comes from the session itself.
  EXPECT_TRUE(usbNative->calls().empty());
  EXPECT_TRUE(controller->usbCableReady());
  EXPECT_EQ(controller->usbRetryAt(), std::nullopt);
}

TEST_F(UsbUpkeepTest, AccessDeniedIsToldInWordsOncePerPlugging) {
  const QString denied =
      "USB: hệ thống không cho QEL mở tablet (quyền truy cập USB bị từ chối) — QEL tự thử lại, vẫn giữ kết nối không "
      "dây";
  tickWith(usbStatus("error", "usb_access_denied"));
  ASSERT_TRUE(controller->notice().has_value());
  // The user gets advice in words, and the plugin's raw error code must not appear in the notice.
  EXPECT_TRUE(controller->notice()->text.contains("udev"));
  EXPECT_FALSE(controller->notice()->text.contains("usb_access_denied"));
  tickWith(usbStatus("error", "usb_access_denied"));
  EXPECT_EQ(loggedCount(denied), 1);
  // Unplugged and plugged again: told again.
  usbNative->reply("listDevices", MethodReply::Success(usbDevices({})));
  tickWith(usbStatus("idle"));
  tickWith(usbStatus("error", "usb_access_denied"));
  EXPECT_EQ(loggedCount(denied), 2);
}

// ---- tethering ----

TEST_F(RouteUpkeepTest, TetheringUpOffersTheUsersButtonWhichRaisesTheMetricThroughNetworkManager) {
  routes_test::NetworkManagerMock nm(env.dir());
  // The private bus is up but NetworkManager is not on it yet, which is what the first press of
  // the button needs to meet.
  ASSERT_TRUE(nm.busReady());
  // The function refers to the local mock, so the mock has to outlive every use the controller
  // makes of it.
  routes().setNetworkManagerBus([&] { return nm.bus(); });
  interfaces.table << discovery_test::TableInterfaces::iface("usb0", "192.168.42.129", kIfTypeEthernet, false,
                                                             "rndis_host");
  ctx().tether->start();
  ASSERT_TRUE(ctx().tether->active());
  routes().onUsbTetherChanged();
  // The second call reports the same tethering again and must not repeat the offer; the log count
  // below checks this.
  routes().onUsbTetherChanged();
  EXPECT_EQ(ctx().sessions->tetherPrefix(), std::optional<QString>("192.168.42."));
  // Already true although no route has changed, so the flag tells that this tethering has been
  // dealt with, not that its metric was raised.
  EXPECT_TRUE(routes().tetherLowered());
  EXPECT_EQ(loggedCount("Tethering USB đang bật — có thể hạ ưu tiên route tethering (cần quyền quản trị) để internet "
                        "giữ trên WiFi"),
            1);
  EXPECT_TRUE(controller->usbTethered());
  // Nothing changes without the user: the notice carries the button.
  ASSERT_TRUE(controller->notice().has_value());
  EXPECT_FALSE(controller->notice()->actionLabel.isEmpty());

  // Where NetworkManager does not run, the button's press says so.
  QCoro::waitFor(controller->runNoticeAction());
  // The failure may arrive after the action returns, so the test waits for its log line, for up to
  // 20 s.
  ASSERT_TRUE(testing_support::runUntil(
      [&] { return loggedStart(QStringLiteral("Lỗi hạ ưu tiên tethering: NetworkManager không chạy trên máy này")); },
      20'000));
  ASSERT_TRUE(controller->notice().has_value());
  EXPECT_TRUE(controller->notice()->text.contains("NetworkManager"));
  EXPECT_TRUE(controller->notice()->text.contains("usb0"));
  // The failure notice has no button, unlike the offer it replaces.
  EXPECT_TRUE(controller->notice()->actionLabel.isEmpty());

  // Where it runs, the tethering connection's routes go behind Wi-Fi, now and when it reconnects.
  ASSERT_TRUE(nm.start());
  ASSERT_TRUE(nm.addTether("usb0"));
  QCoro::waitFor(controller->lowerTetheringPriority());
  EXPECT_TRUE(logged("Đã hạ ưu tiên route tethering (NetworkManager: usb0 metric 9999) — internet giữ trên WiFi"));
  const QVariantMap ipv4 = nm.settingsOf("ipv4");
  // Linux prefers the route with the lower metric, so 9999 puts tethering behind Wi-Fi. IPv6 needs
  // the same value, or its traffic could still leave through the phone.
  EXPECT_EQ(ipv4.value("route-metric").toLongLong(), 9999);
  EXPECT_EQ(nm.settingsOf("ipv6").value("route-metric").toLongLong(), 9999);
  // The rest of the connection stays as it was.
  EXPECT_EQ(ipv4.value("method").toString(), "auto");
  EXPECT_TRUE(ipv4.contains("address-data"));
  // One reapply makes the running connection take the stored metric without being reconnected.
  EXPECT_EQ(nm.reapplies(), 1);

  // Down, then up again: offered again.
  interfaces.table.clear();
  // The monitor sees the adapter vanish at its next poll, so the clock must pass one before the
  // change is handled.
  step(UsbTetheringMonitor::kPollMs);
  routes().onUsbTetherChanged();
  EXPECT_FALSE(routes().tetherLowered());
  EXPECT_EQ(ctx().sessions->tetherPrefix(), std::nullopt);
}

TEST_F(RouteUpkeepTest, AnInterfaceNetworkManagerDoesNotManageIsAFailureWithItsReason) {
  routes_test::NetworkManagerMock nm(env.dir());
  ASSERT_TRUE(nm.busReady());
  // NetworkManager runs here but has no connection for usb1, so the failure comes from the
  // interface and not from a missing service.
  ASSERT_TRUE(nm.start());
  routes().setNetworkManagerBus([&] { return nm.bus(); });
  interfaces.table << discovery_test::TableInterfaces::iface("usb1", "192.168.42.129", kIfTypeEthernet, false,
                                                             "cdc_ncm");
  QCoro::waitFor(controller->lowerTetheringPriority());
  // The reason follows the interface name and isn't compared, so only the start of the line is
  // fixed.
  EXPECT_TRUE(loggedStart(QStringLiteral("Lỗi hạ ưu tiên tethering: usb1: ")));
  ASSERT_TRUE(controller->notice().has_value());
  EXPECT_TRUE(controller->notice()->text.contains("usb1"));

  // No tethering adapter at all: nothing is asked.
  interfaces.table.clear();
  QCoro::waitFor(controller->lowerTetheringPriority());
  EXPECT_TRUE(logged("Lỗi hạ ưu tiên tethering: không thấy card mạng tethering USB nào đang bật"));
}

// ---- route requests ----

TEST_F(RouteUpkeepTest, AllowedRoutesAreSentInTheFixedOrderAndAnEmptySetDoesNothing) {
  addSession("dev-1", "192.168.1.20");
  struct Case {
    QSet<TransportKind> kinds;
    std::optional<QString> command;
    QSet<TransportKind> stored;
  };
  // Hotspot is sent and stored as wifiLan, and both together give it once. A QSet has no order, so
  // the order usb, wifiDirect, wifiLan must come from the controller. The empty set comes last
  // because it expects the routes stored by the case before it.
  const std::vector<Case> cases = {
      {{TransportKind::hotspot}, "CMD:ROUTES_ALLOW:wifiLan", {TransportKind::wifiLan}},
      {{TransportKind::wifiLan, TransportKind::usb}, "CMD:ROUTES_ALLOW:usb,wifiLan",
       {TransportKind::usb, TransportKind::wifiLan}},
      {{TransportKind::wifiLan, TransportKind::wifiDirect, TransportKind::usb, TransportKind::hotspot},
       "CMD:ROUTES_ALLOW:usb,wifiDirect,wifiLan",
       {TransportKind::usb, TransportKind::wifiDirect, TransportKind::wifiLan}},
      {{}, std::nullopt, {TransportKind::usb, TransportKind::wifiDirect, TransportKind::wifiLan}},
  };
  for (const auto& c : cases) {
    sent.clear();
    controller->setRoutesAllowed("dev-1", c.kinds);
    if (c.command) {
      EXPECT_EQ(sent["dev-1"], QStringList{*c.command});
      // mid(4) cuts off "CMD:", so the log line shows, for example, "ROUTES_ALLOW:usb,wifiLan".
      EXPECT_TRUE(logged("dev-1: chọn đường → " + c.command->mid(4)));
    } else {
      EXPECT_TRUE(sent["dev-1"].isEmpty());
    }
    EXPECT_EQ(controller->routesAllowedOf("dev-1"), c.stored);
  }
  // A device without a codec gets nothing and nothing is stored.
  controller->setRoutesAllowed("dev-none", {TransportKind::usb});
  EXPECT_EQ(controller->routesAllowedOf("dev-none"), std::nullopt);

  sent.clear();
  controller->requestRouteSwitch("dev-1", TransportKind::wifiDirect);
  EXPECT_EQ(sent["dev-1"], QStringList{"CMD:RECONNECT_VIA:wifiDirect"});
  EXPECT_TRUE(logged("Yêu cầu dev-1 đổi route → WiFi Direct"));
}

// ---- LAN addresses and route lookups ----

TEST_F(RouteUpkeepTest, ASelectedAddressThatDisappearsFallsBackToTheBestOneAndAFailedListingKeepsTheList) {
  using discovery_test::TableInterfaces;
  interfaces.table << TableInterfaces::iface("eth0", "192.168.1.5", kIfTypeEthernet, true)
                   << TableInterfaces::iface("wlan0", "10.0.0.7", kIfTypeWifi)
                   << TableInterfaces::iface("lo", "127.0.0.1", kIfTypeLoopback);
  QCoro::waitFor(controller->refreshLocalIps());
  // The loopback address is left out, and the wired one comes before Wi-Fi and is the default.
  EXPECT_EQ(controller->localIps(), (QStringList{"192.168.1.5", "10.0.0.7"}));
  EXPECT_EQ(controller->localIp(), "192.168.1.5");
  controller->selectLocalIp(QString("10.0.0.7"));
  EXPECT_EQ(controller->localIp(), "10.0.0.7");

  // Removes wlan0, the adapter whose address was selected, so the choice no longer exists at the
  // next refresh.
  interfaces.table.removeAt(1);
  QCoro::waitFor(controller->refreshLocalIps());
  EXPECT_EQ(controller->localIp(), "192.168.1.5");

  // A listing that fails says nothing about the adapters, so the last known list stays. An empty
  // table that was read successfully, as below, does clear the address.
  interfaces.adaptersFail = interfaces.addressesFail = true;
  QCoro::waitFor(controller->refreshLocalIps());
  EXPECT_EQ(controller->localIps(), QStringList{"192.168.1.5"});

  interfaces.adaptersFail = interfaces.addressesFail = false;
  interfaces.table.clear();
  QCoro::waitFor(controller->refreshLocalIps());
  EXPECT_EQ(controller->localIp(), "");
}

TEST_F(RouteUpkeepTest, TheRouteOfAStreamNamesItsKeysItsIPv4PeerAndTheCable) {
  // The second session has a cable endpoint but a "rev:" address, which isn't plain IPv4, so its
  // route must give an empty peer and not the raw text.
  const ChannelEndpoint usbEp{"usb:aoa", 0, ChannelEndpointKind::usbAccessory};
  const ChannelEndpoint tcpEp{"192.168.1.20", 8182, ChannelEndpointKind::tcp};
  addSession("lan", "192.168.1.20", tcpEp);
  addSession("rev", "rev:10.0.0.5", usbEp);
  EXPECT_EQ(routes().routeNow("lan", LogicalChannel::screen), std::nullopt) << "no session keys";
  // Both sessions share one key object, so the comparisons below can expect the very same pointer
  // in the route.
  auto keys = std::make_shared<const Auth2Keys>(Auth2Keys::derive(QByteArray(32, 's'), "transcript"));
  ctx().keysOf["lan"] = keys;
  ctx().keysOf["rev"] = keys;
  EXPECT_EQ(routes().routeNow("lan", LogicalChannel::screen), (StreamRoute{keys, "192.168.1.20", false}));
  EXPECT_EQ(routes().routeNow("rev", LogicalChannel::camera), (StreamRoute{keys, "", true}));
  // The cable answer depends on the channel: this session's camera stream is on the cable, yet its
  // control channel isn't counted as such.
  EXPECT_FALSE(routes().isUsbLink("rev", LogicalChannel::control));
  // An unknown device gets a plain false and an empty address, so callers need no check
  // beforehand.
  EXPECT_FALSE(routes().isUsbLink("nobody", LogicalChannel::screen));
  EXPECT_EQ(routes().peerIpOf("nobody"), "");
}

}  // namespace
