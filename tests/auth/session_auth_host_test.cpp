/*
 * Drives SessionAuthHost through whole handshakes: hello, proof, trust and block decisions,
 * pairing by code, refusal and the closing of the link. A test begins a link, feeds device
 * commands to host->handle() and reads the answers from the recording owner. Time moves only
 * through clock.advance(), and the in-memory store answers within the call unless it is held, so
 * results can be checked right after each step. A refusal has two steps, AUTH_FAIL at once and the
 * close 150 ms later, which tests check separately. Log lines are compared as text, so rewording
 * one in the host breaks tests here.
 */
#include "tests/auth/auth_test_support.h"

#include <gtest/gtest.h>

using namespace auth_test;
using app::PairSubmitResult;
using app::SessionAuthHost;
using app::TransportKind;

namespace {

// The same bytes in base64 with a set bit in the unused part of the last group.
QString looseBase64(const QByteArray& bytes) {
  static const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
  QString text = QString::fromLatin1(bytes.toBase64());
  // Needs padded input, that is, a length that is not a multiple of three. 32 bytes end in one '='
  // and leave two unused bits in the last character; 16 bytes end in two '=' and leave four.
  const qsizetype last = text.indexOf(QLatin1Char('=')) - 1;
  // Strict encoding leaves the unused bits at zero, so the index is even and setting the lowest
  // bit changes the text every time: 'A' (0) becomes 'B' (1). The decoded bytes stay the same.
  text[last] = alphabet.at(alphabet.indexOf(text.at(last)) | 1);
  return text;
}

// GoogleTest builds a new object for each test, so trust entries, clock time and recorded calls do
// not carry over from one test to the next.
class SessionAuthHostTest : public ::testing::Test, public HostFixture {
 protected:
  // Proves as a new device asking to pair and checks that pairing started.
  void startPairing(FakeLink& link, ScriptedDevice& device, TransportKind kind = TransportKind::wifiLan) {
    // A failed ASSERT in this helper returns from the helper only, and the calling test runs on.
    // The check reads the last command, so the device must not have a primed code, which would put
    // AUTH2_PAKE_A after AUTH2_PAIR.
    prove(link, device, /*known=*/false, /*pair=*/true, /*wired=*/false, kind);
    ASSERT_TRUE(device.acceptsPair(last(&link))) << last(&link).toStdString();
    ASSERT_TRUE(host->prompt().has_value());
  }
  // Searches everything sent to the link, so it holds even if other commands followed. Tests use
  // last() where the refusal must be the final word.
  bool refusedWith(FakeLink& link, const QString& reason) { return sentTo(&link).contains("AUTH_FAIL:" + reason); }

  // The first argument names the link only. connect() gives the host the device's own id, the hash
  // of its key.
  FakeLink linkA{"a", "Tab A", "10.0.0.5"};
  FakeLink linkB{"b", "Tab B", "10.0.0.6"};
  ScriptedDevice tabA{"Tab A"};
  ScriptedDevice tabB{"Tab B"};
};

TEST_F(SessionAuthHostTest, HelloCarriesTheHostIdentity) {
  // The hello goes out during begin(), before the device has said anything.
  connect(linkA, tabA);
  const auto hello = jsonAfter("AUTH2_HELLO:", last(&linkA));
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["v"], 2);
  EXPECT_EQ(QString::fromStdString((*hello)["hostId"].get<std::string>()), identity.id());
  EXPECT_EQ((*hello)["hostName"], "PC-Test");
  EXPECT_EQ(b64Member(*hello, "pk"), identity.publicKey());
  EXPECT_EQ(b64Member(*hello, "e").size(), 32);
  EXPECT_EQ(b64Member(*hello, "n").size(), 16);
  // Key order as written on the wire.
  EXPECT_TRUE(last(&linkA).startsWith(R"(AUTH2_HELLO:{"v":2,"hostId":")"));
}

TEST_F(SessionAuthHostTest, RememberedDeviceConnectsWithoutCode) {
  trustDevice(tabA);
  prove(linkA, tabA, /*known=*/true, /*pair=*/false);

  ASSERT_TRUE(tabA.acceptsOk(last(&linkA))) << last(&linkA).toStdString();
  const auto ok = jsonAfter("AUTH2_OK:", last(&linkA));
  // On a network link these members are left out altogether rather than sent as false.
  EXPECT_FALSE(ok->contains("wired"));
  EXPECT_FALSE(ok->contains("trusted"));
  ASSERT_EQ(owner.authenticated.size(), 1u);
  EXPECT_EQ(owner.authenticated[0].link, &linkA);
  EXPECT_FALSE(owner.authenticated[0].paired);
  // Each side derived its keys separately, so equal bytes show that both saw the same secret and
  // the same transcript.
  EXPECT_EQ(owner.authenticated[0].hostToTablet, tabA.keys().controlHostToTablet());
  EXPECT_EQ(owner.authenticated[0].tabletToHost, tabA.keys().controlTabletToHost());
  EXPECT_TRUE(logged("[auth] Tab A: may da luu, chu ky hop le -> OK (ma hoa bat)"));
  EXPECT_FALSE(host->prompt());

  // The device's finished value is right: nothing more happens, and the hello timer is gone.
  EXPECT_TRUE(host->handle(&linkA, tabA.fin()));
  // 10 s is well past the 4 s limit for answering the hello, so a timer left running would have
  // closed the link by now.
  clock.advance(10'000);
  EXPECT_TRUE(owner.closed.empty());
  EXPECT_FALSE(refusedWith(linkA, "identity"));
  // A device command is not the host's business.
  EXPECT_FALSE(host->handle(&linkA, "SCREEN_PHYS:1,2"));
  // AUTH_CANCEL after authentication does not disconnect.
  EXPECT_TRUE(host->handle(&linkA, "AUTH_CANCEL"));
  // Longer than the 150 ms between a refusal and its close, so a close that was pending would show
  // up here.
  clock.advance(1'000);
  EXPECT_TRUE(owner.closed.empty());
}

TEST_F(SessionAuthHostTest, WrongFinishedValueRefusesOnlyOnTheFirstFin) {
  trustDevice(tabA);
  prove(linkA, tabA, true, false);
  // The owner is told as soon as the host accepts the proof; the device's finished value comes
  // later and can still end the session.
  ASSERT_EQ(owner.authenticated.size(), 1u);
  // The length is right and the content wrong, so it is the comparison that has to fail.
  EXPECT_TRUE(host->handle(&linkA, app::auth2FinCommand(QByteArray(32, 'x'))));
  EXPECT_TRUE(refusedWith(linkA, "identity"));
  EXPECT_TRUE(logged("[auth] Tab A: Finished cua tablet SAI -> dong"));

  // The right value in loose base64 is not the right value.
  FakeLink c{"c", "Tab C", "10.0.0.7"};
  ScriptedDevice tabC{"Tab C"};
  trustDevice(tabC);
  prove(c, tabC, true, false);
  const QByteArray fin = tabC.keys().finished(QStringLiteral("T"));
  // Decoding this text gives exactly the expected bytes, so the refusal rests on the form of the
  // base64 alone.
  EXPECT_TRUE(host->handle(&c, "AUTH2_FIN:{\"fin\":\"" + looseBase64(fin) + "\"}"));
  EXPECT_TRUE(refusedWith(c, "identity"));

  // Right first, wrong later: only the first counts.
  trustDevice(tabB);
  prove(linkB, tabB, true, false);
  host->handle(&linkB, tabB.fin());
  host->handle(&linkB, app::auth2FinCommand(QByteArray(32, 'x')));
  EXPECT_FALSE(refusedWith(linkB, "identity"));
}

TEST_F(SessionAuthHostTest, NewDevicePairsWithTheRightCode) {
  int promptChanges = 0;
  // QObject:: has to be written out, because a plain connect() here means the fixture's own
  // method.
  QObject::connect(host.get(), &SessionAuthHost::promptChanged, [&] { ++promptChanges; });
  startPairing(linkA, tabA);
  EXPECT_TRUE(logged("[auth] Tab A: can ghep -> cho nguoi dung go ma hien tren tablet"));
  const app::PairingPrompt prompt = *host->prompt();
  EXPECT_EQ(prompt.deviceId, tabA.id);
  EXPECT_EQ(prompt.deviceName, "Tab A");
  EXPECT_EQ(prompt.kind, TransportKind::wifiLan);
  EXPECT_EQ(prompt.attemptsLeft, 5);
  EXPECT_EQ(prompt.deadlineMs, clock.wallMs() + 120'000);
  EXPECT_EQ(promptChanges, 1);

  // Spaces and dashes between the digits do not matter.
  auto result = capture(host->submitCode(" 123-456 "));
  // Still empty: the result comes only after the device has answered and its finished value has
  // been checked.
  EXPECT_FALSE(*result);
  const auto pakeA = jsonAfter("AUTH2_PAKE_A:", last(&linkA));
  ASSERT_TRUE(pakeA);
  EXPECT_EQ((*pakeA)["try"], 1);
  // A second code while the first is being checked.
  auto second = capture(host->submitCode("654321"));
  ASSERT_TRUE(*second);
  // Turned away at once and without any command to the device. The first check goes on and
  // succeeds below.
  EXPECT_EQ(**second, PairSubmitResult::none);

  // The refused second code sent nothing, so the last command is still the AUTH2_PAKE_A of the
  // first one.
  EXPECT_TRUE(host->handle(&linkA, tabA.pakeB(last(&linkA), "123456")));
  ASSERT_TRUE(*result);
  EXPECT_EQ(**result, PairSubmitResult::ok);
  EXPECT_TRUE(tabA.acceptsPairedOk(last(&linkA))) << last(&linkA).toStdString();
  ASSERT_EQ(owner.authenticated.size(), 1u);
  EXPECT_TRUE(owner.authenticated[0].paired);
  // Compared with pairedKeys and not keys(), since after pairing the code is part of the key
  // derivation.
  EXPECT_EQ(owner.authenticated[0].hostToTablet, tabA.pairedKeys->controlHostToTablet());
  EXPECT_TRUE(trust.isTrusted(tabA.id, tabA.pk));
  EXPECT_EQ(trust.nameOf(tabA.id), "Tab A");
  EXPECT_EQ(owner.notifies, 1);
  EXPECT_FALSE(host->prompt());
  EXPECT_TRUE(logged("[auth] Tab A: ma dung -> da ghep + luu (ma hoa bat)"));
  EXPECT_TRUE(owner.authenticated[0].remembered);

  // The code-entry and code timers are gone.
  clock.advance(200'000);
  // 200 s exceeds both the 120 s for entering a code and the 10 s for answering one.
  EXPECT_TRUE(owner.closed.empty());
  auto late = capture(host->submitCode("123456"));
  ASSERT_TRUE(*late);
  EXPECT_EQ(**late, PairSubmitResult::none);
}

TEST_F(SessionAuthHostTest, WrongCodesCostAttemptsUntilTheyRunOut) {
  startPairing(linkA, tabA);

  // Five digits are not a code: no attempt is used.
  auto shortCode = capture(host->submitCode("12345"));
  ASSERT_TRUE(*shortCode);
  EXPECT_EQ(**shortCode, PairSubmitResult::wrong);
  EXPECT_EQ(host->prompt()->attemptsLeft, 5);
  EXPECT_FALSE(last(&linkA).startsWith("AUTH2_PAKE_A:"));

  // Attempts 1 to 4 answer AUTH_RETRY with 5 - attempt, so the first wrong code gives
  // AUTH_RETRY:4. The fifth ends in AUTH_FAIL:attempts, with no AUTH_RETRY:0 before it.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE(attempt);
    auto result = capture(host->submitCode("111111"));
    const auto pakeA = jsonAfter("AUTH2_PAKE_A:", last(&linkA));
    ASSERT_TRUE(pakeA);
    EXPECT_EQ((*pakeA)["try"], attempt);
    // The host holds 111111 and the device 222222, so the finished values differ although the
    // answer itself is well formed.
    host->handle(&linkA, tabA.pakeB(last(&linkA), "222222"));
    ASSERT_TRUE(*result);
    if (attempt < 5) {
      EXPECT_EQ(**result, PairSubmitResult::wrong);
      EXPECT_EQ(last(&linkA), "AUTH_RETRY:" + QString::number(5 - attempt));
      EXPECT_EQ(host->prompt()->attemptsLeft, 5 - attempt);
    } else {
      EXPECT_EQ(**result, PairSubmitResult::failed);
    }
  }
  EXPECT_EQ(last(&linkA), "AUTH_FAIL:attempts");
  EXPECT_TRUE(logged("[auth] Tab A: go sai ma qua 5 lan"));
  EXPECT_TRUE(logged("[auth] Tab A: tu choi (attempts)"));
  EXPECT_EQ(owner.rejected.back(), std::make_pair(QString("Tab A"), QString("attempts")));
  EXPECT_TRUE(owner.authenticated.empty());
  EXPECT_FALSE(trust.publicKeyOf(tabA.id));
  EXPECT_FALSE(host->prompt());

  // The link closes 150 ms after the refusal, not before.
  clock.advance(149);
  EXPECT_EQ(owner.closeCount(&linkA), 0);
  clock.advance(1);
  EXPECT_EQ(owner.closeCount(&linkA), 1);

  // No cooldown after the attempts ran out.
  FakeLink again{"a2", "Tab A", "10.0.0.5"};
  // The clock has not moved on since the close, so a cooldown would show up as AUTH_FAIL:busy
  // instead of a prompt.
  startPairing(again, tabA);
}

TEST_F(SessionAuthHostTest, BadPakeAnswersRefuseIdentity) {
  struct Case {
    const char* label;
    QString answer;
  };
  // A malformed answer ends the pairing at once with the result failed, whereas a wrong code would
  // give wrong and leave further attempts.
  const std::vector<Case> cases = {
      {"missing mac", R"(AUTH2_PAKE_B:{"y":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})"},
      {"short share", app::auth2PakeBCommand(QByteArray(31, 'a'), QByteArray(32, 'b'))},
      // A zero share gives a zero point.
      {"zero share", app::auth2PakeBCommand(QByteArray(32, '\0'), QByteArray(32, 'b'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeLink link{"x", "Tab X", "10.0.0.9"};
    ScriptedDevice device{"Tab X"};
    startPairing(link, device);
    auto result = capture(host->submitCode("123456"));
    EXPECT_TRUE(host->handle(&link, c.answer));
    ASSERT_TRUE(*result);
    EXPECT_EQ(**result, PairSubmitResult::failed);
    EXPECT_TRUE(refusedWith(link, "identity"));
    // Drops the record before the FakeLink goes out of scope, so the host keeps no pointer to it
    // and the next round starts with a new link.
    host->onLinkGone(&link);
  }
}

TEST_F(SessionAuthHostTest, TimersOnTheManualClock) {
  // Hello answer: a device the trust list knows is an orphaned link, an unknown one an old app.
  trustDevice(tabA);
  connect(linkA, tabA);
  connect(linkB, tabB);
  // One millisecond before the 4,000 ms limit nothing has been refused; the next step of 1 ms sets
  // off both timers.
  clock.advance(3'999);
  EXPECT_TRUE(owner.rejected.empty());
  clock.advance(1);
  EXPECT_TRUE(refusedWith(linkA, "timeout"));
  EXPECT_TRUE(refusedWith(linkB, "outdated"));
  EXPECT_TRUE(logged("[auth] Tab A khong tra loi AUTH2_HELLO (may da ghep -> link mo coi) -> dong"));
  EXPECT_TRUE(logged("[auth] Tab B khong tra loi AUTH2_HELLO -> ban app cu"));
  clock.advance(150);
  EXPECT_EQ(owner.closeCount(&linkA), 1);
  EXPECT_EQ(owner.closeCount(&linkB), 1);
  // A proof after the refusal is consumed and ignored.
  EXPECT_TRUE(host->handle(&linkB, tabB.proof(lastWith(&linkB, "AUTH2_HELLO:"), false, true)));
  EXPECT_FALSE(host->prompt());
  // From here on the first two links are out of the way, and later results belong to Tab C alone.
  host->onLinkGone(&linkA);
  host->onLinkGone(&linkB);

  // Code entry: 120 s, then a 10 s cooldown for that device.
  ScriptedDevice tabC{"Tab C"};
  FakeLink c1{"c1", "Tab C", "10.0.0.7"};
  startPairing(c1, tabC);
  clock.advance(119'999);
  EXPECT_TRUE(host->prompt());
  clock.advance(1);
  EXPECT_TRUE(refusedWith(c1, "timeout"));
  EXPECT_TRUE(logged("[auth] Tab C: het gio nhap ma"));
  EXPECT_FALSE(host->prompt());
  host->onLinkGone(&c1);

  FakeLink c2{"c2", "Tab C", "10.0.0.7"};
  prove(c2, tabC, false, true);
  // No time has passed since the timeout, so the cooldown is still running in full.
  EXPECT_TRUE(refusedWith(c2, "busy"));
  host->onLinkGone(&c2);
  clock.advance(9'999);
  FakeLink c3{"c3", "Tab C", "10.0.0.7"};
  prove(c3, tabC, false, true);
  EXPECT_TRUE(refusedWith(c3, "busy"));
  host->onLinkGone(&c3);
  // Completes 10,000 ms since the timeout. The tries of c2 and c3 in between did not restart the
  // cooldown, or c4 would be refused as well.
  clock.advance(1);
  FakeLink c4{"c4", "Tab C", "10.0.0.7"};
  startPairing(c4, tabC);

  // Answer to a code: 10 s.
  auto result = capture(host->submitCode("123456"));
  // This limit covers one submitted code and is separate from the 120 s for the prompt, which has
  // over 100 s left here.
  clock.advance(9'999);
  EXPECT_FALSE(*result);
  clock.advance(1);
  ASSERT_TRUE(*result);
  EXPECT_EQ(**result, PairSubmitResult::failed);
  EXPECT_TRUE(refusedWith(c4, "timeout"));
  EXPECT_TRUE(logged("[auth] Tab C: tablet khong tra loi AUTH2_PAKE_A"));
}

TEST_F(SessionAuthHostTest, UnreadableIdentityRefusesIdentity) {
  // Set before connect(), because the identity is read from the store when the first link begins.
  secrets.failReads = true;
  connect(linkA, tabA);
  EXPECT_EQ(last(&linkA), "AUTH_FAIL:identity");
  // Matches the start of the line only, since the store's error text follows it.
  EXPECT_FALSE(owner.logs.filter("[auth] khong doc duoc khoa thiet bi: ").isEmpty());
  EXPECT_TRUE(lastWith(&linkA, "AUTH2_HELLO:").isEmpty());
  EXPECT_EQ(owner.rejected.back().second, "identity");
}

TEST_F(SessionAuthHostTest, ProofBeforeTheHelloIsIgnored) {
  // The secret store answers late, so the hello waits for the identity.
  secrets.hold = true;
  connect(linkA, tabA);
  EXPECT_TRUE(sentTo(&linkA).isEmpty());
  ScriptedDevice early{"Tab A"};
  // There is no hello to answer yet, so this proof is built over empty host fields. handle() still
  // returns true: the command belongs to authentication even though it is dropped.
  EXPECT_TRUE(host->handle(&linkA, early.proof(QString(), false, true)));
  EXPECT_TRUE(sentTo(&linkA).isEmpty());
  // Cleared before release(), or the next store access of the resumed host would wait again and
  // the hello would not go out.
  secrets.hold = false;
  secrets.release();
  ASSERT_FALSE(lastWith(&linkA, "AUTH2_HELLO:").isEmpty());
  // The hello timer kept running.
  clock.advance(4'000);
  // Four seconds after begin(), not after the late hello. The reason is outdated and not timeout
  // because the trust list does not know this device.
  EXPECT_EQ(last(&linkA), "AUTH_FAIL:outdated");
}

TEST_F(SessionAuthHostTest, SlowStoresKeepEachHandshakeApart) {
  (void)runTask(identity.init());
  // The identity was loaded before the hold, so the hellos go out at once and the waits come from
  // the lists.
  secrets.hold = true;
  // Both links wait on the lists; the first goes away meanwhile, the second is replaced.
  FakeLink usb{"u", "Tab U", "usb:aoa"};
  ScriptedDevice cable{"Tab U"};
  prove(linkA, tabA, false, true);
  prove(usb, cable, false, false, /*wired=*/true, TransportKind::usb);
  ASSERT_GT(secrets.waiting(), 0);
  // The handshake of linkA is suspended in a store read at this point. When it resumes it has to
  // notice that its record is gone and send nothing.
  host->onLinkGone(&linkA);
  while (secrets.waiting() > 0) secrets.release();
  EXPECT_EQ(sentTo(&linkA).size(), 1);  // the hello only
  EXPECT_FALSE(host->prompt());
  // The cable link went on through every wait, including the trust list write.
  EXPECT_TRUE(cable.acceptsOk(last(&usb))) << last(&usb).toStdString();
  EXPECT_EQ(owner.saved, QStringList{"Tab U"});

  // A refusal while the trust list write is pending: nothing more is sent after it.
  FakeLink usb2{"u2", "Tab V", "usb:aoa"};
  ScriptedDevice cable2{"Tab V"};
  prove(usb2, cable2, false, false, true, TransportKind::usb);
  // Exactly one wait: the lists were loaded in the first half, which leaves the write of the new
  // trust entry.
  ASSERT_EQ(secrets.waiting(), 1);
  host->reject(&usb2);
  secrets.hold = false;
  secrets.release();
  EXPECT_EQ(last(&usb2), "AUTH_FAIL:forgotten");
  EXPECT_TRUE(lastWith(&usb2, "AUTH2_OK:").isEmpty());
  // The single entry belongs to the first cable link; the refused one added none.
  EXPECT_EQ(owner.authenticated.size(), 1u);
}

TEST_F(SessionAuthHostTest, SecondProofIsIgnored) {
  trustDevice(tabA);
  connect(linkA, tabA);
  const QString hello = lastWith(&linkA, "AUTH2_HELLO:");
  host->handle(&linkA, tabA.proof(hello, true, false));
  const int sentBefore = sentTo(&linkA).size();
  // Has a different key pair but answers the same hello, so a host that looked at this proof would
  // send a refusal or a second AUTH2_OK.
  ScriptedDevice other{"Tab A"};
  EXPECT_TRUE(host->handle(&linkA, other.proof(hello, true, false)));
  EXPECT_EQ(sentTo(&linkA).size(), sentBefore);
  EXPECT_EQ(owner.authenticated.size(), 1u);
}

TEST_F(SessionAuthHostTest, BadProofsAreRefusedAsIdentity) {
  struct Case {
    const char* label;
    std::function<QString(ScriptedDevice&, const QString& hello)> proof;
  };
  // Cases that change the fields before proofFrom() have the bad value signed, so a check on the
  // field itself must catch it. Cases that edit the finished text leave the signature covering the
  // old content.
  const std::vector<Case> cases = {
      {"other id", [](ScriptedDevice& d, const QString& h) {
         auto f = d.proofFields(h, false, true);
         // Has the length of a real id and uses hex digits only, so a check of the format alone
         // would let it through.
         f.id = QString(64, 'a');
         return d.proofFrom(f);
       }},
      {"short nonce", [](ScriptedDevice& d, const QString& h) {
         auto f = d.proofFields(h, false, true);
         // One byte short of the 16 that proofFields() makes, and signed as such.
         f.nonce = QByteArray(15, 'n');
         return d.proofFrom(f);
       }},
      {"key does not hash to id", [](ScriptedDevice& d, const QString& h) {
         auto f = d.proofFields(h, false, true);
         ScriptedDevice other{"x"};
         f.publicKey = other.pk;
         return d.proofFrom(f);
       }},
      {"signature over other fields", [](ScriptedDevice& d, const QString& h) {
         auto f = d.proofFields(h, false, true);
         QString text = d.proofFrom(f);
         // All fields stay well formed after the edit, which leaves the signature check to find
         // the change.
         return text.replace("\"pair\":true", "\"pair\":false");
       }},
      {"zero ephemeral key", [](ScriptedDevice& d, const QString& h) {
         auto f = d.proofFields(h, false, true);
         f.ephemeralPublicKey = QByteArray(32, '\0');
         return d.proofFrom(f);
       }},
      {"id not text", [](ScriptedDevice& d, const QString& h) {
         QString text = d.proof(h, false, true);
         return text.replace("\"id\":\"" + d.id + "\"", "\"id\":12");
       }},
      {"byte field in loose base64", [](ScriptedDevice& d, const QString& h) {
         auto f = d.proofFields(h, false, true);
         QString text = d.proofFrom(f);
         // The decoded nonce is unchanged, so the signed content still fits and the refusal must
         // come from the strict reading of base64.
         return text.replace(QString::fromLatin1(f.nonce.toBase64()), looseBase64(f.nonce));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeLink link{"x", "Tab X", "10.0.0.9"};
    ScriptedDevice device{"Tab X"};
    connect(link, device);
    EXPECT_TRUE(host->handle(&link, c.proof(device, lastWith(&link, "AUTH2_HELLO:"))));
    EXPECT_EQ(last(&link), "AUTH_FAIL:identity");
    EXPECT_EQ(owner.rejected.back().second, "identity");
    EXPECT_FALSE(host->prompt());
    host->onLinkGone(&link);
  }
  EXPECT_TRUE(logged("[auth] Tab X: chu ky ban ghi / khoa tam thoi SAI"));
  EXPECT_TRUE(owner.authenticated.empty());

  // Not JSON at all: ignored, the hello timer still runs.
  connect(linkA, tabA);
  EXPECT_TRUE(host->handle(&linkA, "AUTH2_PROOF:{not json"));
  EXPECT_TRUE(host->handle(&linkA, "AUTH2_PROOF:[1,2]"));
  EXPECT_TRUE(host->handle(&linkA, "AUTH2_WHATEVER"));
  EXPECT_TRUE(lastWith(&linkA, "AUTH_FAIL:").isEmpty());
  // The three unreadable commands neither stopped nor restarted the timer: the 4 s still count
  // from connect().
  clock.advance(4'000);
  EXPECT_TRUE(refusedWith(linkA, "outdated"));
}

TEST_F(SessionAuthHostTest, TrustListDecisions) {
  // Same id, another key: refused, the stored entry stays.
  (void)runTask(rememberKey(tabA.id, QByteArray(32, 'k')));
  prove(linkA, tabA, true, false);
  EXPECT_EQ(last(&linkA), "AUTH_FAIL:identity");
  EXPECT_TRUE(logged("[auth] Tab A khai khoa KHAC ban da luu -> tu choi"));
  // A proof with a different key must not replace the stored one, even though the id is the same.
  EXPECT_EQ(trust.publicKeyOf(tabA.id), QByteArray(32, 'k'));

  // A trusted device that no longer knows this PC is dropped, then pairs or is refused.
  trustDevice(tabB);
  // The host still has an entry for the device, but the device says it does not know the host and
  // does not ask to pair. The entry is dropped and no code prompt opens.
  prove(linkB, tabB, /*known=*/false, /*pair=*/false);
  EXPECT_TRUE(logged("[auth] Tab B khong con luu may nay -> bo ban luu cu, ghep lai"));
  EXPECT_TRUE(logged("[auth] Tab B: can ghep nhung luot noi la tu dong -> unpaired"));
  EXPECT_EQ(last(&linkB), "AUTH_FAIL:unpaired");
  EXPECT_EQ(owner.rejected.back(), std::make_pair(QString("Tab B"), QString("unpaired")));
  EXPECT_FALSE(trust.publicKeyOf(tabB.id));
  EXPECT_GE(owner.notifies, 1);
  host->onLinkGone(&linkB);

  trustDevice(tabB);
  FakeLink b2{"b2", "Tab B", "10.0.0.6"};
  startPairing(b2, tabB);
  // The old entry is gone as soon as pairing starts, so the device stays untrusted until a code
  // has been confirmed.
  EXPECT_FALSE(trust.publicKeyOf(tabB.id));
}

TEST_F(SessionAuthHostTest, BlockedDevicesAreRefusedOverTheNetwork) {
  blockDevice(tabA);
  ASSERT_TRUE(blocked.isBlocked(tabA.id));
  // Plain network link, and a link from the USB-tethering subnet: both are network links.
  for (TransportKind kind : {TransportKind::wifiLan, TransportKind::usb}) {
    FakeLink link{"x", "Tab A", "192.168.42.129"};
    // wired is false in both rounds. That flag, not the transport kind, decides whether a link is
    // treated as the cable.
    prove(link, tabA, false, true, /*wired=*/false, kind);
    EXPECT_EQ(last(&link), "AUTH_FAIL:blocked");
    EXPECT_TRUE(owner.rejected.empty());  // no notice
    EXPECT_FALSE(host->prompt());
    host->onLinkGone(&link);
  }
  // Also when it stays silent.
  connect(linkA, tabA);
  clock.advance(4'000);
  // An unknown device that stays silent would get outdated; being on the block list takes
  // precedence.
  EXPECT_EQ(last(&linkA), "AUTH_FAIL:blocked");
  EXPECT_TRUE(owner.rejected.empty());
  // No cooldown: nothing stops another device.
  startPairing(linkB, tabB);
}

TEST_F(SessionAuthHostTest, OnlyTheUsbAccessoryLinkIsWired) {
  // The cable: a new device is accepted and trusted without a code.
  FakeLink usb{"u", "Tab A", "usb:aoa"};
  prove(usb, tabA, /*known=*/false, /*pair=*/false, /*wired=*/true, TransportKind::usb);
  ASSERT_TRUE(tabA.acceptsOk(last(&usb))) << last(&usb).toStdString();
  const auto ok = jsonAfter("AUTH2_OK:", last(&usb));
  EXPECT_EQ((*ok)["wired"], true);
  EXPECT_EQ((*ok)["trusted"], true);
  EXPECT_TRUE(trust.isTrusted(tabA.id, tabA.pk));
  EXPECT_EQ(owner.saved, QStringList{"Tab A"});
  EXPECT_EQ(owner.notifies, 1);
  EXPECT_TRUE(logged("[auth] Tab A: cap USB, chu ky hop le -> OK + TU LUU (tin qua cap)"));
  ASSERT_EQ(owner.authenticated.size(), 1u);
  // paired tells whether a code was used in this session, so it is false although the device has
  // just been saved.
  EXPECT_FALSE(owner.authenticated[0].paired);

  // A route of kind usb that is not the cable (USB tethering) must pair like any network link.
  FakeLink tether{"t", "Tab B", "192.168.42.129"};
  // Differs from the cable case above in the wired flag while the kind is the same, and the
  // automatic trust does not apply.
  prove(tether, tabB, false, false, /*wired=*/false, TransportKind::usb);
  EXPECT_EQ(last(&tether), "AUTH_FAIL:unpaired");
  EXPECT_FALSE(trust.publicKeyOf(tabB.id));
  host->onLinkGone(&tether);
  FakeLink tether2{"t2", "Tab B", "192.168.42.129"};
  startPairing(tether2, tabB, TransportKind::usb);
  EXPECT_EQ(host->prompt()->kind, TransportKind::usb);
}

TEST_F(SessionAuthHostTest, BlockedDeviceOnTheCableIsAcceptedButNotSaved) {
  blockDevice(tabA);
  FakeLink usb{"u", "Tab A", "usb:aoa"};
  // Over the cable the block does not stop the session, but it does prevent the automatic saving,
  // so trusted is missing from the answer.
  prove(usb, tabA, false, false, true, TransportKind::usb);
  const auto ok = jsonAfter("AUTH2_OK:", last(&usb));
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["wired"], true);
  EXPECT_FALSE(ok->contains("trusted"));
  EXPECT_FALSE(trust.publicKeyOf(tabA.id));
  EXPECT_TRUE(owner.saved.isEmpty());
  EXPECT_TRUE(logged("[auth] Tab A: cap USB, chu ky hop le -> OK (ma hoa bat)"));

  // A trusted device on the cable is reported trusted without being saved again.
  trustDevice(tabB);
  FakeLink usb2{"u2", "Tab B", "usb:aoa"};
  prove(usb2, tabB, true, false, true, TransportKind::usb);
  EXPECT_EQ((*jsonAfter("AUTH2_OK:", last(&usb2)))["trusted"], true);
  EXPECT_TRUE(owner.saved.isEmpty());
}

TEST_F(SessionAuthHostTest, CableTrustThatCannotBeStoredIsNotReportedAsTrusted) {
  (void)runTask(identity.init());
  // Set after identity.init(), so the host's own identity is in place and the trust entry is what
  // fails to be written.
  secrets.failWrites = true;
  FakeLink usb{"u", "Tab A", "usb:aoa"};
  prove(usb, tabA, false, false, true, TransportKind::usb);
  const auto ok = jsonAfter("AUTH2_OK:", last(&usb));
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->contains("trusted"));
  EXPECT_TRUE(owner.saved.isEmpty());
  EXPECT_EQ(owner.authenticated.size(), 1u);
}

TEST_F(SessionAuthHostTest, PairingThatCannotBeStoredSaysSo) {
  startPairing(linkA, tabA);
  // Writes start to fail once pairing is under way, so the failure falls on storing the trust
  // entry after the code was right.
  secrets.failWrites = true;
  auto result = capture(host->submitCode("123456"));
  host->handle(&linkA, tabA.pakeB(last(&linkA), "123456"));
  ASSERT_TRUE(*result);
  // The session goes on ...
  EXPECT_EQ(**result, PairSubmitResult::ok);
  EXPECT_TRUE(tabA.acceptsPairedOk(last(&linkA)));
  ASSERT_EQ(owner.authenticated.size(), 1u);
  EXPECT_TRUE(owner.authenticated[0].paired);
  // ... but nothing says the device was remembered.
  EXPECT_FALSE(owner.authenticated[0].remembered);
  EXPECT_FALSE(trust.publicKeyOf(tabA.id));
  EXPECT_FALSE(logged("[auth] Tab A: ma dung -> da ghep + luu (ma hoa bat)"));
  EXPECT_TRUE(logged("[auth] Tab A: ma dung -> da ghep nhung KHONG luu duoc -> lan sau phai ghep lai (ma hoa bat)"));
  // Enough time for a delayed close to happen: a failed write must not end the session.
  clock.advance(1'000);
  EXPECT_TRUE(owner.closed.empty());
}

TEST_F(SessionAuthHostTest, UnreadableBlockListLetsOnlyKnownOrUserPairedDevicesIn) {
  (void)runTask(identity.init());
  // Text that is not JSON makes the list unreadable, which the host has to treat differently from
  // an absent list that blocks nobody.
  secrets.values[QString::fromLatin1(app::BlockedDevices::kEntryKey)] = "not json";
  const QString why = "[auth] Tab X: chua doc duoc danh sach chan -> chi nhan may da luu hoac may dang ghep tu PC nay";
  struct Case {
    const char* label;
    bool trusted, primed, wired, silent;
    const char* outcome;  // what the device is sent last
  };
  const std::vector<Case> cases = {
      {"new device asking to pair", false, false, false, false, "AUTH_FAIL:busy"},
      {"new device that stays silent", false, false, false, true, "AUTH_FAIL:busy"},
      {"new device paired from this PC", false, true, false, false, "AUTH2_PAKE_A:"},
      {"trusted device", true, false, false, false, "AUTH2_OK:"},
      {"new device on the cable", false, false, true, false, "AUTH2_OK:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears the logs and calls of the round before. The host's callbacks go on working because
    // the Owner object itself stays in place.
    owner = Owner{};
    FakeLink link{"x", "Tab X", c.wired ? "usb:aoa" : "10.0.0.9"};
    ScriptedDevice device{"Tab X"};
    if (c.trusted) trustDevice(device);
    // Primed before the proof arrives, so the host goes straight on to AUTH2_PAKE_A. This counts
    // as pairing started by the user of this PC.
    if (c.primed) host->primeCode(device.id, "123456");
    if (c.silent) {
      connect(link, device);
      clock.advance(4'000);
    } else {
      // A trusted device says that it knows the host and asks for nothing; the others ask to pair,
      // even on the cable.
      prove(link, device, /*known=*/c.trusted, /*pair=*/!c.trusted, c.wired,
            c.wired ? TransportKind::usb : TransportKind::wifiLan);
    }
    EXPECT_TRUE(last(&link).startsWith(QString::fromLatin1(c.outcome))) << last(&link).toStdString();
    const bool refused = last(&link).startsWith("AUTH_FAIL:");
    // Works both ways: the line must appear when the device is refused and must be missing when it
    // is let in.
    EXPECT_EQ(logged(why), refused);
    EXPECT_FALSE(host->prompt() && refused);
    if (c.wired) {
      // Accepted on the cable, but not trusted while it may be blocked.
      const auto ok = jsonAfter("AUTH2_OK:", last(&link));
      ASSERT_TRUE(ok);
      EXPECT_FALSE(ok->contains("trusted"));
      EXPECT_FALSE(trust.publicKeyOf(device.id));
      EXPECT_TRUE(owner.saved.isEmpty());
      EXPECT_TRUE(logged("[auth] Tab X: chua doc duoc danh sach chan -> khong tu luu may nay"));
    }
    host->onLinkGone(&link);
  }
  // The unreadable list is never written over.
  const auto stored = capture(blocked.block(tabA.id, tabA.name));
  ASSERT_TRUE(*stored);
  // block() reports failure instead of starting a new list, which would lose the entries that
  // could not be read.
  EXPECT_FALSE(**stored);
  EXPECT_EQ(secrets.values[QString::fromLatin1(app::BlockedDevices::kEntryKey)], "not json");
}

TEST_F(SessionAuthHostTest, OneDeviceAtATimePairs) {
  startPairing(linkA, tabA);
  prove(linkB, tabB, false, true);
  EXPECT_EQ(last(&linkB), "AUTH_FAIL:busy");
  // The refused second device leaves the first one's prompt as it was.
  EXPECT_EQ(host->prompt()->deviceId, tabA.id);

  // The pairing dialog of the Wi-Fi Direct step counts as another pairing flow.
  host->onLinkGone(&linkA);
  EXPECT_FALSE(host->prompt());
  // Read by the host through the callback when it needs to know, so it can be changed after the
  // host was built.
  owner.busy = true;
  FakeLink b2{"b2", "Tab B", "10.0.0.6"};
  prove(b2, tabB, false, true);
  EXPECT_EQ(last(&b2), "AUTH_FAIL:busy");
}

TEST_F(SessionAuthHostTest, PrimedCodes) {
  // A primed code is used at once, even while the pairing dialog is open.
  owner.busy = true;
  host->primeCode(tabA.id, "12 34 56");
  prove(linkA, tabA, false, true);
  EXPECT_TRUE(tabA.acceptsPair(lastWith(&linkA, "AUTH2_PAIR:")));
  EXPECT_EQ(host->prompt()->deviceId, tabA.id);
  EXPECT_TRUE(logged("[auth] Tab A: can ghep -> dung ma da go o buoc Bluetooth"));
  // The primed code was submitted without a call to submitCode(), so AUTH2_PAKE_A already follows
  // AUTH2_PAIR.
  const QString pakeA = last(&linkA);
  ASSERT_TRUE(pakeA.startsWith("AUTH2_PAKE_A:"));
  host->handle(&linkA, tabA.pakeB(pakeA, "123456"));
  EXPECT_TRUE(tabA.acceptsPairedOk(last(&linkA)));
  EXPECT_TRUE(owner.authenticated.back().paired);

  // A code primed more than 180 s before is not used.
  owner.busy = false;
  host->primeCode(tabB.id, "654321");
  // One millisecond over the 180 s a primed code stays usable. The device is then asked to pair as
  // if no code had been given.
  clock.advance(180'001);
  startPairing(linkB, tabB);
  EXPECT_TRUE(last(&linkB).startsWith("AUTH2_PAIR:"));
  EXPECT_TRUE(logged("[auth] Tab B: can ghep -> cho nguoi dung go ma hien tren tablet"));

  // A code that is not six digits is ignored.
  host->primeCode("z", "12345");
  host->primeCode("z", "1234567");
}

TEST_F(SessionAuthHostTest, DeviceCancelsPairing) {
  startPairing(linkA, tabA);
  auto result = capture(host->submitCode("123456"));
  // The device ends the pairing itself, so it gets no AUTH_FAIL, the owner gets no notice and the
  // close does not wait 150 ms.
  EXPECT_TRUE(host->handle(&linkA, "AUTH_CANCEL"));
  EXPECT_TRUE(logged("[auth] Tab A huy ghep tren tablet"));
  ASSERT_TRUE(*result);
  EXPECT_EQ(**result, PairSubmitResult::failed);
  EXPECT_EQ(owner.closeCount(&linkA), 1);  // at once
  EXPECT_TRUE(lastWith(&linkA, "AUTH_FAIL:").isEmpty());
  EXPECT_TRUE(owner.rejected.empty());
  EXPECT_FALSE(host->prompt());
  host->onLinkGone(&linkA);
  // No cooldown.
  FakeLink a2{"a2", "Tab A", "10.0.0.5"};
  startPairing(a2, tabA);
}

TEST_F(SessionAuthHostTest, UserCancelsOrBlocks) {
  startPairing(linkA, tabA);
  host->cancelPairing();
  EXPECT_EQ(last(&linkA), "AUTH_FAIL:declined");
  EXPECT_TRUE(logged("[auth] Tab A: nguoi dung huy nhap ma"));
  EXPECT_EQ(owner.rejected.back(), std::make_pair(QString("Tab A"), QString("declined")));
  host->onLinkGone(&linkA);
  FakeLink a2{"a2", "Tab A", "10.0.0.5"};
  prove(a2, tabA, false, true);
  EXPECT_EQ(last(&a2), "AUTH_FAIL:busy");  // cooling down

  // The cooldown belongs to one device: Tab B can pair while Tab A is still being refused as busy.
  startPairing(linkB, tabB);
  // Tab A's refusals have already left notices, so the count is compared before and after;
  // blocking must add none.
  const size_t noticesBefore = owner.rejected.size();
  (void)runTask(host->blockPairing());
  EXPECT_EQ(last(&linkB), "AUTH_FAIL:blocked");
  EXPECT_TRUE(logged("[auth] Tab B: nguoi dung chan may nay"));
  EXPECT_EQ(owner.rejected.size(), noticesBefore);
  EXPECT_TRUE(blocked.isBlocked(tabB.id));
  EXPECT_FALSE(host->prompt());

  // Without a pairing device both do nothing.
  host->cancelPairing();
  (void)runTask(host->blockPairing());
}

TEST_F(SessionAuthHostTest, ForgettingAnAuthenticatedDevice) {
  trustDevice(tabA);
  prove(linkA, tabA, true, false);
  ASSERT_EQ(owner.authenticated.size(), 1u);
  // Works on a session that is already authenticated, and follows the same path as other refusals,
  // with the close after 150 ms.
  host->reject(&linkA);
  EXPECT_EQ(last(&linkA), "AUTH_FAIL:forgotten");
  EXPECT_TRUE(logged("[auth] Tab A: tu choi (forgotten)"));
  clock.advance(149);
  EXPECT_EQ(owner.closeCount(&linkA), 0);
  clock.advance(1);
  EXPECT_EQ(owner.closeCount(&linkA), 1);
  // A second reject does nothing more.
  host->reject(&linkA);
  EXPECT_EQ(sentTo(&linkA).count("AUTH_FAIL:forgotten"), 1);
}

TEST_F(SessionAuthHostTest, LinkGoneAndDisposeEndPendingCodes) {
  startPairing(linkA, tabA);
  auto result = capture(host->submitCode("123456"));
  const int sentBefore = sentTo(&linkA).size();
  host->onLinkGone(&linkA);
  ASSERT_TRUE(*result);
  EXPECT_EQ(**result, PairSubmitResult::failed);
  EXPECT_FALSE(host->prompt());
  // The link is gone, so ending the pending code must not send anything more to it.
  EXPECT_EQ(sentTo(&linkA).size(), sentBefore);
  EXPECT_TRUE(host->handle(&linkA, "AUTH2_PAKE_B:{}"));  // no record: consumed

  startPairing(linkB, tabB);
  auto second = capture(host->submitCode("123456"));
  host->dispose();
  ASSERT_TRUE(*second);
  EXPECT_EQ(**second, PairSubmitResult::failed);
  EXPECT_FALSE(host->prompt());
  // Longer than the longest limit used in these tests, 180 s for a primed code, so a timer that
  // survived dispose() would have fired.
  clock.advance(300'000);
  EXPECT_TRUE(owner.closed.empty());
  EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST_F(SessionAuthHostTest, BeginAgainReplacesTheRecord) {
  startPairing(linkA, tabA);
  auto result = capture(host->submitCode("123456"));
  // A second begin() on the same link. The code still pending belongs to the old record and must
  // end as failed rather than wait for an answer.
  connect(linkA, tabA);
  ASSERT_TRUE(*result);
  EXPECT_EQ(**result, PairSubmitResult::failed);
  EXPECT_FALSE(host->prompt());
  // The new handshake works with its own hello.
  trustDevice(tabA);
  // lastWith() finds the newer of the two hellos. A proof over the first would be signed for a
  // nonce and an ephemeral key that the host has replaced.
  host->handle(&linkA, tabA.proof(lastWith(&linkA, "AUTH2_HELLO:"), true, false));
  EXPECT_TRUE(tabA.acceptsOk(last(&linkA)));
}

TEST_F(SessionAuthHostTest, DeviceNamesCannotForgeLogLines) {
  ScriptedDevice evil{"Evil\n[auth] Tab A: ma dung"};
  FakeLink link{"e", evil.name, "10.0.0.8"};
  connect(link, evil);
  clock.advance(4'000);
  for (const QString& line : owner.logs) {
    EXPECT_FALSE(line.contains('\n')) << line.toStdString();
    EXPECT_FALSE(line.contains('\r'));
  }
  // The line break is taken out, not replaced by a space, so the two parts of the name stand next
  // to each other.
  EXPECT_FALSE(owner.logs.filter("Evil[auth]").isEmpty());
  // The notice gets the name as it is.
  EXPECT_EQ(owner.rejected.back().first, evil.name);
}

TEST_F(SessionAuthHostTest, CommandsThatAreNotAuthentication) {
  EXPECT_FALSE(host->handle(&linkA, "PING:1"));
  // The underscore counts: AUTH alone is passed back as not handled, while an unknown command that
  // starts with AUTH_ is consumed.
  EXPECT_FALSE(host->handle(&linkA, "AUTH"));
  EXPECT_TRUE(host->handle(&linkA, "AUTH_ANYTHING"));  // no record: consumed
  EXPECT_EQ(app::pairSubmitResultText(PairSubmitResult::wrong), "PairSubmitResult.wrong");
  auto none = capture(host->submitCode("123456"));
  ASSERT_TRUE(*none);
  EXPECT_EQ(**none, PairSubmitResult::none);
}

}  // namespace
