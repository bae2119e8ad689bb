// The device emulator's own cryptography, checked against libsodium and against itself.
#include <gtest/gtest.h>
#include <sodium.h>

#include "tests/emulator/emu_auth2.h"
#include "tests/emulator/emu_crypto.h"
#include "tests/emulator/emu_frames.h"

#include <set>

using namespace emu;

namespace {

Bytes clamp(Bytes s) {
  s[0] = static_cast<char>(static_cast<unsigned char>(s[0]) & 248);
  s[31] = static_cast<char>((static_cast<unsigned char>(s[31]) & 127) | 64);
  return s;
}

// c >> 3 of a 32-byte little-endian number.
Bytes shiftRight3(const Bytes& c) {
  Bytes out(32, '\0');
  for (int i = 0; i < 32; ++i) {
    unsigned v = static_cast<unsigned char>(c[i]) >> 3;
    if (i < 31) v |= (static_cast<unsigned char>(c[i + 1]) << 5) & 0xFF;
    out[i] = static_cast<char>(v);
  }
  return out;
}

}  // namespace

// libsodium's hash-to-curve runs the same Elligator 2 map, then moves to Edwards form and clears the
// cofactor. Multiplying both results by matching scalars must land on the same Montgomery u.
TEST(EmulatorCrypto, Elligator2AgreesWithLibsodiumMap) {
  ensureSodium();
  for (int round = 0; round < 64; ++round) {
    const Bytes r = randomBytes(32);
    const Bytes g = elligator2(r);

    unsigned char edwards[32];
    ASSERT_EQ(crypto_core_ed25519_from_uniform(edwards, reinterpret_cast<const unsigned char*>(r.data())), 0);

    const Bytes n = randomBytes(32);
    const auto viaX25519 = x25519(n, g);
    ASSERT_TRUE(viaX25519);

    const Bytes k = shiftRight3(clamp(n));  // clamp(n) = 8k, and the Edwards point is 8 times ours
    unsigned char prod[32], mont[32];
    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(prod, reinterpret_cast<const unsigned char*>(k.data()), edwards), 0);
    ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(mont, prod), 0);
    EXPECT_EQ(*viaX25519, Bytes(reinterpret_cast<char*>(mont), 32)) << "round " << round;
  }
}

TEST(EmulatorCrypto, Elligator2IgnoresTopBitAndReducesModP) {
  Bytes r = randomBytes(32);
  Bytes high = r;
  high[31] = static_cast<char>(static_cast<unsigned char>(high[31]) | 0x80);
  r[31] = static_cast<char>(static_cast<unsigned char>(r[31]) & 0x7F);
  EXPECT_EQ(elligator2(r), elligator2(high));
  // p + 1 and 1 are the same field element.
  Bytes one(32, '\0'), pPlusOne(32, '\xff');
  one[0] = 1;
  pPlusOne[0] = static_cast<char>(0xee);
  pPlusOne[31] = 0x7f;
  EXPECT_EQ(elligator2(one), elligator2(pPlusOne));
}

TEST(EmulatorCrypto, LengthValueEncoding) {
  EXPECT_EQ(lv(""), Bytes(1, '\0'));
  EXPECT_EQ(lv(Bytes(127, 'a')).substr(0, 1), Bytes(1, '\x7f'));
  EXPECT_EQ(lv(Bytes(128, 'a')).substr(0, 2), Bytes("\x80\x01"));
  EXPECT_EQ(lv(Bytes(300, 'a')).substr(0, 2), Bytes("\xac\x02"));
  EXPECT_EQ(lvCat(Bytes("ab"), Bytes("")), Bytes("\x02" "ab") + Bytes(1, '\0'));
}

TEST(EmulatorCrypto, CpaceGeneratorStringLayout) {
  const Bytes sid = randomBytes(32);
  const Bytes s = cpaceGeneratorString("123456", kPairCi, sid);
  EXPECT_EQ(s.size(), 9u + 7u + 112u + (1u + 9u) + 33u);
  EXPECT_EQ(static_cast<unsigned char>(s[16]), 111);
  EXPECT_EQ(s.substr(17, 111), Bytes(111, '\0'));
  EXPECT_EQ(cpaceGenerator("123456", kPairCi, sid), cpaceGenerator("123456", kPairCi, sid));
  EXPECT_NE(cpaceGenerator("123456", kPairCi, sid), cpaceGenerator("123457", kPairCi, sid));
}

TEST(EmulatorCrypto, CpaceBothSidesAgreeOnlyWithTheSameCode) {
  const Bytes sid = randomBytes(32);
  auto initiatorIsk = [&](const std::string& code, const CpaceResponder& dev) {
    const Bytes scalar = randomBytes(32);
    const Bytes ya = *x25519(scalar, cpaceGenerator(code, kPairCi, sid));
    const Bytes k = *x25519(scalar, dev.share);
    return std::make_pair(ya, cpaceIsk(sid, k, ya, dev.share));
  };
  const CpaceResponder dev = CpaceResponder::start("482913", sid);
  auto [ya, hostIsk] = initiatorIsk("482913", dev);
  EXPECT_EQ(hostIsk.size(), 64u);
  EXPECT_EQ(dev.isk(ya), hostIsk);
  auto [yaWrong, wrongIsk] = initiatorIsk("482914", dev);
  EXPECT_NE(dev.isk(yaWrong), wrongIsk);
  EXPECT_NE(CpaceResponder::start("482913", sid).share, dev.share);
  // Low-order and short shares are unusable.
  EXPECT_FALSE(dev.isk(Bytes(32, '\0')));
  EXPECT_FALSE(dev.isk(Bytes(31, '\x09')));
}

TEST(EmulatorCrypto, KeyScheduleGivesNineDistinctStableKeys) {
  const KeySchedule ks(randomBytes(32), randomBytes(32));
  std::set<Bytes> keys;
  for (Purpose p : {Purpose::controlHostToTablet, Purpose::controlTabletToHost, Purpose::screen, Purpose::cursor,
                    Purpose::camera, Purpose::audio, Purpose::mic, Purpose::finishedHost, Purpose::finishedTablet}) {
    EXPECT_EQ(ks.key(p), ks.key(p));
    keys.insert(ks.key(p));
  }
  EXPECT_EQ(keys.size(), 9u);
  EXPECT_NE(ks.finished('H'), ks.finished('T'));
}

TEST(EmulatorCrypto, KeyScheduleFollowsHkdf) {
  const Bytes shared = randomBytes(32), t = randomBytes(32), isk = randomBytes(64);
  const Bytes prk = hmacSha256(t, shared + isk);
  const KeySchedule ks(shared, t, isk);
  EXPECT_EQ(ks.key(Purpose::screen), hmacSha256(prk, "QEL2 " + labelOf(Purpose::screen) + "\x01"));
  EXPECT_EQ(ks.finished('T'), hmacSha256(ks.key(Purpose::finishedTablet), t));
  EXPECT_NE(KeySchedule(shared, t).key(Purpose::screen), ks.key(Purpose::screen));
}

TEST(EmulatorCrypto, TranscriptBindsEveryField) {
  HelloFields h{std::string(64, 'a'), "pc", randomBytes(32), randomBytes(32), randomBytes(16)};
  ProofFields p{"dev", "Tab", randomBytes(32), randomBytes(32), randomBytes(16), true, false};
  const Bytes t = transcriptHash(h, p);
  EXPECT_EQ(t.size(), 32u);
  ProofFields q = p;
  q.known = false;
  EXPECT_NE(transcriptHash(h, q), t);
  q = p;
  q.name = "";
  EXPECT_NE(transcriptHash(h, q), t);
  EXPECT_EQ(signedMessage('T', t), "QEL-AUTH2|T|" + t);
}

TEST(EmulatorFrames, SealOpenAndReplayRules) {
  const Bytes key = randomBytes(32);
  Sealer s(key, kDirDeviceToHost);
  Opener o(key, kDirDeviceToHost);
  Bytes plain;
  const Bytes f0 = s.seal(""), f1 = s.seal("CMD:x");
  EXPECT_EQ(f0.size(), 40u);
  EXPECT_EQ(o.open(f0, plain), Opener::Result::ok);
  EXPECT_EQ(plain, "");
  EXPECT_EQ(o.open(f1, plain), Opener::Result::ok);
  EXPECT_EQ(plain, "CMD:x");
  EXPECT_EQ(o.open(f0, plain), Opener::Result::replay);
  EXPECT_EQ(o.open(f1, plain), Opener::Result::replay);
  EXPECT_EQ(o.open(f1.substr(0, 39), plain), Opener::Result::shortFrame);
  Bytes bad = s.seal("CMD:y");
  bad[30] = static_cast<char>(bad[30] ^ 1);
  EXPECT_EQ(o.open(bad, plain), Opener::Result::auth);
  // A new stream may start at any counter; the old stream is closed for good.
  const Bytes oldId = s.streamId();
  s.newStream();
  EXPECT_EQ(o.open(sealFrame(key, kDirDeviceToHost, s.streamId(), 7, "a"), plain), Opener::Result::ok);
  EXPECT_EQ(o.open(sealFrame(key, kDirDeviceToHost, s.streamId(), 7, "a"), plain), Opener::Result::replay);
  EXPECT_EQ(o.open(sealFrame(key, kDirDeviceToHost, oldId, 99, "a"), plain), Opener::Result::replay);
  // The direction byte is bound.
  Opener other(key, kDirHostToDevice);
  EXPECT_EQ(other.open(sealFrame(key, kDirDeviceToHost, randomBytes(16), 0, "a"), plain), Opener::Result::auth);
}

TEST(EmulatorFrames, NonceLayoutIsStreamIdThenBigEndianCounter) {
  const Bytes key = randomBytes(32), sid = randomBytes(16);
  const Bytes f = sealFrame(key, 0, sid, 0x0102030405060708ull, "hi");
  EXPECT_EQ(f.substr(0, 16), sid);
  EXPECT_EQ(f.substr(16, 8), Bytes("\x01\x02\x03\x04\x05\x06\x07\x08"));
  EXPECT_EQ(f.size(), 42u);
}
