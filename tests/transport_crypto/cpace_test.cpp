#include "app/link/auth/cpace.h"

#include "app/link/codec/crypto_util.h"

#include <gtest/gtest.h>

using namespace app;

namespace {

const QByteArray kSid = QByteArray::fromHex("7e4b4791d6a8ef019b936c79fb7f2c57d1f8a8c3b5e9f0a2c4d6e8f0a1b2c3d4");

}  // namespace

TEST(Cpace, LengthValueEncoding) {
  EXPECT_EQ(cpacePrependLen({}).toHex(), QByteArray("00"));
  EXPECT_EQ(cpacePrependLen("abc").toHex(), QByteArray("03616263"));
  EXPECT_EQ(cpacePrependLen(QByteArray(127, 'a')).left(1).toHex(), QByteArray("7f"));
  EXPECT_EQ(cpacePrependLen(QByteArray(128, 'a')).left(2).toHex(), QByteArray("8001"));
  EXPECT_EQ(cpaceLvCat({"a", "", "bc"}).toHex(), QByteArray("0161000262 63").replace(" ", ""));
  EXPECT_EQ(cpaceTranscriptIr("Y", "Z").toHex(), QByteArray("015900015a00"));
}

TEST(Cpace, GeneratorStringLayout) {
  const QByteArray gs = cpaceGeneratorString(kCpaceDsi, "123456", kAuth2PairCi, kSid);
  // 9 + 7 + 112 + (1 + 9) + 33.
  EXPECT_EQ(gs.size(), 9 + 7 + 112 + 10 + 33);
  QByteArray expected = QByteArray("\x08") + "CPace255" + "\x06" + "123456" + char(111) + QByteArray(111, '\0') +
                        "\x09" + "QEL2-PAIR" + char(32) + kSid;
  EXPECT_EQ(gs, expected);
  // zpad never goes below zero for a long code.
  const QByteArray longPrs(200, '7');
  EXPECT_EQ(cpaceGeneratorString(kCpaceDsi, longPrs, kAuth2PairCi, kSid),
            cpaceLvCat({kCpaceDsi, longPrs, {}, kAuth2PairCi, kSid}));
}

TEST(Cpace, GeneratorFromTheHashedString) {
  const QByteArray g = cpaceCalculateGenerator("123456", kAuth2PairCi, kSid);
  const QByteArray h = sha512(cpaceGeneratorString(kCpaceDsi, "123456", kAuth2PairCi, kSid));
  EXPECT_EQ(g, cpaceElligator2(cpaceDecodeU(h)));
  EXPECT_EQ(g.size(), 32);
  EXPECT_EQ(cpaceCalculateGenerator("123456", kAuth2PairCi, kSid), g);
  EXPECT_NE(cpaceCalculateGenerator("123457", kAuth2PairCi, kSid), g);
  EXPECT_NE(cpaceCalculateGenerator("123456", "QEL2-OTHER", kSid), g);
  EXPECT_NE(cpaceCalculateGenerator("123456", kAuth2PairCi, sha256(kSid)), g);
}

TEST(Cpace, DecodeUClearsOnlyTheTopBit) {
  const QByteArray h = QByteArray(32, '\xff') + QByteArray(32, '\x11');
  QByteArray expected(32, '\xff');
  expected[31] = 0x7f;
  EXPECT_EQ(cpaceDecodeU(h), expected);
}

TEST(Cpace, BothSidesGetTheSameIskOnlyWithTheSameCode) {
  const CpaceParty host = auth2PairStart("482910", kSid);
  const CpaceParty device = auth2PairStart("482910", kSid);
  EXPECT_NE(host.share(), device.share());  // fresh scalars
  const QByteArray iskHost = host.isk(device.share(), host.share(), device.share());
  const QByteArray iskDevice = device.isk(host.share(), host.share(), device.share());
  EXPECT_EQ(iskHost.size(), 64);
  EXPECT_EQ(iskHost, iskDevice);

  // The layout: SHA-512(lvCat("CPace255_ISK", sid, K) || lv(Ya) 00 || lv(Yb) 00).
  const QByteArray k = host.secretPoint(device.share());
  EXPECT_EQ(iskHost, sha512(cpaceLvCat({"CPace255_ISK", kSid, k}) + cpaceTranscriptIr(host.share(), device.share())));

  // The order of the shares matters: both sides must put the initiator first.
  EXPECT_NE(device.isk(host.share(), device.share(), host.share()), iskHost);

  const CpaceParty wrong = auth2PairStart("482911", kSid);
  EXPECT_NE(wrong.isk(device.share(), wrong.share(), device.share()),
            device.isk(wrong.share(), wrong.share(), device.share()));

  const CpaceParty otherSid = auth2PairStart("482910", sha256(kSid));
  EXPECT_NE(otherSid.isk(device.share(), otherSid.share(), device.share()),
            device.isk(otherSid.share(), otherSid.share(), device.share()));
}

TEST(Cpace, EveryStartGivesANewShare) {
  const CpaceParty a = auth2PairStart("000000", kSid);
  const CpaceParty b = auth2PairStart("000000", kSid);
  EXPECT_NE(a.share(), b.share());
  EXPECT_EQ(a.sid(), kSid);
  EXPECT_EQ(a.share().size(), 32);
}

TEST(Cpace, UnusableSharesAbort) {
  const CpaceParty host = auth2PairStart("123456", kSid);
  const std::vector<std::pair<const char*, QByteArray>> rows = {
      {"empty", {}},
      {"31 bytes", QByteArray(31, '\x09')},
      {"33 bytes", QByteArray(33, '\x09')},
      {"zero", QByteArray(32, '\0')},
      {"one", QByteArray::fromHex("0100000000000000000000000000000000000000000000000000000000000000")},
      {"order 8",
       QByteArray::fromHex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")},
      {"order 8 (other)",
       QByteArray::fromHex("5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157")},
      {"p - 1", QByteArray::fromHex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
      {"p", QByteArray::fromHex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
      {"p + 1", QByteArray::fromHex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
  };
  for (const auto& [name, share] : rows) {
    EXPECT_THROW(host.isk(share, host.share(), share), CpaceAbort) << name;
    try {
      host.secretPoint(share);
      ADD_FAILURE() << name;
    } catch (const CpaceAbort& e) {
      EXPECT_STREQ(e.what(), "CpaceAbort");
    }
  }
}
