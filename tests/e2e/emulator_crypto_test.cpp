// The device emulator's own cryptography, checked against libsodium and against itself.
#include <gtest/gtest.h>
#include <sodium.h>

#include "tests/emulator/emu_auth2.h"
#include "tests/emulator/emu_crypto.h"
#include "tests/emulator/emu_frames.h"

#include <set>

using namespace emu;

namespace {

// X25519 clamping, done by hand: the low three bits are cleared, bit 255 is cleared and bit 254 is
// set. The result is thus a multiple of 8 in the range 2^254 to 2^255, which is what makes the
// exact division by 8 below possible. The argument is a copy, so the caller's bytes stay as they
// were; it must hold at least 32 bytes.
Bytes clamp(Bytes s) {
  s[0] = static_cast<char>(static_cast<unsigned char>(s[0]) & 248);
  s[31] = static_cast<char>((static_cast<unsigned char>(s[31]) & 127) | 64);
  return s;
}

// c >> 3 of a 32-byte little-endian number.
Bytes shiftRight3(const Bytes& c) {
  // Each output byte takes the upper five bits of its own input byte and, on top, the lower three
  // bits of the next one. For example, input starting 08 01 (264) gives 0x01 | 0x20 = 0x21 first,
  // which is 264 / 8 = 33. Byte 31 has no neighbour, so its top three bits become zero.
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
    // n goes in unclamped because X25519 clamps its scalar itself; the Edwards side below has to
    // repeat that step by hand to use the same number.
    const auto viaX25519 = x25519(n, g);
    ASSERT_TRUE(viaX25519);

    const Bytes k = shiftRight3(clamp(n));  // clamp(n) = 8k, and the Edwards point is 8 times ours
    unsigned char prod[32], mont[32];
    // k times the cofactor-cleared point is k * 8P = clamp(n) * P, the same multiple the X25519
    // side computed. The noclamp variant is needed because ordinary clamping would change k. With
    // bit 254 set in clamp(n), k lies between 2^251 and 2^252, so it is neither zero nor a
    // multiple of the group order.
    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(prod, reinterpret_cast<const unsigned char*>(k.data()), edwards), 0);
    // Converting to Montgomery form keeps only u, so a difference in sign between the two maps
    // cannot show up in the comparison.
    ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(mont, prod), 0);
    EXPECT_EQ(*viaX25519, Bytes(reinterpret_cast<char*>(mont), 32)) << "round " << round;
  }
}

TEST(EmulatorCrypto, Elligator2IgnoresTopBitAndReducesModP) {
  Bytes r = randomBytes(32);
  Bytes high = r;
  // The two inputs differ only in bit 255: it is forced on in one and off in the other, whatever
  // the random byte held.
  high[31] = static_cast<char>(static_cast<unsigned char>(high[31]) | 0x80);
  r[31] = static_cast<char>(static_cast<unsigned char>(r[31]) & 0x7F);
  EXPECT_EQ(elligator2(r), elligator2(high));
  // p + 1 and 1 are the same field element.
  Bytes one(32, '\0'), pPlusOne(32, '\xff');
  one[0] = 1;
  // p is 2^255 - 19, little-endian ed ff ... ff 7f, so p + 1 starts with ee. The bytes in between
  // keep the 0xff they were filled with.
  pPlusOne[0] = static_cast<char>(0xee);
  pPlusOne[31] = 0x7f;
  EXPECT_EQ(elligator2(one), elligator2(pPlusOne));
}

TEST(EmulatorCrypto, LengthValueEncoding) {
  // Built by count because a literal holding only a zero byte would convert to an empty string.
  EXPECT_EQ(lv(""), Bytes(1, '\0'));
  EXPECT_EQ(lv(Bytes(127, 'a')).substr(0, 1), Bytes(1, '\x7f'));
  // Lengths are written seven bits at a time, lowest first, with the high bit marking that more
  // follows. 127 still fits one byte, 128 becomes 80 01, and 300 = 2 * 128 + 44 becomes ac 02,
  // since 44 | 0x80 = 0xac.
  EXPECT_EQ(lv(Bytes(128, 'a')).substr(0, 2), Bytes("\x80\x01"));
  EXPECT_EQ(lv(Bytes(300, 'a')).substr(0, 2), Bytes("\xac\x02"));
  // The literal is split so that the hex escape ends after 02; written in one piece, the a and b
  // would be read as further hex digits.
  EXPECT_EQ(lvCat(Bytes("ab"), Bytes("")), Bytes("\x02" "ab") + Bytes(1, '\0'));
}

TEST(EmulatorCrypto, CpaceGeneratorStringLayout) {
  const Bytes sid = randomBytes(32);
  const Bytes s = cpaceGeneratorString("123456", kPairCi, sid);
  // The second part is a length byte plus the six digits of the code, and the third is a length
  // byte plus 111 zeros. Together the first three parts make 9 + 7 + 112 = 128 bytes, one SHA-512
  // block, so the padding's length byte sits at index 9 + 7 = 16. The last two parts are the
  // length-prefixed channel identifier and session id.
  EXPECT_EQ(s.size(), 9u + 7u + 112u + (1u + 9u) + 33u);
  EXPECT_EQ(static_cast<unsigned char>(s[16]), 111);
  EXPECT_EQ(s.substr(17, 111), Bytes(111, '\0'));
  EXPECT_EQ(cpaceGenerator("123456", kPairCi, sid), cpaceGenerator("123456", kPairCi, sid));
  EXPECT_NE(cpaceGenerator("123456", kPairCi, sid), cpaceGenerator("123457", kPairCi, sid));
}

TEST(EmulatorCrypto, CpaceBothSidesAgreeOnlyWithTheSameCode) {
  const Bytes sid = randomBytes(32);
  // Plays the host: it multiplies a fresh scalar into the generator for its own code, then
  // multiplies the same scalar into the device's share. It returns its share along with the
  // derived key, because the device needs that share to reach the same result.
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
  // With different codes the generators differ. For host scalar a and device scalar d, the host
  // gets a * d * G while the device gets d * a * G', so neither side's key matches the other's.
  EXPECT_NE(dev.isk(yaWrong), wrongIsk);
  // The same code and session id still give a new share, because each start draws its own scalar.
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
    // The set drops duplicates, so a size of nine below means that no two purposes share a key.
    keys.insert(ks.key(p));
  }
  EXPECT_EQ(keys.size(), 9u);
  EXPECT_NE(ks.finished('H'), ks.finished('T'));
}

TEST(EmulatorCrypto, KeyScheduleFollowsHkdf) {
  const Bytes shared = randomBytes(32), t = randomBytes(32), isk = randomBytes(64);
  // HKDF extract: the transcript hash is the salt, and the shared secret followed by the CPace key
  // is the input material.
  const Bytes prk = hmacSha256(t, shared + isk);
  const KeySchedule ks(shared, t, isk);
  // HKDF expand for a single 32-byte block: the info string followed by the block counter 1, keyed
  // with the extracted value.
  EXPECT_EQ(ks.key(Purpose::screen), hmacSha256(prk, "QEL2 " + labelOf(Purpose::screen) + "\x01"));
  EXPECT_EQ(ks.finished('T'), hmacSha256(ks.key(Purpose::finishedTablet), t));
  // Leaving out the CPace key changes the result, which ties the keys of a pairing to the code
  // that was typed.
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
  // q starts again from p, so each comparison differs from the original in one field only.
  q = p;
  q.name = "";
  EXPECT_NE(transcriptHash(h, q), t);
  // The role letter is part of the signed text, so a device's signature over a transcript cannot
  // pass as the host's over the same one.
  EXPECT_EQ(signedMessage('T', t), "QEL-AUTH2|T|" + t);
}

TEST(EmulatorFrames, SealOpenAndReplayRules) {
  const Bytes key = randomBytes(32);
  Sealer s(key, kDirDeviceToHost);
  Opener o(key, kDirDeviceToHost);
  Bytes plain;
  const Bytes f0 = s.seal(""), f1 = s.seal("CMD:x");
  // An empty message still costs 24 bytes of nonce and 16 bytes of tag.
  EXPECT_EQ(f0.size(), 40u);
  EXPECT_EQ(o.open(f0, plain), Opener::Result::ok);
  EXPECT_EQ(plain, "");
  EXPECT_EQ(o.open(f1, plain), Opener::Result::ok);
  EXPECT_EQ(plain, "CMD:x");
  EXPECT_EQ(o.open(f0, plain), Opener::Result::replay);
  EXPECT_EQ(o.open(f1, plain), Opener::Result::replay);
  // 39 bytes is one less than the smallest possible frame, so the length is refused before the
  // counter is looked at.
  EXPECT_EQ(o.open(f1.substr(0, 39), plain), Opener::Result::shortFrame);
  Bytes bad = s.seal("CMD:y");
  // Index 30 lies past the 24-byte nonce, so stream id and counter stay valid and new. The flipped
  // bit therefore shows up as an authentication failure and not as a replay.
  bad[30] = static_cast<char>(bad[30] ^ 1);
  EXPECT_EQ(o.open(bad, plain), Opener::Result::auth);
  // A new stream may start at any counter; the old stream is closed for good.
  const Bytes oldId = s.streamId();
  s.newStream();
  EXPECT_EQ(o.open(sealFrame(key, kDirDeviceToHost, s.streamId(), 7, "a"), plain), Opener::Result::ok);
  EXPECT_EQ(o.open(sealFrame(key, kDirDeviceToHost, s.streamId(), 7, "a"), plain), Opener::Result::replay);
  // 99 is higher than any counter the old stream used, so the refusal comes from the stream having
  // been left behind and not from its counter.
  EXPECT_EQ(o.open(sealFrame(key, kDirDeviceToHost, oldId, 99, "a"), plain), Opener::Result::replay);
  // The direction byte is bound.
  Opener other(key, kDirHostToDevice);
  EXPECT_EQ(other.open(sealFrame(key, kDirDeviceToHost, randomBytes(16), 0, "a"), plain), Opener::Result::auth);
}

TEST(EmulatorFrames, NonceLayoutIsStreamIdThenBigEndianCounter) {
  const Bytes key = randomBytes(32), sid = randomBytes(16);
  // Eight different bytes make the byte order visible, and none of them is zero, so the plain
  // literal below keeps all eight.
  const Bytes f = sealFrame(key, 0, sid, 0x0102030405060708ull, "hi");
  EXPECT_EQ(f.substr(0, 16), sid);
  EXPECT_EQ(f.substr(16, 8), Bytes("\x01\x02\x03\x04\x05\x06\x07\x08"));
  EXPECT_EQ(f.size(), 42u);
}

// The reference values published for companion-app authors, computed with the emulator alone:
// the emulator follows the document, not the host's constants.
TEST(EmulatorCrypto, ReproducesThePublishedReferenceValues) {
  const KeySchedule ks(Bytes(32, '\x11'), Bytes(32, '\x22'));
  // The two finished keys are not listed; they are covered through finished() below.
  const std::pair<Purpose, const char*> keys[] = {
      {Purpose::controlHostToTablet, "52d7d496512c9fac70e6d067ddc7faacf88336d31e2b033358bce67771f2960e"},
      {Purpose::controlTabletToHost, "c5a40eeacd4368f1da2fd7531b8515e648dd5ee92b3d261990d987aff1b7f6ff"},
      {Purpose::screen, "24afbf27f54b4414c1d52b3fa0ffb7b67b33d7b0a5bcd3073f8778047f42622d"},
      {Purpose::cursor, "af2cd0f8a29a606fce625a1c47b6e5177844f7e4fa9889b16176358ef4ef9b38"},
      {Purpose::camera, "0d4ae973e586b0ceac114bf794f1eb1003897127ca53c3574cefd30c422a6478"},
      {Purpose::audio, "f331bc693e708695097a28689c77966c33257067c79a82bad678b6fbe4a555f1"},
      {Purpose::mic, "e20b037507588427d39ecb1c899a71ad1e913fe02e1599ac582d92f1520db8da"},
  };
  for (const auto& [purpose, hex] : keys) EXPECT_EQ(hexLower(ks.key(purpose)), hex) << labelOf(purpose);
  EXPECT_EQ(hexLower(ks.finished('H')), "d4c6a6fdd612d4d563836f8601b1bd0d342e568d77d9441a75be1355279509f3");
  EXPECT_EQ(hexLower(ks.finished('T')), "aa14063436b93e120b52a36ca4fb3c4feab852f3c44e736b3a3fc2d78408aa8e");

  const HelloFields h{std::string(64, 'a'), "PC", Bytes(32, '\x01'), Bytes(32, '\x02'), Bytes(16, '\x03')};
  const ProofFields p{std::string(64, 'b'), "Tab", Bytes(32, '\x04'), Bytes(32, '\x05'), Bytes(16, '\x06'), true, false};
  EXPECT_EQ(hexLower(transcriptHash(h, p)), "f13f72ad648c0c14dfc7938eb75d2e0e5a84f04ee77228abc830b5ed0252affa");

  // 24 bytes of nonce, 8 of text and 16 of tag make 48 bytes, which is exactly 64 base64
  // characters without padding.
  EXPECT_EQ(base64(sealFrame(Bytes(32, '\x42'), kDirHostToDevice, Bytes(16, '\xa1'), 0, "CMD:PING")),
            "oaGhoaGhoaGhoaGhoaGhoQAAAAAAAAAAv8BOWC4Tny1YoZhY8dAqp+DXrj3pF1u4");

  Bytes sid;
  // The session id is 00 01 ... 1f, appended byte by byte because it contains a zero.
  for (int i = 0; i < 32; ++i) sid += static_cast<char>(i);
  const Bytes g = cpaceGenerator("123456", kPairCi, sid);
  EXPECT_EQ(hexLower(g), "0e138a59ff3a418f517977e26f56f887ba5a9ee837515cf4da210582f38c6c0c");
  const Bytes ya = *x25519(Bytes(32, '\x01'), g), yb = *x25519(Bytes(32, '\x02'), g);
  EXPECT_EQ(hexLower(ya), "d222d1a67aad5edcfe3d134ac6e0c79548d7d29fbd61a6367158331cd3a26836");
  EXPECT_EQ(hexLower(yb), "054b74bbfef0614d7f3d5e4ef51c14c27be82f7412479be1b655df24bcbed525");
  // Computed from the responder's side, scalar 02... times ya; the initiator's scalar times yb
  // would give the same value.
  const Bytes k = *x25519(Bytes(32, '\x02'), ya);
  EXPECT_EQ(hexLower(k), "193ea0a24d090200ddde47e6666724d5d628c0420490358ac6c3cf9ed72e3a3b");
  // The shares go in with the initiator's first; both sides have to keep that order to get the
  // same key.
  EXPECT_EQ(hexLower(cpaceIsk(sid, k, ya, yb)),
            "53c671c7b91fcf0f01696fa1a1ec754704e3c8d44778f2239e550aa0655217494b10a0313874eb2c"
            "ff8ba142f1f1a32bf2210e707ea91fde193b5015b7adf7e6");
}
