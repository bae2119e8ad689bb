// A device on a real loopback TCP connection against the host's transport, codec and
// authentication host, wired as the host controller wires them.
#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include <iostream>

#include "tests/e2e/host_harness.h"
#include "tests/emulator/device_emulator.h"

using app::PairSubmitResult;
using e2e::HostHarness;
using e2e::waitUntil;
using emu::DeviceEmulator;
using emu::DeviceOptions;

namespace {

QByteArray qb(const emu::Bytes& b) { return QByteArray(b.data(), static_cast<qsizetype>(b.size())); }
QString qs(const std::string& s) { return QString::fromStdString(s); }

DeviceOptions remembered(const emu::SigningKey& key, const std::string& name = "Emu Tab") {
  DeviceOptions o;
  o.key = key;
  o.name = name;
  o.known = true;
  o.pair = false;
  return o;
}

DeviceOptions newDevice(const std::string& code) {
  DeviceOptions o;
  o.code = code;
  return o;
}

class DeviceLinkE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(h.start()); }
  void TearDown() override {
    if (HasFailure())
      for (const QString& l : h.logs) std::cerr << "host: " << l.toStdString() << "\n";
  }

  void trust(const DeviceEmulator& dev) {
    QCoro::waitFor(h.trust->load());
    ASSERT_TRUE(QCoro::waitFor(h.trust->remember(qs(dev.id()), qb(dev.key().pk), qs(dev.name()))));
  }

  // Connects a device the host already trusts and waits until both sides run sealed.
  void connectRemembered(DeviceEmulator& dev) {
    trust(dev);
    ASSERT_TRUE(dev.connectTo(h.port()));
    ASSERT_TRUE(waitUntil([&] { return dev.authenticated() && h.isActive(qs(dev.id())); }));
    ASSERT_TRUE(waitUntil([&] { return dev.hasSealedCommand("CHANNEL_PORTS:"); }));
  }

  bool dispatched(const DeviceEmulator& dev, const QString& text) const {
    return h.dispatched.contains({qs(dev.id()), text});
  }

  // The device's link is gone on both sides.
  bool linkGone(const DeviceEmulator& dev) const { return dev.closed() && !h.isActive(qs(dev.id())); }

  HostHarness h;
};

TEST_F(DeviceLinkE2E, NewDevicePairsWithTheRightCodeAndIsRemembered) {
  DeviceEmulator dev(newDevice("482913"));
  ASSERT_TRUE(dev.connectTo(h.port()));
  ASSERT_TRUE(waitUntil([&] { return h.auth->prompt().has_value() && dev.pairRequested(); }));
  EXPECT_TRUE(dev.welcomed());
  EXPECT_EQ(h.auth->prompt()->deviceId, qs(dev.id()));
  EXPECT_EQ(h.auth->prompt()->attemptsLeft, 5);
  EXPECT_TRUE(h.hasLog("[auth] Emu Tab: can ghep -> cho nguoi dung go ma hien tren tablet"));

  // One wrong code first: it costs an attempt, the right one still pairs.
  EXPECT_EQ(h.submitCode("111111"), PairSubmitResult::wrong);
  ASSERT_TRUE(waitUntil([&] { return dev.retries() == std::vector<int>{4}; }));
  EXPECT_EQ(h.auth->prompt()->attemptsLeft, 4);
  EXPECT_EQ(h.submitCode("482-913"), PairSubmitResult::ok);
  ASSERT_TRUE(waitUntil([&] { return dev.authenticated(); }));
  EXPECT_TRUE(dev.paired());
  EXPECT_EQ(dev.pakeTries(), (std::vector<int>{1, 2}));
  EXPECT_FALSE(h.auth->prompt().has_value());

  // Both sides derived the same media keys (the control and finished keys are proven by the traffic).
  ASSERT_EQ(h.hostKeys.count(qs(dev.id())), 1u);
  const app::Auth2Keys& hk = h.hostKeys.at(qs(dev.id()));
  const emu::KeySchedule dk = *dev.keys();
  EXPECT_EQ(hk.screen(), qb(dk.key(emu::Purpose::screen)));
  EXPECT_EQ(hk.cursor(), qb(dk.key(emu::Purpose::cursor)));
  EXPECT_EQ(hk.camera(), qb(dk.key(emu::Purpose::camera)));
  EXPECT_EQ(hk.audio(), qb(dk.key(emu::Purpose::audio)));
  EXPECT_EQ(hk.mic(), qb(dk.key(emu::Purpose::mic)));

  // Remembered with the key it proved; the session runs sealed both ways.
  EXPECT_TRUE(h.trust->isTrusted(qs(dev.id()), qb(dev.key().pk)));
  EXPECT_TRUE(h.sessions.isRegistered(qs(dev.id())));
  EXPECT_TRUE(h.hasLog("[auth] Emu Tab: ma dung -> da ghep + luu (ma hoa bat)"));
  EXPECT_TRUE(h.hasLog("Đã ghép Emu Tab bằng mã — đã lưu thiết bị"));
  ASSERT_TRUE(waitUntil([&] { return dev.hasSealedCommand("CHANNEL_PORTS:screen="); }));
  dev.sendCommand("SCREEN_PHYS:{}");
  ASSERT_TRUE(waitUntil([&] { return dispatched(dev, "SCREEN_PHYS:{}"); }));
  EXPECT_TRUE(dev.errors().empty()) << dev.errors().front();
  EXPECT_TRUE(h.codecFailures().isEmpty());
}

TEST_F(DeviceLinkE2E, WrongCodesUseUpTheFiveAttempts) {
  DeviceEmulator dev(newDevice("482913"));
  ASSERT_TRUE(dev.connectTo(h.port()));
  ASSERT_TRUE(waitUntil([&] { return h.auth->prompt().has_value(); }));

  // Not six digits: no attempt used.
  EXPECT_EQ(h.submitCode("12345"), PairSubmitResult::wrong);
  EXPECT_EQ(h.auth->prompt()->attemptsLeft, 5);
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(h.submitCode("000000"), PairSubmitResult::wrong) << "attempt " << i;
    ASSERT_TRUE(waitUntil([&] { return dev.retries().size() == static_cast<size_t>(i); }));
    EXPECT_EQ(h.auth->prompt()->attemptsLeft, 5 - i);
  }
  EXPECT_EQ(dev.retries(), (std::vector<int>{4, 3, 2, 1}));
  EXPECT_EQ(h.submitCode("000000"), PairSubmitResult::failed);
  ASSERT_TRUE(waitUntil([&] { return dev.authFail().has_value(); }));
  EXPECT_EQ(*dev.authFail(), "attempts");
  EXPECT_EQ(dev.pakeTries(), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(h.hasLog("[auth] Emu Tab: go sai ma qua 5 lan"));
  EXPECT_TRUE(h.rejections.contains({QStringLiteral("Emu Tab"), QStringLiteral("attempts")}));
  EXPECT_FALSE(h.auth->prompt().has_value());

  // The link is closed 150 ms after the refusal; the device is not trusted.
  h.advance(149);
  EXPECT_EQ(h.liveLinks(), 1);
  h.advance(1);
  ASSERT_TRUE(waitUntil([&] { return linkGone(dev); }));
  EXPECT_FALSE(dev.authenticated());
  EXPECT_FALSE(h.trust->publicKeyOf(qs(dev.id())).has_value());
  EXPECT_FALSE(h.sessions.isRegistered(qs(dev.id())));
}

TEST_F(DeviceLinkE2E, RememberedDeviceComesBackWithoutACode) {
  const emu::SigningKey key = emu::SigningKey::generate();
  emu::Bytes hostPk;
  {
    // Pair once with this key.
    DeviceOptions o = newDevice("246810");
    o.key = key;
    DeviceEmulator dev(o);
    ASSERT_TRUE(dev.connectTo(h.port()));
    ASSERT_TRUE(waitUntil([&] { return h.auth->prompt().has_value(); }));
    EXPECT_EQ(h.submitCode("246810"), PairSubmitResult::ok);
    ASSERT_TRUE(waitUntil([&] { return dev.authenticated(); }));
    hostPk = dev.hostHello()->pk;
    dev.disconnect();
    ASSERT_TRUE(waitUntil([&] { return h.liveLinks() == 0; }));
  }
  // The device holds the host's key from the pairing and refuses a host that shows another.
  DeviceOptions o = remembered(key);
  o.expectedHostPk = hostPk;
  o.holdProof = true;
  DeviceEmulator again(o);
  ASSERT_TRUE(again.connectTo(h.port()));
  // Before authentication the host answers a ping itself, in clear.
  ASSERT_TRUE(waitUntil([&] { return again.hostHello().has_value(); }));
  again.sendCommand("PING:7");
  ASSERT_TRUE(waitUntil([&] { return again.hasClearCommand("PONG:7:"); }));
  again.releaseProof();
  ASSERT_TRUE(waitUntil([&] { return again.authenticated() && h.isActive(qs(again.id())); }));
  EXPECT_FALSE(again.paired());
  EXPECT_FALSE(again.pairRequested());
  EXPECT_FALSE(h.auth->prompt().has_value());
  EXPECT_TRUE(h.hasLog("[auth] Emu Tab: may da luu, chu ky hop le -> OK (ma hoa bat)"));
  // Its sealed AUTH2_FIN was accepted: the link stays and carries commands.
  EXPECT_EQ(again.sentSealedLines().size(), 1u);
  again.sendCommand("TABLET_BRIGHT_STATE:{}");
  ASSERT_TRUE(waitUntil([&] { return dispatched(again, "TABLET_BRIGHT_STATE:{}"); }));
  EXPECT_FALSE(again.authFail().has_value());
  EXPECT_TRUE(again.errors().empty());
}

TEST_F(DeviceLinkE2E, WrongFinishedValueClosesTheLink) {
  DeviceOptions o = remembered(emu::SigningKey::generate());
  o.corruptFin = true;
  DeviceEmulator dev(o);
  trust(dev);
  ASSERT_TRUE(dev.connectTo(h.port()));
  ASSERT_TRUE(waitUntil([&] { return dev.authFail().has_value(); }));
  EXPECT_EQ(*dev.authFail(), "identity");
  EXPECT_TRUE(h.hasLog("[auth] Emu Tab: Finished cua tablet SAI -> dong"));
  h.advance(150);
  ASSERT_TRUE(waitUntil([&] { return dev.closed(); }));
}

TEST_F(DeviceLinkE2E, BlockedDeviceIsRefused) {
  struct Case {
    const char* what;
    bool trusted;
  };
  for (const Case& c : {Case{"new device asking to pair", false}, Case{"trusted device", true}}) {
    SCOPED_TRACE(c.what);
    DeviceEmulator dev(c.trusted ? remembered(emu::SigningKey::generate()) : newDevice("135790"));
    if (c.trusted) trust(dev);
    ASSERT_TRUE(QCoro::waitFor(h.blocked->block(qs(dev.id()), qs(dev.name()))));
    const int rejectionsBefore = h.rejections.size();
    ASSERT_TRUE(dev.connectTo(h.port()));
    ASSERT_TRUE(waitUntil([&] { return dev.authFail().has_value(); }));
    EXPECT_EQ(*dev.authFail(), "blocked");
    EXPECT_FALSE(dev.pairRequested());
    EXPECT_FALSE(h.auth->prompt().has_value());
    EXPECT_EQ(h.rejections.size(), rejectionsBefore);  // no notice for a blocked device
    h.advance(150);
    ASSERT_TRUE(waitUntil([&] { return linkGone(dev); }));
    EXPECT_FALSE(h.sessions.isRegistered(qs(dev.id())));
  }
}

TEST_F(DeviceLinkE2E, RefusedHandshakesEndTheLink) {
  struct Case {
    const char* what;
    bool answerHello;
    bool trusted;       // on the trust list with the device's own key
    bool otherKey;      // on the trust list with another key
    bool known, pair;
    const char* reason;
    const char* log;
  };
  const Case cases[] = {
      {"app without AUTH2, unknown", false, false, false, false, true, "outdated",
       "khong tra loi AUTH2_HELLO -> ban app cu"},
      {"app without AUTH2, trusted", false, true, false, true, false, "timeout",
       "khong tra loi AUTH2_HELLO (may da ghep -> link mo coi) -> dong"},
      {"stored key differs", true, false, true, true, false, "identity", "khai khoa KHAC ban da luu -> tu choi"},
      {"trusted device forgot the host and does not ask to pair", true, true, false, false, false, "unpaired",
       "khong con luu may nay -> bo ban luu cu, ghep lai"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceOptions o;
    o.answerHello = c.answerHello;
    o.known = c.known;
    o.pair = c.pair;
    DeviceEmulator dev(o);
    QCoro::waitFor(h.trust->load());
    if (c.trusted) trust(dev);
    const QByteArray otherKey = qb(emu::SigningKey::generate().pk);
    if (c.otherKey) {
      ASSERT_TRUE(QCoro::waitFor(h.trust->remember(qs(dev.id()), otherKey, qs(dev.name()))));
    }
    ASSERT_TRUE(dev.connectTo(h.port()));
    if (!c.answerHello) {
      ASSERT_TRUE(waitUntil([&] { return dev.hostHello().has_value(); }));
      h.advance(app::SessionAuthHost::kHelloTimeoutMs);
    }
    ASSERT_TRUE(waitUntil([&] { return dev.authFail().has_value(); }));
    EXPECT_EQ(*dev.authFail(), c.reason);
    EXPECT_TRUE(h.hasLog(QString::fromUtf8(c.log)));
    EXPECT_TRUE(h.rejections.contains({qs(dev.name()), QString(c.reason)}));
    h.advance(app::SessionAuthHost::kCloseDelayMs);
    ASSERT_TRUE(waitUntil([&] { return linkGone(dev); }));
    EXPECT_FALSE(dev.authenticated());
    if (c.otherKey) {
      EXPECT_EQ(h.trust->publicKeyOf(qs(dev.id())), otherKey);  // the stored key stays
    }
    if (c.trusted && c.answerHello) {
      EXPECT_FALSE(h.trust->publicKeyOf(qs(dev.id())).has_value());
    }
  }
}

TEST_F(DeviceLinkE2E, DeviceCancelsPairing) {
  DeviceEmulator dev(newDevice("123123"));
  ASSERT_TRUE(dev.connectTo(h.port()));
  ASSERT_TRUE(waitUntil([&] { return h.auth->prompt().has_value() && dev.pairRequested(); }));
  dev.sendCommand("AUTH_CANCEL");
  ASSERT_TRUE(waitUntil([&] { return linkGone(dev); }));  // at once, no delay
  EXPECT_FALSE(dev.authFail().has_value());
  EXPECT_FALSE(h.auth->prompt().has_value());
  EXPECT_TRUE(h.hasLog("[auth] Emu Tab huy ghep tren tablet"));
  EXPECT_TRUE(h.rejections.isEmpty());
  EXPECT_EQ(h.submitCode("123123"), PairSubmitResult::none);
}

TEST_F(DeviceLinkE2E, HostileHandshakeIsRefusedAsIdentity) {
  using emu::PakeFault;
  using emu::ProofFault;
  struct Case {
    const char* what;
    ProofFault proof;
    PakeFault pake;
    const char* log;  // besides the refusal line, when the host says more
  };
  const char* kBadSig = "[auth] Emu Tab: chu ky ban ghi / khoa tam thoi SAI";
  const Case cases[] = {
      {"proof signed over another transcript", ProofFault::badSignature, PakeFault::none, kBadSig},
      {"proof with an all-zero ephemeral key", ProofFault::zeroEphemeral, PakeFault::none, kBadSig},
      {"proof with a 15-byte nonce", ProofFault::shortNonce, PakeFault::none, nullptr},
      {"proof without a signature", ProofFault::missingSig, PakeFault::none, nullptr},
      {"proof with a key that is not the id's", ProofFault::foreignKey, PakeFault::none, nullptr},
      {"proof of another identity than the greeting's", ProofFault::otherId, PakeFault::none, nullptr},
      {"code answer with a 31-byte share", ProofFault::none, PakeFault::shortShare, nullptr},
      {"code answer with a small-order share", ProofFault::none, PakeFault::lowOrderShare, nullptr},
      {"code answer without its MAC", ProofFault::none, PakeFault::missingMac, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceOptions o = newDevice("271828");
    o.proofFault = c.proof;
    o.pakeFault = c.pake;
    DeviceEmulator dev(o);
    const int rejectionsBefore = h.rejections.size();
    ASSERT_TRUE(dev.connectTo(h.port()));
    if (c.pake != PakeFault::none) {
      // The right code: only the device's faulty answer can fail it.
      ASSERT_TRUE(waitUntil([&] { return h.auth->prompt().has_value() && dev.pairRequested(); }));
      EXPECT_EQ(h.submitCode("271828"), PairSubmitResult::failed);
      EXPECT_EQ(dev.pakeTries(), std::vector<int>{1});
    }
    ASSERT_TRUE(waitUntil([&] { return dev.authFail().has_value(); }));
    EXPECT_EQ(*dev.authFail(), "identity");
    if (c.proof != ProofFault::none) {
      EXPECT_FALSE(dev.pairRequested());
    }
    EXPECT_TRUE(dev.retries().empty());
    if (c.log) {
      EXPECT_TRUE(h.hasLog(QString::fromUtf8(c.log)));
    }
    EXPECT_TRUE(h.hasLog(QStringLiteral("[auth] Emu Tab: tu choi (identity)")));
    ASSERT_EQ(h.rejections.size(), rejectionsBefore + 1);
    EXPECT_EQ(h.rejections.last(), qMakePair(QStringLiteral("Emu Tab"), QStringLiteral("identity")));
    EXPECT_FALSE(h.auth->prompt().has_value());

    h.advance(app::SessionAuthHost::kCloseDelayMs);
    ASSERT_TRUE(waitUntil([&] { return linkGone(dev); }));
    EXPECT_FALSE(dev.authenticated());
    EXPECT_FALSE(h.trust->publicKeyOf(qs(dev.id())).has_value());
    EXPECT_FALSE(h.sessions.isRegistered(qs(dev.id())));
  }
}

TEST_F(DeviceLinkE2E, UnansweredCodeTimesOutAndCoolsDown) {
  const emu::SigningKey key = emu::SigningKey::generate();
  DeviceOptions o = newDevice("314159");
  o.key = key;
  o.pakeFault = emu::PakeFault::silent;
  DeviceEmulator dev(o);
  ASSERT_TRUE(dev.connectTo(h.port()));
  ASSERT_TRUE(waitUntil([&] { return h.auth->prompt().has_value() && dev.pairRequested(); }));
  const auto result = h.startSubmit(QStringLiteral("314159"));
  ASSERT_TRUE(waitUntil([&] { return dev.pakeTries().size() == 1u; }));

  h.advance(app::SessionAuthHost::kCodeAnswerMs - 1);
  EXPECT_FALSE(result->has_value());
  EXPECT_FALSE(dev.authFail().has_value());
  h.advance(1);
  ASSERT_TRUE(waitUntil([&] { return result->has_value() && dev.authFail().has_value(); }));
  EXPECT_EQ(**result, PairSubmitResult::failed);
  EXPECT_EQ(*dev.authFail(), "timeout");
  EXPECT_TRUE(h.hasLog("[auth] Emu Tab: tablet khong tra loi AUTH2_PAKE_A"));
  EXPECT_TRUE(h.rejections.contains({QStringLiteral("Emu Tab"), QStringLiteral("timeout")}));
  EXPECT_FALSE(h.auth->prompt().has_value());
  h.advance(app::SessionAuthHost::kCloseDelayMs);
  ASSERT_TRUE(waitUntil([&] { return linkGone(dev); }));

  // The same device within the cooldown is turned away; after it, it may pair again.
  DeviceOptions again = newDevice("314159");
  again.key = key;
  DeviceEmulator early(again);
  ASSERT_TRUE(early.connectTo(h.port()));
  ASSERT_TRUE(waitUntil([&] { return early.authFail().has_value(); }));
  EXPECT_EQ(*early.authFail(), "busy");
  EXPECT_FALSE(early.pairRequested());
  h.advance(app::SessionAuthHost::kCloseDelayMs);
  ASSERT_TRUE(waitUntil([&] { return linkGone(early); }));

  h.advance(app::SessionAuthHost::kCooldownMs);
  DeviceEmulator later(again);
  ASSERT_TRUE(later.connectTo(h.port()));
  ASSERT_TRUE(waitUntil([&] { return h.auth->prompt().has_value() && later.pairRequested(); }));
  EXPECT_EQ(h.submitCode("314159"), PairSubmitResult::ok);
  ASSERT_TRUE(waitUntil([&] { return later.authenticated() && h.isActive(qs(later.id())); }));
}

TEST_F(DeviceLinkE2E, LinkDroppedMidPairingFreesThePairing) {
  struct Case {
    const char* what;
    bool codeSent;  // a code is being checked when the link drops
  };
  for (const Case& c : {Case{"while the code is awaited", false}, Case{"while a code is being checked", true}}) {
    SCOPED_TRACE(c.what);
    DeviceOptions o = newDevice("161803");
    o.pakeFault = emu::PakeFault::silent;
    DeviceEmulator dev(o);
    ASSERT_TRUE(dev.connectTo(h.port()));
    ASSERT_TRUE(waitUntil([&] { return h.auth->prompt().has_value() && dev.pairRequested(); }));
    std::shared_ptr<std::optional<PairSubmitResult>> result;
    if (c.codeSent) {
      result = h.startSubmit(QStringLiteral("161803"));
      ASSERT_TRUE(waitUntil([&] { return dev.pakeTries().size() == 1u; }));
    }
    const int rejectionsBefore = h.rejections.size();
    dev.disconnect();
    ASSERT_TRUE(waitUntil([&] { return h.liveLinks() == 0 && linkGone(dev); }));
    EXPECT_FALSE(h.auth->prompt().has_value());
    if (result) {
      ASSERT_TRUE(waitUntil([&] { return result->has_value(); }));
      EXPECT_EQ(**result, PairSubmitResult::failed);
    }
    EXPECT_EQ(h.rejections.size(), rejectionsBefore);  // nothing to tell: the device left
    EXPECT_FALSE(h.trust->publicKeyOf(qs(dev.id())).has_value());
    EXPECT_EQ(h.submitCode("161803"), PairSubmitResult::none);

    // No pairing is left behind: another device pairs at once.
    DeviceEmulator next(newDevice("141421"));
    ASSERT_TRUE(next.connectTo(h.port()));
    ASSERT_TRUE(waitUntil([&] { return h.auth->prompt().has_value() && next.pairRequested(); }));
    EXPECT_EQ(h.auth->prompt()->deviceId, qs(next.id()));
    EXPECT_EQ(h.submitCode("141421"), PairSubmitResult::ok);
    ASSERT_TRUE(waitUntil([&] { return next.authenticated() && h.isActive(qs(next.id())); }));
    next.disconnect();
    ASSERT_TRUE(waitUntil([&] { return h.liveLinks() == 0; }));
  }
}

TEST_F(DeviceLinkE2E, SealedLineThatDoesNotOpenClosesTheLink) {
  struct Case {
    const char* what;
    std::function<void(DeviceEmulator&)> misbehave;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"replay of an accepted line",
       [](DeviceEmulator& d) {
         const auto sent = d.sentSealedLines();
         d.sendLine(sent.back());
       },
       "replay"},
      {"two lines swapped",
       [](DeviceEmulator& d) {
         const std::string first = d.sealedLine("STEP:1");
         const std::string second = d.sealedLine("STEP:2");
         d.sendLine(second);
         d.sendLine(first);
       },
       "replay"},
      {"one byte of the ciphertext flipped",
       [](DeviceEmulator& d) { d.sendLine(DeviceEmulator::tamperedLine(d.sealedLine("STEP:1"), 30)); },
       "auth"},
      {"one byte of the tag flipped",
       [](DeviceEmulator& d) {
         const std::string line = d.sealedLine("STEP:1");
         d.sendLine(DeviceEmulator::tamperedLine(line, 24 + 10 + 15));  // nonce, "CMD:STEP:1", last tag byte
       },
       "auth"},
      {"sealed under the device's own opening key",
       [](DeviceEmulator& d) {
         d.sendLine(d.sealedLineUnder(emu::Purpose::controlHostToTablet, emu::kDirDeviceToHost, "STEP:1"));
       },
       "auth"},
      {"sealed with the host's direction byte",
       [](DeviceEmulator& d) {
         d.sendLine(d.sealedLineUnder(emu::Purpose::controlTabletToHost, emu::kDirHostToDevice, "STEP:1"));
       },
       "auth"},
      {"frame cut below the smallest frame",
       [](DeviceEmulator& d) { d.sendLine(DeviceEmulator::truncatedLine(d.sealedLine("STEP:1"), 39)); },
       "short"},
      {"frame cut by its last byte",
       [](DeviceEmulator& d) { d.sendLine(DeviceEmulator::truncatedLine(d.sealedLine("STEP:1"), 24 + 10 + 15)); },
       "auth"},
      {"an old stream id after a new one",
       [](DeviceEmulator& d) {
         const std::string old = d.sealedLine("STEP:1");
         d.newSealStream();
         d.sendCommand("STEP:2");
         d.sendLine(old);
       },
       "replay"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceEmulator dev(remembered(emu::SigningKey::generate(), "Tab " + std::to_string(++n)));
    connectRemembered(dev);
    dev.sendCommand("HELLO_APP:1");
    ASSERT_TRUE(waitUntil([&] { return dispatched(dev, "HELLO_APP:1"); }));
    const int failuresBefore = h.codecFailures().size();

    c.misbehave(dev);
    dev.sendCommand("AFTER:1");
    ASSERT_TRUE(waitUntil([&] { return linkGone(dev); }));
    ASSERT_EQ(h.codecFailures().size(), failuresBefore + 1);
    EXPECT_EQ(h.codecFailures().last(), QString(c.reason));
    EXPECT_TRUE(h.hasLog(QStringLiteral("Đóng link Tab %1: gói mã hoá không hợp lệ (%2)").arg(n).arg(c.reason)));
    EXPECT_FALSE(dispatched(dev, "AFTER:1"));
    EXPECT_FALSE(h.sessions.isRegistered(qs(dev.id())));
  }
  // A line that verified before the bad one was delivered (the later of two swapped lines).
  const auto& d = h.dispatched;
  EXPECT_TRUE(std::find_if(d.begin(), d.end(), [](const auto& p) { return p.second == "STEP:2"; }) != d.end());
}

TEST_F(DeviceLinkE2E, GarbageLinesAreIgnoredAndAnEndlessLineEndsTheLink) {
  DeviceEmulator dev(remembered(emu::SigningKey::generate()));
  connectRemembered(dev);
  dev.sendLine("%%% not a command %%%");
  dev.sendLine("");
  dev.sendClear("CLEAR:after-secure");  // clear lines no longer count
  dev.sendLine("ENC:@@not base64@@");   // fails the codec: bad base64
  ASSERT_TRUE(waitUntil([&] { return linkGone(dev); }));
  EXPECT_EQ(h.codecFailures(), QStringList{QStringLiteral("format")});
  EXPECT_FALSE(dispatched(dev, "CLEAR:after-secure"));

  DeviceEmulator big(remembered(emu::SigningKey::generate(), "Big Tab"));
  connectRemembered(big);
  big.sendLine("junk before");
  big.sendCommand("STILL:ok");
  ASSERT_TRUE(waitUntil([&] { return dispatched(big, "STILL:ok"); }));
  big.sendRaw(emu::Bytes(1 << 20, 'A'));  // a megabyte without a line feed
  ASSERT_TRUE(waitUntil([&] { return linkGone(big); }));
  EXPECT_EQ(h.codecFailures(), (QStringList{QStringLiteral("format"), QStringLiteral("overflow")}));
}

TEST_F(DeviceLinkE2E, GreetingThatIsNotHelloIsRejected) {
  DeviceOptions o;
  o.helloLine = "GARBAGE";
  DeviceEmulator dev(o);
  ASSERT_TRUE(dev.connectTo(h.port()));
  ASSERT_TRUE(waitUntil([&] { return dev.closed(); }));
  EXPECT_EQ(dev.rejectReason(), "BAD_HELLO");
  EXPECT_EQ(h.connectedEvents, 0);
  EXPECT_TRUE(h.rejectedGreetings.isEmpty());

  // A greeting without an end: closed without a link.
  DeviceOptions silent;
  silent.sendHello = false;
  DeviceEmulator endless(silent);
  ASSERT_TRUE(endless.connectTo(h.port()));
  endless.sendRaw(emu::Bytes(64 * 1024, 'H'));
  ASSERT_TRUE(waitUntil([&] { return endless.closed(); }));
  EXPECT_FALSE(endless.welcomed());
  EXPECT_EQ(h.connectedEvents, 0);
}

TEST_F(DeviceLinkE2E, SilentLinkIsDroppedAfterTwelveSeconds) {
  DeviceEmulator dev(remembered(emu::SigningKey::generate()));
  connectRemembered(dev);
  // Sending keeps the link; only received bytes count.
  h.advance(11'900);
  dev.sendCommand("PING:1");
  ASSERT_TRUE(waitUntil([&] { return dispatched(dev, "PING:1"); }));
  h.advance(11'900);
  EXPECT_EQ(h.liveLinks(), 1);
  EXPECT_FALSE(dev.closed());
  // Over 12 s of silence: the next sweep drops it.
  h.advance(600);
  ASSERT_TRUE(waitUntil([&] { return linkGone(dev); }));
  EXPECT_EQ(h.liveLinks(), 0);
  EXPECT_EQ(h.disconnectedEvents, 1);
  EXPECT_TRUE(h.hasLog("): im 12 s — thiết bị mất mà không báo"));
  EXPECT_FALSE(h.sessions.isRegistered(qs(dev.id())));
}

TEST_F(DeviceLinkE2E, FourthDeviceFindsNoSession) {
  std::vector<std::unique_ptr<DeviceEmulator>> devs;
  for (int i = 0; i < 3; ++i) {
    devs.push_back(std::make_unique<DeviceEmulator>(remembered(emu::SigningKey::generate(), "Tab " + std::to_string(i))));
    connectRemembered(*devs.back());
  }
  EXPECT_EQ(h.sessions.deviceCount(), 3);

  DeviceEmulator fourth(remembered(emu::SigningKey::generate(), "Tab 3"));
  trust(fourth);
  ASSERT_TRUE(fourth.connectTo(h.port()));
  ASSERT_TRUE(waitUntil([&] { return fourth.closed(); }));
  EXPECT_EQ(fourth.rejectReason(), "MAX_DEVICES");
  EXPECT_TRUE(h.rejectedGreetings.contains({qs(fourth.id()), QStringLiteral("MAX_DEVICES")}));

  // One of the three comes back on a second link: it keeps its session.
  DeviceEmulator back(remembered(devs[0]->key(), "Tab 0"));
  ASSERT_TRUE(back.connectTo(h.port()));
  ASSERT_TRUE(waitUntil([&] { return back.authenticated() && back.hasSealedCommand("CHANNEL_PORTS:"); }));
  EXPECT_EQ(h.sessions.deviceCount(), 3);
}

TEST_F(DeviceLinkE2E, DeviceThatAuthenticatesIntoAFullHostIsToldBye) {
  // Four devices pass the greeting while no session exists yet; the last to finish finds none.
  std::vector<std::unique_ptr<DeviceEmulator>> devs;
  for (int i = 0; i < 4; ++i) {
    DeviceOptions o = remembered(emu::SigningKey::generate(), "Tab " + std::to_string(i));
    o.holdProof = true;
    devs.push_back(std::make_unique<DeviceEmulator>(o));
    trust(*devs.back());
  }
  for (auto& d : devs) ASSERT_TRUE(d->connectTo(h.port()));
  ASSERT_TRUE(waitUntil([&] {
    int hellos = 0;
    for (auto& d : devs) hellos += d->hostHello() ? 1 : 0;
    return hellos == 4;
  }));
  EXPECT_EQ(h.connectedEvents, 4);
  for (auto& d : devs) d->releaseProof();
  ASSERT_TRUE(waitUntil([&] {
    int done = 0;
    for (auto& d : devs) done += d->authenticated() ? 1 : 0;
    return done == 4;
  }));
  ASSERT_TRUE(waitUntil([&] {
    int bye = 0;
    for (auto& d : devs) bye += d->hasSealedCommand("BYE:max_devices") ? 1 : 0;
    return bye == 1;
  }));
  EXPECT_EQ(h.sessions.deviceCount(), 3);
  h.advance(150);
  ASSERT_TRUE(waitUntil([&] {
    for (auto& d : devs)
      if (d->hasSealedCommand("BYE:max_devices")) return d->closed();
    return false;
  }));
  EXPECT_EQ(h.liveLinks(), 3);
}

}  // namespace
