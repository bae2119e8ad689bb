// The "P2P_" line readers and builders, the signed ready proof and the rejoin policy.
#include "app/link/wfd/p2p_upgrade_messages.h"
#include "app/link/wfd/wd_rejoin_policy.h"
#include "tests/emulator/p2p_peer.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using app::P2pHello;
using app::P2pReady;
using Json = nlohmann::ordered_json;

QString q(const std::string& s) { return QString::fromStdString(s); }

TEST(P2pDecode, ReadsOnlyAnObjectAfterItsOwnPrefix) {
  struct Case {
    const char* name;
    QString line;
    bool readable;
  };
  // The brackets balance, so only depth can refuse this line: 40 lists inside the outer object
  // make 41 levels.
  const QString deep = QString("P2P_HELLO:{\"a\":") + QString("[").repeated(40) + QString("]").repeated(40) + "}";
  // About 8,000 bytes of JSON must still read, while the 20,000 and 18,000 byte lines below must
  // not, so the size limit lies between.
  const QString bigButFine = QString("P2P_HELLO:{\"wdName\":\"") + QString(8000, 'x') + "\"}";
  const QString oversized = QString("P2P_HELLO:{\"wdName\":\"") + QString(20000, 'x') + "\"}";
  // 6000 three-byte characters: under the limit in UTF-16 units, over it in UTF-8 bytes.
  const QString oversizedUtf8 = QString("P2P_HELLO:{\"wdName\":\"") + QString(6000, QChar(0x4E2D)) + "\"}";
  // The prefix must match exactly, case included, and the rest must be one whole JSON object: a
  // blank before it is tolerated, text after it is not. A lone surrogate has no UTF-8 form, so it
  // is refused both raw and escaped, while the escaped pair d83d, de00 joins into the single code
  // point U+1F600.
  const Case cases[] = {
      {"object", "P2P_HELLO:{\"id\":\"a\"}", true},
      {"empty object", "P2P_HELLO:{}", true},
      {"array", "P2P_HELLO:[1,2]", false},
      {"string", "P2P_HELLO:\"x\"", false},
      {"number", "P2P_HELLO:5", false},
      {"broken", "P2P_HELLO:{\"id\":", false},
      {"truncated string", "P2P_HELLO:{\"id\":\"ab", false},
      {"nothing", "P2P_HELLO:", false},
      {"trailing text", "P2P_HELLO:{} x", false},
      {"other prefix", "P2P_READY:{}", false},
      {"lower case prefix", "p2p_hello:{}", false},
      {"space before json", "P2P_HELLO: {}", true},
      {"nested within limit", "P2P_HELLO:{\"a\":[[[{}]]]}", true},
      {"nested too deep", deep, false},
      {"brackets inside a string do not nest", QString("P2P_HELLO:{\"a\":\"") + QString("[").repeated(40) + "\"}",
       true},
      {"large payload", bigButFine, true},
      {"oversized payload", oversized, false},
      {"oversized in UTF-8", oversizedUtf8, false},
      {"lone surrogate", QString("P2P_HELLO:{\"id\":\"") + QChar(0xD800) + "\"}", false},
      {"escaped lone surrogate", "P2P_HELLO:{\"id\":\"\\ud800\"}", false},
      {"escaped pair", "P2P_HELLO:{\"id\":\"\\ud83d\\ude00\"}", true},
      {"control character in string", QString("P2P_HELLO:{\"id\":\"a") + QChar(1) + "\"}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::p2pDecode(app::kP2pHello, c.line).has_value(), c.readable) << c.name;
  }
}

TEST(P2pDecode, RefusesInvalidUtf8Bytes) {
  // These go straight to parseJsonObject as bytes, since a QString holds UTF-16 and could not
  // carry them. In the first row C3 needs a following byte from 80 to BF, but 28 is a plain "(".
  const QByteArray cases[] = {
      QByteArray("{\"id\":\"\xC3\x28\"}"),          // broken two-byte sequence
      QByteArray("{\"id\":\"\xED\xA0\x80\"}"),      // encoded surrogate
      QByteArray("{\"id\":\"\xC0\xAF\"}"),          // overlong
      QByteArray("{\"id\":\"\xF4\x90\x80\x80\"}"),  // above U+10FFFF
      QByteArray("{\"id\":\"\xE4\xB8\"}"),          // truncated sequence
  };
  for (const auto& c : cases) EXPECT_FALSE(app::parseJsonObject(c, 1024).has_value()) << c.toHex().constData();
  // The truncated character from the last row, now with its third byte (E4 B8 AD, U+4E2D), must
  // read. This shows that the refusals above come from the bytes and not from the object around
  // them.
  EXPECT_TRUE(app::parseJsonObject(QByteArray("{\"id\":\"\xE4\xB8\xAD\"}"), 1024).has_value());
}

TEST(P2pHelloReader, TypesOfTheFields) {
  struct Case {
    const char* name;
    const char* json;
    bool readable;
  };
  // A missing or null text field is accepted, but one of the wrong type refuses the whole hello.
  // The list of caps is the exception: a wrong type there falls back to a default.
  const Case cases[] = {
      {"all fields", R"({"id":"a","pk":"b","wdName":"c","caps":["wgo"]})", true},
      {"all missing", R"({})", true},
      {"nulls read as missing", R"({"id":null,"pk":null,"wdName":null})", true},
      {"id number", R"({"id":5,"pk":"b"})", false},
      {"pk boolean", R"({"id":"a","pk":true})", false},
      {"pk list", R"({"id":"a","pk":["b"]})", false},
      {"wdName object", R"({"id":"a","wdName":{}})", false},
      {"caps not a list is no refusal", R"({"id":"a","caps":"wgo"})", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(P2pHello::fromJson(Json::parse(c.json)).has_value(), c.readable) << c.name;
  }
  // Null id reads as empty text, and the absent caps give the default set of "ago" alone.
  const auto h = P2pHello::fromJson(Json::parse(R"({"id":null,"pk":"k","wdName":"Tab 1"})"));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->id, "");
  EXPECT_EQ(h->pk, "k");
  EXPECT_EQ(h->wdName, "Tab 1");
  EXPECT_EQ(h->caps, QSet<QString>{"ago"});
}

TEST(P2pReadyReader, TypesOfTheFields) {
  struct Case {
    const char* name;
    const char* json;
    bool readable;
  };
  const Case cases[] = {
      {"nonce and auth", R"({"nonce":"n","auth":"a"})", true},
      {"with wdName and clientIp", R"({"nonce":"n","auth":"a","wdName":"w","clientIp":"192.168.137.5"})", true},
      {"nonce number", R"({"nonce":1234,"auth":"a"})", false},
      {"auth list", R"({"nonce":"n","auth":[1]})", false},
      {"clientIp number", R"({"nonce":"n","auth":"a","clientIp":3232270597})", false},
      {"wdName boolean", R"({"nonce":"n","auth":"a","wdName":false})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(P2pReady::fromJson(Json::parse(c.json)).has_value(), c.readable) << c.name;
  }
}

TEST(P2pReason, OnlyFailLinesTrimmed) {
  EXPECT_EQ(app::p2pReason("P2P_FAIL:  join \t"), QString("join"));
  // A fail line without a reason gives a present but empty text, which callers can tell from the
  // missing value that other lines give. Blanks are trimmed only after the prefix; one before it
  // means no match.
  EXPECT_EQ(app::p2pReason("P2P_FAIL:"), QString(""));
  EXPECT_EQ(app::p2pReason("P2P_FAIL:wifi off, retry"), QString("wifi off, retry"));
  EXPECT_FALSE(app::p2pReason("P2P_NO:busy"));
  EXPECT_FALSE(app::p2pReason("P2P_FAILx"));
  EXPECT_FALSE(app::p2pReason(" P2P_FAIL:x"));
}

TEST(P2pCaps, ListOrAgo) {
  auto caps = [](const char* json) { return app::p2pCapsOf(Json::parse(json)); };
  EXPECT_EQ(caps(R"({})"), QSet<QString>{"ago"});
  EXPECT_EQ(caps(R"({"caps":"wgo"})"), QSet<QString>{"ago"});
  EXPECT_EQ(caps(R"({"caps":null})"), QSet<QString>{"ago"});
  EXPECT_EQ(caps(R"({"caps":{"wgo":true}})"), QSet<QString>{"ago"});
  EXPECT_EQ(caps(R"({"caps":["wgo","ago"]})"), (QSet<QString>{"wgo", "ago"}));
  // An empty list is taken at its word and means no caps at all; the "ago" default is only for
  // caps that are absent or not a list.
  EXPECT_EQ(caps(R"({"caps":[]})"), QSet<QString>{});
  // Entries that are not text are turned into text, not dropped: 5 becomes "5" and true becomes
  // "true".
  EXPECT_EQ(caps(R"({"caps":["wgo",5,true]})"), (QSet<QString>{"wgo", "5", "true"}));
}

TEST(P2pEncode, PrefixThenCompactJsonInInsertionOrder) {
  app::P2pUp up{"0123456789abcdef0123456789abcdef", "192.168.49.1", 5000};
  // Comparing the whole line pins the key order and the lack of blanks, which a comparison of
  // parsed JSON would not notice.
  EXPECT_EQ(app::p2pEncode(app::kP2pUp, up.toJson()),
            QString(R"(P2P_UP:{"nonce":"0123456789abcdef0123456789abcdef","ip":"192.168.49.1","port":5000})"));
  const auto back = emu::P2pPeer::parseUp(app::p2pEncode(app::kP2pUp, up.toJson()).toStdString());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->port, 5000);
  EXPECT_EQ(back->ip, "192.168.49.1");
}

TEST(P2pEncode, GoFormsKeepTheirKeyOrderAndReadOnTheDevice) {
  emu::P2pPeer host;  // stands in for the host's key
  app::P2pGo go;
  go.nonce = app::p2pNewNonce();
  go.staFreq = 5180;
  go.hostId = q(host.id());
  go.hostName = "Bàn làm việc";
  go.hostPk = q(host.publicKeyBase64());

  auto android = emu::P2pPeer::parseGo(app::p2pEncode(app::kP2pGo, go.toJson()).toStdString());
  ASSERT_TRUE(android);
  // With pcGo false the line leaves out role, hostWdName and hasGroup altogether, and the device
  // reads the missing role as its own group.
  EXPECT_EQ(android->keys, (std::vector<std::string>{"nonce", "staFreq", "hostId", "hostName", "hostPk"}));
  EXPECT_FALSE(android->pcGo);
  EXPECT_EQ(android->hostName, "Bàn làm việc");
  EXPECT_EQ(android->hostPk, host.publicKey());

  go.pcGo = true;
  go.hostWdName = "DESKTOP-1";
  go.hasGroup = true;
  auto pc = emu::P2pPeer::parseGo(app::p2pEncode(app::kP2pGo, go.toJson()).toStdString());
  ASSERT_TRUE(pc);
  // Setting pcGo puts three more keys between nonce and staFreq; the keys shared with the other
  // form keep their relative order.
  EXPECT_EQ(pc->keys, (std::vector<std::string>{"nonce", "role", "hostWdName", "hasGroup", "staFreq", "hostId",
                                                 "hostName", "hostPk"}));
  EXPECT_TRUE(pc->pcGo);
  EXPECT_TRUE(pc->hasGroup);
  EXPECT_EQ(pc->staFreq, 5180);
  EXPECT_EQ(pc->nonce, go.nonce.toStdString());
}

TEST(P2pNonce, ThirtyTwoLowercaseHexDigitsNewEachTime) {
  const QString a = app::p2pNewNonce();
  EXPECT_EQ(a.size(), 32);
  for (QChar c : a) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a.toStdString();
  EXPECT_NE(a, app::p2pNewNonce());
}

TEST(P2pAuth, SignedMessageIsNonceTextThenRawHostKey) {
  const QByteArray key(32, '\x07');
  // The nonce is signed as its characters, not decoded from hex, and the key as raw bytes, not
  // base64: here 3 + 32 = 35 bytes.
  EXPECT_EQ(app::p2pAuthMessage("abc", key), QByteArray("abc") + key);
}

TEST(P2pAuth, DeviceSignatureVerifiesOnlyForItsNonceKeyAndHost) {
  emu::P2pPeer device;
  emu::P2pPeer host;
  emu::P2pPeer other;
  const QString nonce = app::p2pNewNonce();
  const QByteArray hostPk = QByteArray::fromStdString(host.publicKey());
  const QByteArray devicePk = QByteArray::fromStdString(device.publicKey());
  const QString auth = q(device.signNonce(nonce.toStdString(), host.publicKey()));
  // The unchanged inputs must verify first, otherwise the refusals below would prove nothing.
  ASSERT_TRUE(app::p2pVerifyAuth(auth, nonce, hostPk, devicePk));

  QByteArray sig = QByteArray::fromBase64(auth.toLatin1());
  // Flipping one bit keeps the length and the base64 form valid, so only the signature check
  // itself can refuse it.
  sig[10] = static_cast<char>(sig[10] ^ 1);
  struct Case {
    const char* name;
    QString auth;
    QString nonce;
    QByteArray hostPk;
    QByteArray devicePk;
  };
  // Each row replaces a single argument of the call that passed above. The row with a blank needs
  // strict decoding: Qt's default fromBase64 skips characters it does not know and would recover
  // the good signature.
  const Case cases[] = {
      {"flipped bit", QString::fromLatin1(sig.toBase64()), nonce, hostPk, devicePk},
      {"other nonce", auth, app::p2pNewNonce(), hostPk, devicePk},
      {"other host key", auth, nonce, QByteArray::fromStdString(other.publicKey()), devicePk},
      {"other device key", auth, nonce, hostPk, QByteArray::fromStdString(other.publicKey())},
      {"short device key", auth, nonce, hostPk, devicePk.left(31)},
      {"empty device key", auth, nonce, hostPk, QByteArray()},
      {"short signature", QString::fromLatin1(sig.left(63).toBase64()), nonce, hostPk, devicePk},
      {"not base64", "@@@@", nonce, hostPk, devicePk},
      {"base64 with blanks", auth.left(8) + " " + auth.mid(8), nonce, hostPk, devicePk},
      {"empty", "", nonce, hostPk, devicePk},
  };
  for (const auto& c : cases) EXPECT_FALSE(app::p2pVerifyAuth(c.auth, c.nonce, c.hostPk, c.devicePk)) << c.name;
}

TEST(P2pAuth, KeyMustHashToTheId) {
  emu::P2pPeer device;
  const QByteArray pk = QByteArray::fromStdString(device.publicKey());
  // The id is compared exactly, so its upper case form fails. An empty key must not match an empty
  // id, or two missing fields would count as a pair.
  EXPECT_TRUE(app::p2pKeyMatchesId(pk, q(device.id())));
  EXPECT_FALSE(app::p2pKeyMatchesId(pk, q(device.id()).toUpper()));
  EXPECT_FALSE(app::p2pKeyMatchesId(pk.left(31), q(device.id())));
  EXPECT_FALSE(app::p2pKeyMatchesId(QByteArray(), QString()));
}

TEST(WdRejoinPolicy, OnlyWithinOneHundredFiftySecondsBeforeNow) {
  const qint64 now = 1'700'000'000'000;
  constexpr qint64 kMax = std::numeric_limits<qint64>::max();
  constexpr qint64 kMin = std::numeric_limits<qint64>::min();
  struct Case {
    std::optional<qint64> last;
    qint64 now;
    bool rejoin;
  };
  // Both ends of the window count: an age of 0 or 150000 ms rejoins, while 150001 ms or a time
  // ahead of now does not. The rows with kMin and kMax guard the subtraction: kMin - 1 and kMin -
  // kMax do not fit in 64 bits, so a wrapped difference must not pass for a small age.
  const Case cases[] = {
      {now - 150000, now, true},   {now - 150001, now, false}, {now, now, true},
      {now + 1, now, false},       {std::nullopt, now, false}, {0, now, false},
      {-5, now, false},            {1, kMin, false},           {1, kMax, false},
      {kMax, kMax, true},          {kMax, kMin, false},        {100, 150100, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::shouldRejoinWifiDirectOnStart(c.last, c.now), c.rejoin)
        << (c.last ? *c.last : -1) << " at " << c.now;
  }
}

}  // namespace
