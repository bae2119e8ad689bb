#include "app/link/auth/handshake2.h"

#include "app/link/auth/auth2_labels.h"
#include "app/link/auth/cpace.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <set>

using namespace app;

namespace {

struct SignKey {
  QByteArray pk = QByteArray(32, '\0');
  QByteArray sk = QByteArray(64, '\0');
  SignKey() {
    ensureSodium();
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(pk.data()), reinterpret_cast<unsigned char*>(sk.data()));
  }
  QByteArray sign(const QByteArray& m) const {
    QByteArray sig(64, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(m.constData()), m.size(),
                         reinterpret_cast<const unsigned char*>(sk.constData()));
    return sig;
  }
  QString id() const { return toHex(sha256(pk)); }
};

Auth2HelloFields fixedHello() {
  return {QString(64, 'a'), QStringLiteral("PC-\u00e9"), QByteArray(32, '\x01'), QByteArray(32, '\x02'),
          QByteArray(16, '\x03')};
}

Auth2ProofFields fixedProof() {
  return {QString(64, 'b'), QStringLiteral("Tab"), QByteArray(32, '\x04'), QByteArray(32, '\x05'),
          QByteArray(16, '\x06'), true, false};
}

}  // namespace

TEST(Auth2Transcript, FourteenLengthValueFields) {
  const auto h = fixedHello();
  const auto p = fixedProof();
  const QByteArray expected = lvCat({"QEL-AUTH2", QByteArray(1, 2), h.hostId.toUtf8(), h.hostName.toUtf8(),
                                     h.publicKey, h.ephemeralPublicKey, h.nonce, p.id.toUtf8(), p.name.toUtf8(),
                                     p.publicKey, p.ephemeralPublicKey, p.nonce, QByteArray(1, 1),
                                     QByteArray(1, 0)});
  EXPECT_EQ(expected.left(12).toHex(), QByteArray("09") + QByteArray("QEL-AUTH2").toHex() + "0102");
  EXPECT_EQ(auth2Transcript(h, p), sha256(expected));

  // Each field counts; a long name takes a two-byte length.
  auto p2 = p;
  p2.pair = true;
  EXPECT_NE(auth2Transcript(h, p2), auth2Transcript(h, p));
  p2 = p;
  p2.name = QString(200, 'n');
  EXPECT_EQ(auth2Transcript(h, p2),
            sha256(lvCat({"QEL-AUTH2", QByteArray(1, 2), h.hostId.toUtf8(), h.hostName.toUtf8(), h.publicKey,
                          h.ephemeralPublicKey, h.nonce, p.id.toUtf8(), QByteArray(200, 'n'), p.publicKey,
                          p.ephemeralPublicKey, p.nonce, QByteArray(1, 1), QByteArray(1, 0)})));
  // Moving bytes between neighbouring fields changes T.
  auto h2 = h;
  h2.hostId = h.hostId + "P";
  h2.hostName = h.hostName.mid(1);
  auto h3 = h;
  h3.hostName = "P" + h.hostName.mid(1);
  EXPECT_NE(auth2Transcript(h2, p), auth2Transcript(h3, p));
}

TEST(Auth2Signature, SignedMessageAndVerification) {
  const QByteArray t(32, '\x7a');
  EXPECT_EQ(auth2SignedMessage("T", t), QByteArray("QEL-AUTH2|T|") + t);
  EXPECT_EQ(auth2SignedMessage("H", t).size(), 12 + 32);
  SignKey key;
  const QByteArray sig = key.sign(auth2SignedMessage("T", t));
  EXPECT_TRUE(auth2Verify(key.pk, "T", t, sig));
  EXPECT_FALSE(auth2Verify(key.pk, "H", t, sig));
  EXPECT_FALSE(auth2Verify(key.pk, "T", QByteArray(32, '\x7b'), sig));
  EXPECT_FALSE(auth2Verify(key.pk.left(31), "T", t, sig));
  EXPECT_FALSE(auth2Verify(key.pk, "T", t, sig.left(63)));
  EXPECT_FALSE(auth2Verify(QByteArray(32, '\0'), "T", t, sig));
}

TEST(Auth2Ephemeral, AgreementAndRefusedPeerKeys) {
  const auto a = Auth2Ephemeral::generate();
  const auto b = Auth2Ephemeral::generate();
  EXPECT_NE(a.publicKey(), b.publicKey());
  const auto s1 = a.agree(b.publicKey());
  const auto s2 = b.agree(a.publicKey());
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(*s1, *s2);
  EXPECT_EQ(s1->size(), 32);
  for (const QByteArray& bad :
       {QByteArray(), QByteArray(31, '\x09'), QByteArray(33, '\x09'), QByteArray(32, '\0'),
        QByteArray::fromHex("0100000000000000000000000000000000000000000000000000000000000000"),
        QByteArray::fromHex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")}) {
    EXPECT_FALSE(a.agree(bad).has_value()) << bad.toHex().constData();
  }
  // A copy agrees the same (the key is shared, not lost).
  const Auth2Ephemeral copy = a;
  EXPECT_EQ(copy.agree(b.publicKey()), s1);
}

TEST(Auth2Keys, NinePurposesDistinctAndStable) {
  const QByteArray shared(32, '\x11'), t(32, '\x22');
  const auto keys = Auth2Keys::derive(shared, t);
  // The wire contract: PRK = HMAC(T, shared), key = HMAC(PRK, "QEL2 " + label + 0x01).
  const QByteArray prk = hmacSha256(t, shared);
  EXPECT_EQ(keys.controlHostToTablet(), hmacSha256(prk, "QEL2 control host->tablet\x01"));
  EXPECT_EQ(keys.finished("H"), hmacSha256(hmacSha256(prk, "QEL2 finished H\x01"), t));
  EXPECT_EQ(keys.finished("T"), hmacSha256(hmacSha256(prk, "QEL2 finished T\x01"), t));
  EXPECT_TRUE(keys.finished("X").isEmpty());

  const std::vector<QByteArray> all = {keys.controlHostToTablet(), keys.controlTabletToHost(), keys.screen(),
                                       keys.cursor(), keys.camera(), keys.audio(), keys.mic(),
                                       keys.key(Auth2Purpose::FinishedHost), keys.key(Auth2Purpose::FinishedTablet),
                                       keys.finished("H"), keys.finished("T")};
  std::set<QByteArray> unique(all.begin(), all.end());
  EXPECT_EQ(unique.size(), all.size());
  for (const auto& k : all) EXPECT_EQ(k.size(), 32);
  EXPECT_EQ(keys.screen(), keys.screen());
  EXPECT_EQ(Auth2Keys::derive(shared, t).mic(), keys.mic());

  // With ISK: PRK = HMAC(T, shared || isk).
  const QByteArray isk(64, '\x33');
  const auto paired = Auth2Keys::derive(shared, t, isk);
  EXPECT_EQ(paired.controlTabletToHost(), hmacSha256(hmacSha256(t, shared + isk), "QEL2 control tablet->host\x01"));
  EXPECT_NE(paired.finished("T"), keys.finished("T"));

  std::set<std::string> labels;
  for (int p = 0; p <= static_cast<int>(Auth2Purpose::FinishedTablet); ++p)
    labels.insert(auth2Label(static_cast<Auth2Purpose>(p)));
  EXPECT_EQ(labels.size(), 9u);
}

TEST(Auth2Messages, ExactTexts) {
  auto h = fixedHello();
  h.hostName = QStringLiteral("PC \"x\"");
  const QString b32_1 = QString::fromLatin1(QByteArray(32, '\x01').toBase64());
  EXPECT_EQ(auth2HelloCommand(h),
            QStringLiteral("AUTH2_HELLO:{\"v\":2,\"hostId\":\"") + QString(64, 'a') +
                "\",\"hostName\":\"PC \\\"x\\\"\",\"pk\":\"" + b32_1 +
                "\",\"e\":\"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=\",\"n\":\"AwMDAwMDAwMDAwMDAwMDAw==\"}");
  const QByteArray sig(64, '\x0a'), fin(32, '\x0b');
  const QString s = QString::fromLatin1(sig.toBase64()), f = QString::fromLatin1(fin.toBase64());
  EXPECT_EQ(auth2OkCommand(sig, fin, false, false), "AUTH2_OK:{\"sig\":\"" + s + "\",\"fin\":\"" + f + "\"}");
  EXPECT_EQ(auth2OkCommand(sig, fin, false, true), "AUTH2_OK:{\"sig\":\"" + s + "\",\"fin\":\"" + f + "\"}");
  EXPECT_EQ(auth2OkCommand(sig, fin, true, false),
            "AUTH2_OK:{\"sig\":\"" + s + "\",\"fin\":\"" + f + "\",\"wired\":true}");
  EXPECT_EQ(auth2OkCommand(sig, fin, true, true),
            "AUTH2_OK:{\"sig\":\"" + s + "\",\"fin\":\"" + f + "\",\"wired\":true,\"trusted\":true}");
  EXPECT_EQ(auth2PairCommand(sig), "AUTH2_PAIR:{\"sig\":\"" + s + "\"}");
  EXPECT_EQ(auth2PakeACommand(fin, 3), "AUTH2_PAKE_A:{\"y\":\"" + f + "\",\"try\":3}");
  EXPECT_EQ(auth2OkPairedCommand(fin), "AUTH2_OK:{\"fin\":\"" + f + "\",\"paired\":true}");
  EXPECT_EQ(authRetryCommand(4), QStringLiteral("AUTH_RETRY:4"));
  EXPECT_EQ(authFailCommand("identity"), QStringLiteral("AUTH_FAIL:identity"));
  EXPECT_EQ(auth2PakeBCommand(fin, fin), "AUTH2_PAKE_B:{\"y\":\"" + f + "\",\"mac\":\"" + f + "\"}");
  EXPECT_EQ(auth2FinCommand(fin), "AUTH2_FIN:{\"fin\":\"" + f + "\"}");
  const QString proof = auth2ProofCommand(fixedProof(), sig);
  EXPECT_TRUE(proof.startsWith("AUTH2_PROOF:{\"id\":\"" + QString(64, 'b') + "\",\"name\":\"Tab\",\"pk\":\""));
  EXPECT_TRUE(proof.endsWith("\",\"sig\":\"" + s + "\",\"known\":true,\"pair\":false}"));
}

TEST(Auth2Messages, ProofRoundTripAndLooseReading) {
  const auto p = fixedProof();
  const QByteArray sig(64, '\x0c');
  const auto back = auth2ParseProof(auth2ProofCommand(p, sig));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->complete());
  EXPECT_EQ(back->fields.id, p.id);
  EXPECT_EQ(back->fields.name, p.name);
  EXPECT_EQ(back->fields.publicKey, p.publicKey);
  EXPECT_EQ(back->fields.ephemeralPublicKey, p.ephemeralPublicKey);
  EXPECT_EQ(back->fields.nonce, p.nonce);
  EXPECT_EQ(back->signature, sig);
  EXPECT_TRUE(back->fields.known);
  EXPECT_FALSE(back->fields.pair);

  const QString pk = QString::fromLatin1(QByteArray(32, '\x04').toBase64());
  const QString e = QString::fromLatin1(QByteArray(32, '\x05').toBase64());
  const QString n = QString::fromLatin1(QByteArray(16, '\x06').toBase64());
  const QString s = QString::fromLatin1(sig.toBase64());
  // Missing name -> empty; "known":"true" (text) -> false; "pair":1 -> false.
  const auto loose = auth2ParseProof("AUTH2_PROOF:{\"id\":\"x\",\"pk\":\"" + pk + "\",\"e\":\"" + e + "\",\"n\":\"" +
                                     n + "\",\"sig\":\"" + s + "\",\"known\":\"true\",\"pair\":1}");
  ASSERT_TRUE(loose);
  EXPECT_TRUE(loose->complete());
  EXPECT_EQ(loose->fields.name, QString());
  EXPECT_FALSE(loose->fields.known);
  EXPECT_FALSE(loose->fields.pair);
}

TEST(Auth2Messages, MalformedInputTable) {
  const QString pk = QString::fromLatin1(QByteArray(32, '\x04').toBase64());
  const QString n = QString::fromLatin1(QByteArray(16, '\x06').toBase64());
  const QString s = QString::fromLatin1(QByteArray(64, '\x07').toBase64());
  auto proof = [&](const QString& pkText) {
    return "AUTH2_PROOF:{\"id\":\"x\",\"pk\":" + pkText + ",\"e\":\"" + pk + "\",\"n\":\"" + n + "\",\"sig\":\"" + s +
           "\"}";
  };
  struct Row {
    const char* name;
    QString text;
    int expect;  // 0 = none, 1 = parsed but incomplete, 2 = complete
  };
  const std::vector<Row> rows = {
      {"good", proof("\"" + pk + "\""), 2},
      {"other prefix", "AUTH2_PROOFX:{}", 0},
      {"no prefix", "{\"id\":\"x\"}", 0},
      {"not json", "AUTH2_PROOF:{\"id\":", 0},
      {"json array", "AUTH2_PROOF:[1,2]", 0},
      {"json text", "AUTH2_PROOF:\"x\"", 0},
      {"empty", "AUTH2_PROOF:", 0},
      {"trailing bytes", "AUTH2_PROOF:{} x", 0},
      {"empty object", "AUTH2_PROOF:{}", 1},
      {"pk number", proof("5"), 1},
      {"pk null", proof("null"), 1},
      {"pk 31 bytes", proof("\"" + QString::fromLatin1(QByteArray(31, 'k').toBase64()) + "\""), 1},
      {"pk 33 bytes", proof("\"" + QString::fromLatin1(QByteArray(33, 'k').toBase64()) + "\""), 1},
      {"pk unpadded", proof("\"" + pk.chopped(1) + "\""), 1},
      {"pk with space", proof("\" " + pk.mid(1) + "\""), 1},
      {"pk url-safe", proof("\"" + QString(43, '_') + "=\""), 1},
      {"pk stray bits", proof("\"" + QString(42, 'A') + "B=\""), 1},
      {"deep nesting", "AUTH2_PROOF:{\"a\":" + QString(20000, '[') + QString(20000, ']') + "}", 1},
  };
  for (const auto& r : rows) {
    const auto out = auth2ParseProof(r.text);
    const int got = !out ? 0 : (out->complete() ? 2 : 1);
    EXPECT_EQ(got, r.expect) << r.name;
  }
  EXPECT_FALSE(auth2ParsePakeB("AUTH2_PAKE_A:{}"));
  EXPECT_FALSE(auth2ParsePakeB("AUTH2_PAKE_B:{\"y\":\"x\"")->complete());
  EXPECT_FALSE(auth2ParseFin("AUTH2_FIN:null"));
  EXPECT_TRUE(auth2ParseFin("AUTH2_FIN:{}")->finished.isEmpty());
}

// Both sides of a whole handshake, the device's side written from its description.
struct Parties {
  SignKey hostKey, deviceKey;
  Auth2Ephemeral hostEph = Auth2Ephemeral::generate();
  Auth2Ephemeral devEph = Auth2Ephemeral::generate();
  Auth2HelloFields hello;
  Auth2ProofFields proofFields;
  QByteArray t;

  explicit Parties(bool pair, const SignKey& h = {}, const SignKey& d = {}) : hostKey(h), deviceKey(d) {
    hello = {hostKey.id(), "PC", hostKey.pk, hostEph.publicKey(), auth2Nonce()};
    proofFields = {deviceKey.id(), "Tablet", deviceKey.pk, devEph.publicKey(), auth2Nonce(), !pair, pair};
  }
};

TEST(Auth2Handshake, WithoutPairing) {
  Parties r(false);
  // Device: reads the hello, signs its proof.
  const QByteArray tDevice = auth2Transcript(r.hello, r.proofFields);
  const QString proofText =
      auth2ProofCommand(r.proofFields, r.deviceKey.sign(auth2SignedMessage("T", tDevice)));
  // Host: reads and checks the proof.
  const auto proof = auth2ParseProof(proofText);
  ASSERT_TRUE(proof && proof->complete());
  EXPECT_EQ(toHex(sha256(proof->fields.publicKey)), proof->fields.id);
  const QByteArray t = auth2Transcript(r.hello, proof->fields);
  EXPECT_EQ(t, tDevice);
  EXPECT_TRUE(auth2Verify(proof->fields.publicKey, "T", t, proof->signature));
  const auto shared = r.hostEph.agree(proof->fields.ephemeralPublicKey);
  ASSERT_TRUE(shared);
  const auto hostKeys = Auth2Keys::derive(*shared, t);
  // Device: checks the host's signature and finished value, answers its own.
  const auto deviceKeys = Auth2Keys::derive(*r.devEph.agree(r.hello.ephemeralPublicKey), tDevice);
  EXPECT_TRUE(auth2Verify(r.hostKey.pk, "H", tDevice, r.hostKey.sign(auth2SignedMessage("H", t))));
  EXPECT_TRUE(constantTimeEqual(deviceKeys.finished("H"), hostKeys.finished("H")));
  EXPECT_TRUE(constantTimeEqual(hostKeys.finished("T"), deviceKeys.finished("T")));
  EXPECT_EQ(hostKeys.controlHostToTablet(), deviceKeys.controlHostToTablet());
  EXPECT_EQ(hostKeys.screen(), deviceKeys.screen());

  // A second handshake between the same two gives a new T and new keys.
  Parties r2(false, r.hostKey, r.deviceKey);
  const QByteArray t2 = auth2Transcript(r2.hello, r2.proofFields);
  EXPECT_NE(t2, t);
  EXPECT_NE(Auth2Keys::derive(*r2.hostEph.agree(r2.devEph.publicKey()), t2).controlHostToTablet(),
            hostKeys.controlHostToTablet());
}

TEST(Auth2Handshake, WithPairingTheMacVerifiesOnlyForTheRightCode) {
  Parties r(true);
  const QByteArray t = auth2Transcript(r.hello, r.proofFields);
  const QByteArray sharedHost = *r.hostEph.agree(r.devEph.publicKey());
  const QByteArray sharedDevice = *r.devEph.agree(r.hostEph.publicKey());
  for (const char* typed : {"111111", "654321"}) {
    const CpaceParty host = auth2PairStart(typed, t);
    const CpaceParty device = auth2PairStart("654321", t);  // the code the device shows
    const QByteArray iskDevice = device.isk(host.share(), host.share(), device.share());
    const QByteArray mac = Auth2Keys::derive(sharedDevice, t, iskDevice).finished("T");
    const auto answer = auth2ParsePakeB(auth2PakeBCommand(device.share(), mac));
    ASSERT_TRUE(answer && answer->complete());
    const QByteArray iskHost = host.isk(answer->share, host.share(), answer->share);
    const auto keys = Auth2Keys::derive(sharedHost, t, iskHost);
    const bool right = QByteArray(typed) == "654321";
    EXPECT_EQ(constantTimeEqual(keys.finished("T"), answer->mac), right) << typed;
    // Without ISK the mac never verifies.
    EXPECT_FALSE(constantTimeEqual(Auth2Keys::derive(sharedHost, t).finished("T"), answer->mac));
  }
}
