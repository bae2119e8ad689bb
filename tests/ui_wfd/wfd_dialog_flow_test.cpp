// The Wi-Fi Direct host dialog end to end against the scripted plugins: one dialog at a time, the
// approval by code or by a trusted tablet's signature, both group roles up to "link ready", the
// watch for a request that goes away, and the polling's own end.
#include "tests/ui_wfd/wfd_dialog_fixture.h"

#include "app/common/ui_language.h"
#include "app/controller/core/controller_context.h"
#include "app/link/session/session_manager.h"
#include "app/services/links/wifi_direct_client.h"
#include "app/ui/kit/buttons/qel_button.h"

#include <QTest>

namespace wfd_ui_test {
namespace {

using app::WdPhase;

// Plays the tablet's and the radio's side of a pairing while the real dialog runs, one situation
// per test. A test scripts the Wi-Fi plugin, places requests with ask(), opens the dialog and lets
// time pass with run() or runUntil(). An attempt goes through the phases authing and connecting
// and ends in connected or failed; askAndOpen() and then approveByCode() bring it as far as
// connecting. Results are read back from the phase, the states sent to the tablet over Bluetooth,
// the plugin's call counts and the log. Since one dialog may exist at a time, a test that opens
// several must see each one closed first.
class WfdDialogFlow : public WfdDialogTest {
 protected:
  // The tablet asks, the dialog opens and the code dialog shows.
  void askAndOpen(const Tablet& t, std::optional<QString> id = std::nullopt) {
    // The request is in place before the dialog opens, so one of its first polls finds it. A
    // failed ASSERT in this helper returns from the helper alone; the calling test carries on.
    ask({t.request()});
    ASSERT_NE(open(std::move(id)), nullptr);
    ASSERT_TRUE(runUntil([&] { return phase() == "authing" && codePanel(); }));
  }
  void approveByCode() {
    // Needs the code dialog on screen, so askAndOpen() comes first. On return the attempt is
    // approved and connecting, with no wait for the link itself.
    typeCode(QStringLiteral("482913"));
    ASSERT_TRUE(runUntil([&] { return phase() == "connecting"; }, 2000));
  }

  // The second name is the Wi-Fi Direct one. Tests that want the link to come up script a peer
  // called "Emu-Tab" too, because that name is how the scan result is matched to the request.
  Tablet tab{"Galaxy Tab", "Emu-Tab"};
};

TEST_F(WfdDialogFlow, OneDialogAtATimeAndClosingClearsBothFlags) {
  auto* route = open();
  ASSERT_NE(route, nullptr);
  EXPECT_TRUE(app::WifiDirectHostDialog::isOpen());
  EXPECT_TRUE(wdClient->dialogOpen());
  // A second open() while one is shown gives null and leaves the first dialog alone, hence the
  // count of one below.
  EXPECT_EQ(open(), nullptr);
  EXPECT_EQ(window->findChildren<app::WifiDirectHostDialog*>().size(), 1);
  // Polls come about every 500 ms (600 of them fill the 300 s in the polling test), so 600 ms is
  // enough for one to have run.
  run(600);
  EXPECT_EQ(state()->status(), QStringLiteral("✓ Advertising — waiting for Android to pair"));

  // The header's close button.
  auto* close = dialog()->closeButton();
  QTest::mouseClick(close, Qt::LeftButton);
  settle();
  EXPECT_FALSE(app::WifiDirectHostDialog::isOpen());
  EXPECT_FALSE(wdClient->dialogOpen());
  EXPECT_TRUE(window->findChildren<app::WifiDirectHostDialog*>().isEmpty());
  // A new one may open now; a tap on the barrier closes it.
  ASSERT_NE(open(), nullptr);
  auto* shown = app::ui::QelModalRoute::of(dialog());
  ASSERT_NE(shown, nullptr);
  // The position is in the route's own coordinates: its top left corner, away from the card.
  QTest::mouseClick(shown, Qt::LeftButton, {}, QPoint(5, 5));
  settle();
  EXPECT_FALSE(app::WifiDirectHostDialog::isOpen());
  EXPECT_FALSE(wdClient->dialogOpen());
}

TEST_F(WfdDialogFlow, CodeApprovesAndThePcJoinsTheTabletGroup) {
  wfd->plugin().peers = {{"aa:01", "Emu-Tab"}};
  askAndOpen(tab);
  // Kept as a copy, since the approval sends further states and lastState() moves on with them.
  const Json comparing = lastState();
  ASSERT_TRUE(comparing.is_object());
  std::vector<std::string> keys;
  for (const auto& [k, v] : comparing.items()) keys.push_back(k);
  // The expected list is not alphabetical, so this also pins the order in which the keys are
  // written. The dump() comparisons further down are just as strict about order.
  EXPECT_EQ(keys, (std::vector<std::string>{"comparing", "nonce", "target", "expiresAt", "staFreq"}));
  EXPECT_EQ(comparing["nonce"].get<std::string>().size(), 16u);
  EXPECT_EQ(comparing["nonce"], nonce());
  EXPECT_EQ(comparing["target"], tab.peer.id());
  EXPECT_EQ(comparing["staFreq"], 2437);
  // The deadline the tablet gets is the code dialog's.
  const qint64 expiresAt = comparing["expiresAt"].get<qint64>();
  // The deadline is 60 s from the start of the attempt, and up to 1 s may have gone by since. If
  // 400 ms have passed, expiresAt is wallMs() + 59600, inside both bounds.
  EXPECT_GE(expiresAt, clock.wallMs() + 59000);
  EXPECT_LE(expiresAt, clock.wallMs() + 60000);
  // The scan for the tablet's group has already run while the code is being compared; it does not
  // wait for the approval.
  EXPECT_EQ(wfd->count("scan_peers"), 1);
  EXPECT_TRUE(logged(QStringLiteral("ms bam Ghep (Galaxy Tab)")));
  EXPECT_TRUE(logged(QStringLiteral("vai Android-GO (PC vao nhom tablet)")));

  approveByCode();
  EXPECT_EQ(codePanel(), nullptr);
  EXPECT_TRUE(logged(QStringLiteral("ma dung / may da luu -> duyet")));
  ASSERT_TRUE(runUntil([&] { return phase() == "connected"; }, 5000));
  // Approved, then the link with the PC's address on the tablet's group and the control port.
  const auto approved = ble->statesWith("phase");
  // Exactly one state carries "phase", and the ASSERT also guards the index on the next line.
  ASSERT_EQ(approved.size(), 1u);
  EXPECT_EQ(approved[0].dump(), Json({{"approved", true}, {"phase", "approved"}, {"target", tab.peer.id()},
                                      {"nonce", nonce()}})
                                    .dump());
  const Json up = lastState();
  // The link's state drops "phase" and adds the address and port the tablet is to connect to;
  // target and nonce still tie it to this attempt.
  EXPECT_EQ(up.dump(), Json({{"approved", true}, {"wdHostIp", "192.168.49.77"}, {"port", controller->controlPort()},
                             {"target", tab.peer.id()}, {"nonce", nonce()}})
                           .dump());
  // The plugin is given the peer's id, not its name: the scan turned "Emu-Tab" into "aa:01".
  EXPECT_EQ(wfd->plugin().textArgs("connect_peer", "id"), std::vector<std::string>{"aa:01"});
  EXPECT_EQ(wdClient->lastPeer(), QStringLiteral("aa:01"));
  EXPECT_TRUE(logged(QStringLiteral("thay Android-GO \"Emu-Tab\" (1 peer)")));
  EXPECT_TRUE(logged(QStringLiteral("WD len, IP host=192.168.49.77 -> bao Android")));
  EXPECT_EQ(released, QStringList{tab.id});
  EXPECT_EQ(state()->status(), QStringLiteral("✓ Wi-Fi Direct ready · PC IP 192.168.49.77"));
  // It closes 1.5 s later and clears the tablet's state as it ends.
  run(1400);
  EXPECT_TRUE(app::WifiDirectHostDialog::isOpen());
  run(200);
  EXPECT_FALSE(app::WifiDirectHostDialog::isOpen());
  EXPECT_EQ(lastState(), Json::object());
}

TEST_F(WfdDialogFlow, PcRunGroupIsStartedWhileTheCodeIsTypedAndAdmitsTheTablet) {
  // Set before the dialog opens, because the first state sent to the tablet already carries the
  // role.
  setRole(QStringLiteral("wgo"));
  askAndOpen(tab);
  EXPECT_EQ(lastState()["role"], "wgo");
  // The group comes up before the code is in.
  ASSERT_TRUE(runUntil([&] { return logged(QStringLiteral("GO san sang, cho \"Emu-Tab\"")); }, 3000));
  EXPECT_EQ(wfd->plugin().textArgs("wgo_expect"), std::vector<std::string>{"Emu-Tab"});
  // In this role the tablet joins the PC, so there is no tablet group to scan for.
  EXPECT_EQ(wfd->count("scan_peers"), 0);
  approveByCode();
  ASSERT_TRUE(runUntil([&] { return !ble->statesWith("hostWdName").empty(); }, 2000));
  const Json approved = ble->statesWith("hostWdName").back();
  // Unlike the state of the other role, the approval names the PC's own Wi-Fi Direct device, which
  // the tablet needs in order to find the group.
  EXPECT_EQ(approved.dump(), Json({{"approved", true}, {"phase", "approved"}, {"target", tab.peer.id()},
                                   {"nonce", nonce()}, {"role", "wgo"}, {"hostWdName", "DESKTOP-QEL"},
                                   {"hasGroup", false}, {"staFreq", 2437}})
                                 .dump());
  // Approval alone does not finish the attempt: it stays in connecting until the tablet is seen in
  // the group.
  run(600);
  EXPECT_EQ(phase(), "connecting");
  // Joined in lower case while the request said "Emu-Tab": the link comes up all the same, so the
  // match must not depend on case.
  wfd->plugin().joinGroup("emu-tab", "192.168.137.5");
  ASSERT_TRUE(runUntil([&] { return phase() == "connected"; }, 2000));
  EXPECT_EQ(lastState().dump(), Json({{"approved", true}, {"role", "wgo"}, {"wdHostIp", "192.168.137.1"},
                                      {"port", controller->controlPort()}, {"target", tab.peer.id()},
                                      {"nonce", nonce()}})
                                    .dump());
  EXPECT_EQ(noted, QStringList{tab.id + QStringLiteral("|Emu-Tab")});
  // Once the tablet is in, the expectation set by wgo_expect is taken back, and exactly once.
  EXPECT_TRUE(runUntil([&] { return wfd->count("wgo_forget") == 1; }, 500));
}

TEST_F(WfdDialogFlow, AnAttemptCancelledWhileThePcGroupStartsNeverHasItExpectTheTablet) {
  setRole(QStringLiteral("wgo"));
  // Draws out the start of the group, so that the cancel below arrives while it is still under
  // way.
  wfd->plugin().okAfterPolls = 8;
  askAndOpen(tab);
  QTest::mouseClick(codePanel()->findChild<app::ui::QelButton*>(QStringLiteral("pair-cancel")), Qt::LeftButton);
  settle();
  EXPECT_FALSE(app::WifiDirectHostDialog::isOpen());
  // The cancel sends wgo_forget although wgo_expect has not been called yet; the clean-up does not
  // depend on how far the start had got.
  EXPECT_EQ(wfd->plugin().textArgs("wgo_forget"), std::vector<std::string>{"Emu-Tab"});
  // Leaves the interrupted start ample time to finish. Its continuation must notice the cancel, or
  // it would admit a tablet nobody is waiting for.
  run(5000);
  EXPECT_EQ(wfd->count("wgo_expect"), 0);
  EXPECT_TRUE(wfd->plugin().expected.empty());
}

TEST_F(WfdDialogFlow, PcGroupByAddressOnlyCountsTheCurrentNonceFromTheTenthPoll) {
  setRole(QStringLiteral("wgo"));
  askAndOpen(tab);
  approveByCode();
  // hostWdName goes out with the approval, so from here the dialog is waiting for the tablet to
  // join. joinGroup() is not called in this test: the tablet's own report is the sole sign that it
  // has joined.
  ASSERT_TRUE(runUntil([&] { return !ble->statesWith("hostWdName").empty(); }, 3000));
  // A report carrying an older nonce is not the tablet's answer to this attempt.
  ask({tab.request({{"nonce", "0000000000000000"}, {"joined", true}, {"clientIp", "192.168.137.9"}})});
  run(3000);
  EXPECT_EQ(phase(), "connecting");
  // The right nonce is taken in under 1 s, well inside the 5 s runUntil() allows, so the stale
  // reports before it did not hold up the wait.
  const qint64 before = clock.nowMs();
  ask({tab.request({{"nonce", nonce()}, {"joined", true}, {"clientIp", "192.168.137.9"}})});
  ASSERT_TRUE(runUntil([&] { return phase() == "connected"; }, 5000));
  EXPECT_EQ(lastState()["wdHostIp"], "192.168.137.1");
  EXPECT_LT(clock.nowMs() - before, 1000);
}

TEST_F(WfdDialogFlow, PcGoFallsBackToTheTabletGroupWithoutTheCapabilityOrAName) {
  setRole(QStringLiteral("wgo"));
  struct Case {
    const char* what;
    // Each case removes one of the two things the PC's group needs from the tablet: "wgo" among
    // its capabilities, or a Wi-Fi Direct name to expect.
    Json extra;
  } cases[] = {{"no wgo in caps", {{"caps", Json::array({"ago"})}}}, {"no Wi-Fi Direct name", {{"wdName", ""}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ask({tab.request(c.extra)});
    ASSERT_NE(open(), nullptr);
    ASSERT_TRUE(runUntil([&] { return phase() == "authing"; }));
    EXPECT_FALSE(state()->pcGo());
    EXPECT_FALSE(lastState().contains("role"));
    // The plugin counts over both cases, so zero here means that neither of them started a group.
    EXPECT_EQ(wfd->count("wgo_start"), 0);
    QTest::mouseClick(codePanel()->findChild<app::ui::QelButton*>(QStringLiteral("pair-cancel")), Qt::LeftButton);
    settle();
    // The next round's open() would return null if this dialog were still up.
    ASSERT_FALSE(app::WifiDirectHostDialog::isOpen());
    EXPECT_EQ(lastState(), Json::object());
  }
}

TEST_F(WfdDialogFlow, TrustedTabletSignsTheNonceAndIsApprovedWithoutACode) {
  wfd->plugin().peers = {{"aa:01", "Emu-Tab"}};
  // Done before the request is seen, because an attempt settles at its start whether the tablet is
  // trusted.
  trust(tab);
  ask({tab.request()});
  ASSERT_NE(open(), nullptr);
  ASSERT_TRUE(runUntil([&] { return phase() == "authing"; }));
  EXPECT_TRUE(state()->trusted());
  EXPECT_EQ(lastState()["trusted"], true);
  EXPECT_EQ(codePanel(), nullptr);
  EXPECT_EQ(state()->status(), QStringLiteral("Trusted device — waiting for signature…"));
  EXPECT_TRUE(logged(QStringLiteral("may da tin -> cho chu ky nonce, khong so ma")));
  // The nonce exists only once the attempt has started, so the signature comes in a second
  // request. It covers the nonce together with the PC's public key.
  ask({tab.request({{"nonce", nonce()}, {"auth", tab.sign(nonce(), identity->publicKey())}})});
  ASSERT_TRUE(runUntil([&] { return phase() == "connecting"; }, 1500));
  EXPECT_TRUE(logged(QStringLiteral("chu ky tin cay HOP LE -> tu duyet")));
  EXPECT_EQ(codePanel(), nullptr);
  ASSERT_TRUE(runUntil([&] { return phase() == "connected"; }, 5000));
  // The 8 s fall-back was cancelled with the good signature.
  run(9000);
  EXPECT_EQ(codePanel(), nullptr);
}

TEST_F(WfdDialogFlow, BadOrLateSignatureFallsBackToTheCodeWithTheSameDeadline) {
  // Same Wi-Fi Direct name as the trusted tablet but another key seed, so the key is what has to
  // tell the two apart.
  const Tablet other{"Impostor", "Emu-Tab", std::string(32, '\x42')};
  struct Case {
    const char* what;
    std::function<std::string(const std::string& nonce)> request;
  } cases[] = {
      {"signed over another nonce", [&](const std::string& n) {
         return tab.request({{"nonce", n}, {"auth", tab.sign("ffffffffffffffff", identity->publicKey())}});
       }},
      {"signature of garbage", [&](const std::string& n) { return tab.request({{"nonce", n}, {"auth", "!!"}}); }},
      // The request now names another key and signs with it: the key trusted at the start counts.
      {"another key", [&](const std::string& n) {
         return tab.request({{"nonce", n}, {"pk", other.peer.publicKeyBase64()},
                             {"auth", other.sign(n, identity->publicKey())}});
       }},
      {"no signature at all", [&](const std::string&) { return tab.request(); }},
  };
  trust(tab);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Log and states pile up over the cases; without clearing them the counts and lastState()
    // below could belong to the case before.
    native.clear();
    ble->states.clear();
    ask({tab.request()});
    ASSERT_NE(open(), nullptr);
    ASSERT_TRUE(runUntil([&] { return phase() == "authing"; }));
    const Json comparing = lastState();
    const std::string n = nonce();
    ask({c.request(n)});
    // Stops 1 s short of the 8 s fall-back: a bad signature does not bring the code forward or end
    // the attempt.
    run(7000);
    EXPECT_EQ(codePanel(), nullptr);
    EXPECT_EQ(phase(), "authing");
    const bool signs = std::string(c.what) != "no signature at all";
    if (signs) {
      // At one check per poll, 7 s gives about 14 refusals; asking for 10 leaves room for timing.
      // The last case sends no signature, so there is nothing to count.
      EXPECT_GE(loggedCount(QStringLiteral("chu ky tin cay SAI")), 10);
    }
    EXPECT_FALSE(logged(QStringLiteral("HOP LE")));
    ASSERT_TRUE(runUntil([&] { return codePanel() != nullptr; }, 1500));
    EXPECT_TRUE(logged(QStringLiteral("khong nhan chu ky sau 8 s -> so ma")));
    // The fall-back sends the first state again with "trusted" turned to false and nothing else
    // changed, so the tablet keeps the same nonce and expiresAt.
    Json resent = comparing;
    resent["trusted"] = false;
    EXPECT_EQ(lastState().dump(), resent.dump());
    // The code dialog counts down to the deadline of the start, not 60 s from the 8 s mark.
    EXPECT_NEAR(codePanel()->secondsLeft(), 52, 1);
    const int bad = loggedCount(QStringLiteral("chu ky tin cay SAI"));
    run(2000);
    EXPECT_EQ(loggedCount(QStringLiteral("chu ky tin cay SAI")), bad);  // no longer checked
    QTest::mouseClick(codePanel()->findChild<app::ui::QelButton*>(QStringLiteral("pair-cancel")), Qt::LeftButton);
    settle();
    ASSERT_FALSE(app::WifiDirectHostDialog::isOpen());
  }
}

TEST_F(WfdDialogFlow, ARequestThatGoesWhileApprovingCancelsAtOnceWhileConnectingAfterThirtySeconds) {
  askAndOpen(tab);
  // An empty list is a tablet that no longer asks. While the code is being compared, the next poll
  // that sees this ends the attempt.
  ask({});
  run(600);
  EXPECT_FALSE(app::WifiDirectHostDialog::isOpen());
  EXPECT_EQ(codePanel(), nullptr);
  EXPECT_EQ(lastState(), Json::object());
  // The cancel also tells the plugin to disconnect, although this attempt had not got as far as
  // connecting.
  EXPECT_GE(wfd->count("disconnect_peer"), 1);

  // While connecting (the link never comes up, its wait goes on) the request may come back.
  wfd->plugin().peers = {{"aa:01", "Emu-Tab"}};
  wfd->plugin().joinNever = true;
  askAndOpen(tab);
  approveByCode();
  ask({});
  run(15000);
  EXPECT_EQ(phase(), "connecting");
  // Coming back restarts the 30 s. The request is away for 15 s and then 29 s, 44 s in all, and
  // the attempt still runs; it ends only when the second absence by itself reaches 30 s.
  ask({tab.request()});
  run(1000);
  ask({});
  run(29000);
  EXPECT_EQ(phase(), "connecting");
  ASSERT_TRUE(runUntil([&] { return !app::WifiDirectHostDialog::isOpen(); }, 2000));
  EXPECT_EQ(lastState(), Json::object());
}

TEST_F(WfdDialogFlow, BlockInTheCodeDialogBlocksTheTabletByNameThenCancels) {
  askAndOpen(tab);
  QTest::mouseClick(codePanel()->findChild<app::ui::QelButton*>(QStringLiteral("pair-block")), Qt::LeftButton);
  ASSERT_TRUE(runUntil([&] { return !app::WifiDirectHostDialog::isOpen(); }, 1000));
  EXPECT_TRUE(blocked->isBlocked(tab.id));
  ASSERT_EQ(controller->blockedDevices().size(), 1);
  EXPECT_EQ(controller->blockedDevices().front().name, QStringLiteral("Galaxy Tab"));
  EXPECT_EQ(lastState(), Json::object());
  // A blocked tablet's request is not even listed.
  ASSERT_NE(open(), nullptr);
  run(1200);
  EXPECT_TRUE(state()->pending().isEmpty());
  // An empty phase means that no attempt has started.
  EXPECT_EQ(phase(), "");
}

TEST_F(WfdDialogFlow, TheRequestedDeviceIsTakenOnceEvenWithoutPairThenOnlyAsAPairingRequest) {
  // The second argument says whether the tablet asks to pair and the third numbers the request.
  // Without the pair flag a request is normally just listed; it starts here because open() is
  // given this tablet's id.
  ask({tab.request({}, false, 1)});
  ASSERT_NE(open(tab.id), nullptr);
  ASSERT_TRUE(runUntil([&] { return phase() == "authing"; }));
  // The user gives up: the connect refused, the dialog stays with its banner.
  wfd->plugin().wgoRunning = true;
  wfd->plugin().peers = {{"aa:01", "Emu-Tab"}};
  approveByCode();
  ASSERT_TRUE(runUntil([&] { return phase() == "failed"; }, 3000));
  // A newer number without the pair flag: the id given to open() was used up by the first attempt,
  // so the dialog stays at the failure.
  ask({tab.request({}, false, 2)});
  run(2000);
  EXPECT_EQ(phase(), "failed");
  // With the pair flag the tablet itself asks for a new attempt, and that one is taken.
  ask({tab.request({}, true, 3)});
  ASSERT_TRUE(runUntil([&] { return phase() == "authing"; }, 1500));
}

TEST_F(WfdDialogFlow, PollingEndsOnABluetoothErrorOrAfterSixHundredPolls) {
  ASSERT_NE(open(), nullptr);
  run(1100);
  ble->error = "radio off";
  run(600);
  EXPECT_EQ(state()->status(), QStringLiteral("❌ radio off"));
  // The count of status calls shows whether polling goes on: it must stand still for 3 s while the
  // dialog stays open to show the error.
  const int calls = ble->statusCalls;
  run(3000);
  EXPECT_EQ(ble->statusCalls, calls);
  EXPECT_TRUE(app::WifiDirectHostDialog::isOpen());
  dialog()->closeButton()->setFocus();
  QTest::keyClick(dialog()->closeButton(), Qt::Key_Return);
  settle();
  ASSERT_FALSE(app::WifiDirectHostDialog::isOpen());

  // A Bluetooth channel that does not answer counts as an error.
  ble->error.clear();
  // Here the call itself fails, where above it answered with an error text. Code and message are
  // joined into the status line.
  ble->failures["status"] = {"unavailable", "no adapter"};
  ASSERT_NE(open(), nullptr);
  run(600);
  EXPECT_EQ(state()->status(), QStringLiteral("❌ unavailable no adapter"));
  QTest::keyClick(dialog()->closeButton(), Qt::Key_Return);
  settle();

  ble->failures.clear();
  ASSERT_NE(open(), nullptr);
  // 600 polls of 500 ms take 300 s, and the extra second lets the last one through.
  run(301000, 500);
  EXPECT_EQ(state()->polls(), 600);
  const int total = ble->statusCalls;
  run(5000, 500);
  EXPECT_EQ(ble->statusCalls, total);
  // Running out of polls is not an error, so the last status stays as it was.
  EXPECT_EQ(state()->status(), QStringLiteral("✓ Advertising — waiting for Android to pair"));
  EXPECT_TRUE(app::WifiDirectHostDialog::isOpen());
}

TEST_F(WfdDialogFlow, RetryFromThePcStartsANewAttemptOrSaysTheTabletHasGone) {
  wfd->plugin().wgoRunning = true;  // every connect is refused
  wfd->plugin().peers = {{"aa:01", "Emu-Tab"}};
  askAndOpen(tab);
  approveByCode();
  ASSERT_TRUE(runUntil([&] { return phase() == "failed"; }, 3000));
  // Copied, because the retry replaces the nonce; a new one keeps answers to the old attempt from
  // counting for this one.
  const std::string first = nonce();
  auto* retry = dialog()->findChild<app::ui::QelButton*>(QStringLiteral("wd-fail-retry"));
  ASSERT_NE(retry, nullptr);
  QTest::mouseClick(retry, Qt::LeftButton);
  ASSERT_TRUE(runUntil([&] { return phase() == "authing"; }, 500));
  EXPECT_NE(nonce(), first);
  EXPECT_TRUE(logged(QStringLiteral("Thu lai tu PC")));
  approveByCode();
  ASSERT_TRUE(runUntil([&] { return phase() == "failed"; }, 3000));

  // The tablet has gone from Bluetooth (the 30 s of a connecting request do not apply to failed).
  ask({});
  run(600);
  // Looked up again, since the second failure has a banner of its own and the earlier pointer may
  // be stale.
  retry = dialog()->findChild<app::ui::QelButton*>(QStringLiteral("wd-fail-retry"));
  ASSERT_NE(retry, nullptr);
  QTest::mouseClick(retry, Qt::LeftButton);
  settle();
  // With no request left to answer, the retry does not start an attempt: the phase stays failed
  // and only the reason changes.
  EXPECT_EQ(phase(), "failed");
  EXPECT_EQ(state()->reason(), QStringLiteral("The tablet disconnected Bluetooth — tap Retry on the tablet."));
}

TEST_F(WfdDialogFlow, AFailureStaysTwoMinutesAndItsTabletStateIsClearedAfterThirtySeconds) {
  wfd->plugin().wgoRunning = true;
  wfd->plugin().peers = {{"aa:01", "Emu-Tab"}};
  askAndOpen(tab);
  approveByCode();
  ASSERT_TRUE(runUntil([&] { return phase() == "failed"; }, 3000));
  EXPECT_EQ(lastState()["failed"], true);
  // The waits add up from the failure: at 29 s the state still stands, at 30.5 s it is cleared, at
  // 118.5 s the dialog is still open and at 120.5 s it has closed itself.
  run(29000);
  EXPECT_EQ(lastState()["failed"], true);
  run(1500);
  EXPECT_EQ(lastState(), Json::object());
  run(88000, 500);
  EXPECT_TRUE(app::WifiDirectHostDialog::isOpen());
  run(2000, 500);
  EXPECT_FALSE(app::WifiDirectHostDialog::isOpen());
}

TEST_F(WfdDialogFlow, ADialogClosedMidAttemptStopsItsProceduresAndAnExitCrashesNothing) {
  wfd->plugin().peers = {{"aa:01", "Emu-Tab"}};
  wfd->plugin().joinNever = true;
  askAndOpen(tab);
  approveByCode();
  // Waits for the connect call, so the dialog is closed with a procedure truly under way.
  ASSERT_TRUE(runUntil([&] { return wfd->count("connect_peer") == 1; }, 3000));
  run(500);
  QTest::keyClick(dialog()->closeButton(), Qt::Key_Return);
  settle();
  EXPECT_FALSE(app::WifiDirectHostDialog::isOpen());
  EXPECT_FALSE(wdClient->dialogOpen());
  EXPECT_EQ(lastState(), Json::object());
  // The total of plugin calls must not grow in the next 3 s: nothing the closed dialog had started
  // may go on calling.
  const size_t calls = wfd->methods.size();
  run(3000);
  EXPECT_EQ(wfd->methods.size(), calls);

  // The controller goes first while a dialog polls mid-attempt; then the window.
  askAndOpen(tab);
  approveByCode();
  run(600);
  // The dialog has to outlive its controller: its polls go on for 2 s with the controller gone,
  // and it stays open.
  controller.reset();
  run(2000);
  EXPECT_TRUE(app::WifiDirectHostDialog::isOpen());
  // The dialog goes down with the window that holds it, and must still clear both flags although
  // nobody closed it.
  window.reset();
  settle();
  EXPECT_FALSE(app::WifiDirectHostDialog::isOpen());
  EXPECT_FALSE(wdClient->dialogOpen());
  makeController();

  // Open again mid-attempt and end the whole program under it: window, controller, channels.
  window = std::make_unique<QWidget>();
  // The first window was destroyed above, so the dialog needs a new one of usable size to open in.
  window->resize(900, 700);
  window->show();
  askAndOpen(tab);
  approveByCode();
  run(600);
  window.reset();
  EXPECT_FALSE(app::WifiDirectHostDialog::isOpen());
  messenger.Shutdown();
  controller.reset();
  settle();
  // Gives callbacks still queued a chance to run with everything they referred to gone; getting to
  // the end is the check.
  run(2000);
}

}  // namespace
}  // namespace wfd_ui_test
