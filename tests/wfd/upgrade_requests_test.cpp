// Admission of upgrade requests, the ready proof, restarts, the queue and the controller's calls.
#include "tests/wfd/upgrade_fixture.h"

namespace wfd_test {
namespace {

using Json = nlohmann::ordered_json;

// Tests here begin with the fixture's role "ago", where the device owns the group; those about the
// PC's own group set "wgo" themselves.
class RequestsTest : public UpgradeTest {};

TEST_F(RequestsTest, RouteOffAnswersOffAndNothingElse) {
  enabled = false;
  hello(device);
  run(1000);
  EXPECT_EQ(linesTo(device), std::vector<std::string>{"P2P_NO:off"});
  // The switch is checked before the radio is touched, so a disabled route makes no plugin call at
  // all.
  EXPECT_TRUE(plugin->calls.empty());
  EXPECT_FALSE(host->current());
}

TEST_F(RequestsTest, RoleDecidesWhoOwnsTheGroup) {
  // One device declares no roles and the other declares just "ago". Neither can join a PC group,
  // so both are turned away while the role is "wgo".
  emu::P2pPeer oldApp(emu::P2pPeer::Options{{}, "Old-Tab", std::nullopt});
  emu::P2pPeer agoOnly(emu::P2pPeer::Options{{}, "Ago-Tab", std::vector<std::string>{"ago"}});
  for (auto* p : {&oldApp, &agoOnly}) {
    trustDevice(*p);
    onLan.insert(id(*p));
  }
  role = "wgo";
  hello(oldApp, "Old");
  hello(agoOnly, "Ago");
  EXPECT_EQ(linesTo(oldApp), std::vector<std::string>{"P2P_NO:off"});
  EXPECT_EQ(linesTo(agoOnly), std::vector<std::string>{"P2P_NO:off"});
  EXPECT_TRUE(logged("[p2p] nang cap: Old (app cu, khong lam duoc PC-GO) -> tu choi"));

  // The same old device is accepted once the role changes, since a hello without declared roles
  // still allows the device to own the group.
  role = "ago";
  hello(oldApp, "Old");
  ASSERT_TRUE(runUntil([&] { return goFor(oldApp).has_value(); }, 2000));
  EXPECT_FALSE(goFor(oldApp)->pcGo);
  EXPECT_EQ(plugin->count("wgo_start"), 0);
}

TEST_F(RequestsTest, HelloFromASessionOffLanAndUsbGetsNoAnswer) {
  // The device is still trusted, so the silence that follows comes from the missing LAN and USB
  // session and not from an identity check.
  onLan.clear();
  hello(device);
  run(1000);
  EXPECT_TRUE(linesTo(device).empty());
  EXPECT_FALSE(host->current());
  // Either transport admits the session: USB is enough while the LAN set stays empty.
  onUsb.insert(id(device));
  hello(device);
  EXPECT_TRUE(host->current());
}

TEST_F(RequestsTest, IdentityChecksRefuseWithIdentity) {
  emu::P2pPeer stranger;
  emu::P2pPeer impostor(emu::P2pPeer::Options{{}, "Galaxy-Tab", std::vector<std::string>{"wgo", "ago"}});
  struct Case {
    const char* name;
    std::string line;
    bool notTrustedLog;
  };
  // The first six lines come from a trusted device but carry an id or key that does not fit it.
  // They must fail before the trust list matters, which is why the "not in the list" log is
  // expected for the last case alone.
  const Case cases[] = {
      {"id of another device", device.helloLine(stranger.id(), device.publicKeyBase64()), false},
      {"no id", device.helloLine("", device.publicKeyBase64()), false},
      {"no key", device.helloLine(device.id(), ""), false},
      {"key not base64", device.helloLine(device.id(), "not*base64"), false},
      {"key with blanks", device.helloLine(device.id(), " " + device.publicKeyBase64()), false},
      {"key hashing to another id", device.helloLine(device.id(), impostor.publicKeyBase64()), false},
      // The impostor claims its own id, which the trust list does not hold.
      {"untrusted device", impostor.helloLine(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing both records keeps an answer or log line of the previous case from satisfying this
    // one.
    sent.clear();
    logs.clear();
    // Every line arrives on the session of the device it names first.
    const auto& who = std::string(c.name) == "untrusted device" ? impostor : device;
    onLan.insert(id(who));
    say(who, c.line);
    EXPECT_EQ(linesTo(who), std::vector<std::string>{"P2P_NO:identity"});
    EXPECT_EQ(logged("khong nam trong danh sach da ghep -> tu choi"), c.notTrustedLog);
    EXPECT_FALSE(host->current());
  }
}

TEST_F(RequestsTest, TrustedUnderAnotherKeyIsRefused) {
  // The trust list holds the id with a different key.
  emu::P2pPeer other;
  // Stores another device's public key under this device's id. The hello itself is consistent, so
  // it is the comparison with the stored key that has to refuse it.
  runTask([](app::WdTrustStore* t, QString id, QByteArray pk) -> QCoro::Task<void> {
    co_await t->remember(id, pk, "Tab");
  }(trust.get(), id(device), QByteArray::fromStdString(other.publicKey())));
  hello(device);
  EXPECT_EQ(linesTo(device), std::vector<std::string>{"P2P_NO:identity"});
  EXPECT_TRUE(logged("[p2p] nang cap: Tab khong nam trong danh sach da ghep -> tu choi"));
}

TEST_F(RequestsTest, UnreadableLinesAreIgnored) {
  // Covers broken JSON, fields of the wrong type, 41 levels of nesting, a value of 20000
  // characters, and commands that are out of place with no attempt running. Even a refusal would
  // be wrong here: the host must stay silent.
  const std::string lines[] = {
      "P2P_HELLO:[1]",
      "P2P_HELLO:{\"id\":",
      "P2P_HELLO:",
      "P2P_HELLO:{\"id\":5}",
      "P2P_HELLO:{\"id\":\"" + device.id() + "\",\"pk\":[1]}",
      "P2P_HELLO:{\"a\":" + std::string(40, '[') + std::string(40, ']') + "}",
      "P2P_HELLO:{\"wdName\":\"" + std::string(20000, 'x') + "\"}",
      "P2P_READY:{\"nonce\":1}",
      "P2P_UP:{}",
      "P2P_NO:busy",
      "P2P_AVAILABLE",
      "P2P_GO:{}",
  };
  for (const auto& line : lines) say(device, line);
  run(1000);
  // The streamed text is evaluated only when the check fails, so front() is not reached on an
  // empty list.
  EXPECT_TRUE(sent.empty()) << sent.front().second.toStdString();
  EXPECT_TRUE(plugin->calls.empty());
  EXPECT_FALSE(host->current());
}

TEST_F(RequestsTest, ReadyWithAWrongNonceIsIgnoredAndABadSignatureEndsWithAuth) {
  hello(device);
  ASSERT_TRUE(runUntil([&] { return goFor(device).has_value(); }, 2000));
  const auto go = *goFor(device);
  emu::P2pPeer stranger;
  // The device's group is made discoverable, so the absence of connect_peer calls below shows that
  // the proof was rejected and not that no peer was found.
  plugin->peers = {{"p1", "Galaxy-Tab"}};

  // Right proof, wrong nonce; a valid line from another device: ignored.
  say(device, emu::P2pPeer::readyLine(std::string(32, 'a'), device.signNonce(std::string(32, 'a'), go.hostPk)));
  say(stranger, stranger.readyLine(go));
  run(500);
  EXPECT_EQ(plugin->count("connect_peer"), 0);
  EXPECT_TRUE(host->current());

  using Go = emu::P2pPeer::Go;
  struct Case {
    const char* name;
    std::function<std::string(const Go&)> auth;
  };
  const Case cases[] = {
      {"signed by another key", [&](const Go& g) { return stranger.signNonce(g.nonce, g.hostPk); }},
      {"signed over another host key", [&](const Go& g) { return device.signNonce(g.nonce, std::string(32, '\x01')); }},
      {"not base64", [](const Go&) { return std::string("%%%"); }},
      {"empty", [](const Go&) { return std::string(); }},
      {"short", [](const Go&) { return emu::P2pPeer::base64(std::string(63, '\0')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    // The first case uses the attempt still open from above. A bad signature ends the attempt, so
    // later cases need a new hello.
    if (!host->current()) {
      hello(device);
      ASSERT_TRUE(runUntil([&] { return goFor(device).has_value(); }, 2000));
    }
    const auto g = *goFor(device);
    say(device, emu::P2pPeer::readyLine(g.nonce, c.auth(g)));
    EXPECT_EQ(lastTo(device), "P2P_FAIL:auth");
    EXPECT_TRUE(logged("BO: chu ky nonce SAI"));
    EXPECT_FALSE(host->current());
  }
  EXPECT_EQ(plugin->count("connect_peer"), 0);
}

TEST_F(RequestsTest, SecondReadyOfTheSameAttemptIsIgnored) {
  hello(device);
  ASSERT_TRUE(runUntil([&] { return goFor(device).has_value(); }, 2000));
  plugin->peers = {{"p1", "Galaxy-Tab"}};
  // The identical line is sent twice, so the nonce and signature are valid both times; the second
  // is ignored because the attempt has already moved on.
  const auto line = device.readyLine(*goFor(device));
  say(device, line);
  say(device, line);
  ASSERT_TRUE(runUntil([&] { return upFor(device).has_value(); }, 5000));
  EXPECT_EQ(plugin->count("connect_peer"), 1);
  EXPECT_EQ(countTo(device, "P2P_PAIRING"), 1);
}

TEST_F(RequestsTest, SecondHelloRestartsWithANewNonceAndTheOldAttemptFallsSilent) {
  role = "wgo";
  // Keeps the group from being usable for the first 300 ms, so the second hello arrives before any
  // P2P_GO has been sent.
  plugin->okAfterPolls = 4;
  hello(device);
  run(300);
  EXPECT_EQ(countTo(device, "P2P_GO:"), 0);
  const int genBefore = host->generation();
  hello(device);
  EXPECT_GT(host->generation(), genBefore);
  EXPECT_TRUE(logged("Tab xin lai giua luot -> bo luot cu, lo luot moi"));
  ASSERT_TRUE(runUntil([&] { return goFor(device).has_value(); }, 5000));
  // Gives the abandoned attempt time to wake up. If it were still acting, it would add a second
  // P2P_GO or wgo_expect call.
  run(2000);
  EXPECT_EQ(countTo(device, "P2P_GO:"), 1);
  EXPECT_EQ(plugin->count("wgo_expect"), 1);
  EXPECT_EQ(countTo(device, "P2P_FAIL:"), 0);

  // The same while announced: the old nonce no longer counts.
  const auto first = *goFor(device);
  hello(device);
  // Waits on the count because the first P2P_GO is still on record, so checking that one exists
  // would succeed at once.
  ASSERT_TRUE(runUntil([&] { return countTo(device, "P2P_GO:") == 2; }, 5000));
  const auto second = *goFor(device);
  EXPECT_NE(first.nonce, second.nonce);
  // The signature is valid for the first nonce, but the restart replaced that nonce, so this line
  // must have no effect while the next one is accepted.
  say(device, device.readyLine(first, std::nullopt, std::string("192.168.137.5")));
  EXPECT_FALSE(logged("tablet bao da vao GO + chu ky hop le"));
  say(device, device.readyLine(second, std::nullopt, std::string("192.168.137.5")));
  EXPECT_TRUE(logged("tablet bao da vao GO + chu ky hop le"));
}

TEST_F(RequestsTest, AndroidGoRoleRefusesASecondDeviceAsBusy) {
  emu::P2pPeer second(emu::P2pPeer::Options{{}, "Second", std::vector<std::string>{"ago"}});
  trustDevice(second);
  onLan.insert(id(second));
  hello(device);
  hello(second, "Second");
  EXPECT_EQ(linesTo(second), std::vector<std::string>{"P2P_NO:busy"});
  // An open pairing dialog counts as busy too. cancelAll ends the running attempt first, so the
  // second "busy" can come only from the dialog.
  dialogOpen = true;
  host->cancelAll("P2P vua tat trong Cai dat");
  sent.clear();
  hello(device);
  EXPECT_EQ(linesTo(device), std::vector<std::string>{"P2P_NO:busy"});
}

TEST_F(RequestsTest, PcGoRoleQueuesAndRunsTheQueueAfterEachAttempt) {
  role = "wgo";
  emu::P2pPeer b(emu::P2pPeer::Options{{}, "Tab-B", std::vector<std::string>{"wgo"}});
  emu::P2pPeer c(emu::P2pPeer::Options{{}, "Tab-C", std::vector<std::string>{"wgo"}});
  for (auto* p : {&b, &c}) {
    trustDevice(*p);
    onLan.insert(id(*p));
  }
  // Runs at once to yield the P2P_GO as a constant; the ready line further down needs its nonce.
  const auto go = [&] {
    hello(device);
    EXPECT_TRUE(runUntil([&] { return goFor(device).has_value(); }, 5000));
    return *goFor(device);
  }();
  hello(b, "B");
  hello(c, "C");
  hello(b, "B2");  // replaces its payload, keeps its place
  // Order follows the first hello, B then C, even though B asked again after C.
  EXPECT_EQ(host->queued(), (QStringList{id(b), id(c)}));
  EXPECT_TRUE(logged("B xin nang cap trong luc dang lo \"Tab\" -> xep hang"));
  EXPECT_TRUE(linesTo(b).empty());

  // B is forgotten meanwhile: its turn is refused and C follows.
  untrustDevice(b);
  say(device, device.readyLine(go, std::nullopt, std::string("192.168.137.5")));
  plugin->joinGroup("Galaxy-Tab", "192.168.137.5");
  ASSERT_TRUE(runUntil([&] { return upFor(device).has_value(); }, 2000));
  // The queue waits a little after an attempt ends: nothing may happen within 250 ms of seeing
  // P2P_UP, and the next 100 ms must bring B's turn.
  run(250);
  EXPECT_TRUE(linesTo(b).empty());
  run(100);
  // The name "B2" comes from the second hello, which shows that the newer request is the one that
  // was kept.
  EXPECT_TRUE(logged("toi luot \"B2\" (xep hang)"));
  EXPECT_EQ(linesTo(b), std::vector<std::string>{"P2P_NO:identity"});
  ASSERT_TRUE(runUntil([&] { return goFor(c).has_value(); }, 5000));
  EXPECT_TRUE(logged("toi luot \"C\" (xep hang)"));
  EXPECT_EQ(host->current(), id(c));
  EXPECT_TRUE(host->queued().isEmpty());
}

TEST_F(RequestsTest, ARestartThatStartsNothingLetsTheQueueRun) {
  // The same device asks again mid-attempt; the restart drops its attempt, and the new
  // request then fails a check, so the device queued behind it must get its turn.
  const emu::P2pPeer oldApp(emu::P2pPeer::Options{std::string(32, '\x11'), "Galaxy-Tab", std::vector<std::string>{"ago"}});
  ASSERT_EQ(oldApp.id(), device.id());
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string helloLine;
    std::vector<std::string> answer;  // to the restarted device
  };
  const std::vector<Case> cases = {
      {"no longer on the LAN", [&] { onLan.erase(id(device)); }, device.helloLine(), {}},
      {"no longer trusted", [&] { untrustDevice(device); }, device.helloLine(), {"P2P_NO:identity"}},
      {"cannot join a PC group", [] {}, oldApp.helloLine(), {"P2P_NO:off"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host starts with no attempt and no queue. The lines after it restore the trust and LAN
    // entries that the previous case may have removed.
    makeHost();
    trustDevice(device);
    onLan.insert(id(device));
    role = "wgo";
    emu::P2pPeer b(emu::P2pPeer::Options{{}, "Tab-B", std::vector<std::string>{"wgo"}});
    trustDevice(b);
    onLan.insert(id(b));
    hello(device);
    ASSERT_EQ(host->current(), id(device));
    hello(b, "B");
    ASSERT_EQ(host->queued(), QStringList{id(b)});
    sent.clear();

    c.spoil();
    say(device, c.helloLine);
    EXPECT_FALSE(host->current());
    EXPECT_EQ(linesTo(device), c.answer);
    // No attempt ran to its end here, yet the queue must move after the same short pause, so 350
    // ms is enough for B to become current.
    run(350);
    EXPECT_EQ(host->current(), id(b));
    EXPECT_TRUE(host->queued().isEmpty());
    EXPECT_TRUE(runUntil([&] { return goFor(b).has_value(); }, 5000));
  }
}

TEST_F(RequestsTest, DeviceFailureDuringAnAttemptEndsItWithoutAnswer) {
  hello(device);
  ASSERT_TRUE(runUntil([&] { return goFor(device).has_value(); }, 2000));
  const auto lines = linesTo(device).size();
  // The line break inside the reason is removed, so the log shows "wifioff".
  say(device, "P2P_FAIL:wifi\noff");
  EXPECT_FALSE(host->current());
  EXPECT_EQ(linesTo(device).size(), lines);
  EXPECT_TRUE(logged("BO: tablet bao: wifioff"));
  // The reachability hint belongs to a failure after P2P_UP; a failure during the attempt just
  // ends it.
  EXPECT_EQ(hints, 0);
  // Not the current device, not the last upgraded: ignored.
  say(device, "P2P_FAIL:late");
  EXPECT_EQ(hints, 0);
}

TEST_F(RequestsTest, DeviceFailureAfterAndroidGoUpEndsTheClientLink) {
  hello(device);
  ASSERT_TRUE(runUntil([&] { return goFor(device).has_value(); }, 2000));
  plugin->peers = {{"p1", "Galaxy-Tab"}};
  say(device, device.readyLine(*goFor(device)));
  ASSERT_TRUE(runUntil([&] { return upFor(device).has_value(); }, 5000));
  ASSERT_TRUE(wd->lastPeer());
  // Forgets the calls made while connecting, so the disconnect counted below must come from the
  // failure.
  plugin->calls.clear();
  say(device, "P2P_FAIL:no route");
  EXPECT_EQ(hints, 1);
  EXPECT_FALSE(wd->lastPeer());
  EXPECT_EQ(plugin->count("disconnect_peer"), 1);
}

TEST_F(RequestsTest, DeviceGoneDropsItsQueueEntryAndItsAttempt) {
  role = "wgo";
  emu::P2pPeer b(emu::P2pPeer::Options{{}, "Tab-B", std::vector<std::string>{"wgo"}});
  trustDevice(b);
  onLan.insert(id(b));
  hello(device);
  hello(b, "B");
  host->onDeviceGone(id(b));
  EXPECT_TRUE(host->queued().isEmpty());
  // Removing a queued device leaves the attempt of another device running.
  EXPECT_TRUE(host->current());
  host->onDeviceGone(id(device));
  EXPECT_FALSE(host->current());
  EXPECT_TRUE(logged("BO: thiet bi roi di"));
  // The device has left, so its attempt ends without a failure or a refusal being sent to it.
  EXPECT_EQ(countTo(device, "P2P_FAIL:"), 0);
  EXPECT_EQ(countTo(device, "P2P_NO:"), 0);
}

TEST_F(RequestsTest, ForgetDeviceAbortsAndAnswersItsRememberedPeer) {
  // The preference maps device ids to peer ids. A second entry is stored so that the test can show
  // it survives when this device is forgotten.
  prefs->setString("wdPeerByDevice", QString::fromStdString(Json{{"other", "p9"}, {device.id(), "p1"}}.dump()));
  hello(device);
  // Noting the client name is what gives forgetDevice something to drop from the PC's group; the
  // attempt started by the hello is in the "ago" role and would not use that group.
  host->noteWgoClient(id(device), "Galaxy-Tab");
  plugin->joinGroup("galaxy-tab", "192.168.137.3");
  std::optional<QString> peer;
  runTask([](app::P2pUpgradeHost* h, QString id, std::optional<QString>* out) -> QCoro::Task<void> {
    *out = co_await h->forgetDevice(id);
  }(host.get(), id(device), &peer));
  EXPECT_EQ(peer, QString("p1"));
  EXPECT_EQ(lastTo(device), "P2P_FAIL:forgotten");
  EXPECT_TRUE(logged("BO: thiet bi vua bi Quen"));
  EXPECT_EQ(plugin->textArgs("wgo_drop"), std::vector<std::string>{"Galaxy-Tab"});
  EXPECT_EQ(Json::parse(prefs->getString("wdPeerByDevice")->toStdString()), (Json{{"other", "p9"}}));

  // Nothing remembered: none, and the preference is not written.
  prefs->setString("wdPeerByDevice", "broken");
  runTask([](app::P2pUpgradeHost* h, QString id, std::optional<QString>* out) -> QCoro::Task<void> {
    *out = co_await h->forgetDevice(id);
  }(host.get(), id(device), &peer));
  EXPECT_FALSE(peer);
  EXPECT_EQ(prefs->getString("wdPeerByDevice"), QString("broken"));
}

TEST_F(RequestsTest, CancelAllTurnsEveryoneAwayWithOff) {
  role = "wgo";
  emu::P2pPeer b(emu::P2pPeer::Options{{}, "Tab-B", std::vector<std::string>{"wgo"}});
  trustDevice(b);
  onLan.insert(id(b));
  hello(device);
  hello(b, "B");
  host->cancelAll("doi vai Wi-Fi Direct");
  // The queued device gets the same refusal as the current one. Both are answered at once, before
  // the clock moves.
  EXPECT_EQ(linesTo(b), std::vector<std::string>{"P2P_NO:off"});
  EXPECT_EQ(lastTo(device), "P2P_NO:off");
  EXPECT_TRUE(logged("BO: doi vai Wi-Fi Direct"));
  // Longer than the pause before a queued turn, so a queue that had not been emptied would start B
  // here.
  run(1000);
  EXPECT_FALSE(host->current());
  EXPECT_EQ(linesTo(b).size(), 1u);
}

TEST_F(RequestsTest, WgoClientNamesAreNotedAndDropped) {
  // An empty name or an empty id is not recorded, so later lookups and drops find nothing.
  host->noteWgoClient(id(device), "");
  host->noteWgoClient("", "x");
  EXPECT_FALSE(host->wgoClientName(id(device)));
  host->noteWgoClient(id(device), "Galaxy-Tab");
  EXPECT_EQ(host->wgoClientName(id(device)), QString("Galaxy-Tab"));
  // Makes the plugin refuse the drop. The name must be forgotten all the same, or the host would
  // go on naming a client it has given up.
  plugin->failures["wgo_drop"] = {"gone", ""};
  runTask(host->dropWgoClient(id(device)));
  EXPECT_FALSE(host->wgoClientName(id(device)));
  runTask(host->dropWgoClient(id(device)));  // nothing noted: no call
  EXPECT_EQ(plugin->count("wgo_drop"), 1);
}

TEST_F(RequestsTest, DisposeAndDestructionMakeRunningStepsInert) {
  role = "wgo";
  // Keeps the group starting for longer than the 200 ms run below, so dispose() interrupts an
  // attempt that is still polling.
  plugin->okAfterPolls = 20;
  hello(device);
  run(200);
  host->dispose();
  EXPECT_FALSE(host->current());
  const auto calls = plugin->calls.size();
  run(75000, 500);
  EXPECT_TRUE(linesTo(device).empty());
  EXPECT_EQ(plugin->calls.size(), calls);
  // A disposed host also ignores new requests: this hello gets no answer, not even a refusal.
  hello(device);
  EXPECT_TRUE(linesTo(device).empty());

  // Destroyed in the middle of the device group search.
  makeHost();
  role = "ago";
  hello(device);
  ASSERT_TRUE(runUntil([&] { return goFor(device).has_value(); }, 2000));
  // No peers are scripted, so the search is still looking 400 ms later when the host is destroyed.
  say(device, device.readyLine(*goFor(device)));
  run(400);
  host.reset();
  // Counted after the destruction, so a line added in the following 75 seconds could come only
  // from a step that outlived the host.
  const auto lines = sent.size();
  run(75000, 500);
  EXPECT_EQ(sent.size(), lines);
}

TEST_F(RequestsTest, NoStepOutlivesTheHostOrWaitsOnAfterDispose) {
  // Each case leaves steps asleep between polls; ending the host must end them at once
  // (their timers gone), not leave them waiting on a clock that may never move again.
  struct Case {
    const char* name;
    QString role;
    std::function<void()> reach;
  };
  const std::vector<Case> cases = {
      {"PC group starting", "wgo", [&] { plugin->okAfterPolls = 50; hello(device); run(300); }},
      {"refusal watch", "wgo",
       [&] {
         hello(device);
         ASSERT_TRUE(runUntil([&] { return goFor(device).has_value(); }, 5000));
         run(400);
       }},
      {"awaiting the client", "wgo",
       [&] {
         hello(device);
         ASSERT_TRUE(runUntil([&] { return goFor(device).has_value(); }, 5000));
         say(device, device.readyLine(*goFor(device), std::nullopt, std::string("192.168.137.5")));
         run(300);
       }},
      {"device group search", "ago",
       [&] {
         hello(device);
         ASSERT_TRUE(runUntil([&] { return goFor(device).has_value(); }, 2000));
         say(device, device.readyLine(*goFor(device)));
         run(400);
       }},
      {"joining the device group", "ago",
       [&] {
         plugin->peers = {{"peer-1", "Galaxy-Tab"}};
         plugin->joinNever = true;
         hello(device);
         ASSERT_TRUE(runUntil([&] { return goFor(device).has_value(); }, 2000));
         say(device, device.readyLine(*goFor(device)));
         run(1000);
         ASSERT_GT(plugin->count("connect_peer"), 0);
       }},
  };
  for (const bool destroy : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (destroy ? ", destroyed" : ", disposed"));
      // The radio as a fresh start finds it.
      plugin->okAfterPolls = 2;
      plugin->joinNever = false;
      plugin->peers.clear();
      plugin->wgoRunning = plugin->wgoOk = plugin->connected = false;
      plugin->expected.clear();
      plugin->clients.clear();
      role = c.role;
      makeHost();
      // Taken after makeHost() has replaced the previous host, so the baseline covers timers that
      // exist with an idle host.
      const int idle = clock.pendingTimers();
      c.reach();
      // One extra timer is the limit on the whole attempt, so a sleeping step needs at least a
      // second. With an idle count of 0, two or more must be pending; otherwise the case would
      // prove nothing.
      ASSERT_GT(clock.pendingTimers(), idle + 1) << "a step is asleep beside the attempt limit";
      if (destroy) {
        host.reset();
      } else {
        host->dispose();
      }
      // The clock is not advanced, so the timers cannot disappear by firing; the count returns to
      // the baseline only if they were cancelled.
      settle();
      EXPECT_EQ(clock.pendingTimers(), idle);
    }
  }
}

TEST_F(RequestsTest, DeviceTextCannotBreakLogLines) {
  // The name holds a line break and an escape character. Both are removed, while the printable
  // "[2J" stays, which gives the "EvilTab[2J" expected below.
  hello(device, "Evil\nTab\x1b[2J");
  for (const auto& line : logs) {
    EXPECT_FALSE(line.contains('\n')) << line.toStdString();
    EXPECT_FALSE(line.contains(QChar(0x1b))) << line.toStdString();
  }
  EXPECT_TRUE(logged("EvilTab[2J xin nang cap"));
}

}  // namespace
}  // namespace wfd_test
