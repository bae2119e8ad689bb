// Fixed inputs and the bytes they must give: the values printed in
// docs/protocol.md for companion implementers. Any change here breaks peers.
#include "app/link/auth/cpace.h"
#include "app/link/codec/crypto_util.h"
#include "app/link/auth/handshake2.h"
#include "app/link/codec/secure_frame.h"

#include <gtest/gtest.h>

using namespace app;

namespace {
// fromHex skips characters that are not hex digits, so a stray letter shortens the expected bytes
// and the comparison fails.
QByteArray hex(const char* h) { return QByteArray::fromHex(h); }
}  // namespace

TEST(ReferenceValues, SealedFrame) {
  // Giving the stream id makes the frame reproducible; a sealer built from a key alone draws its
  // own.
  FrameSealer sealer(QByteArray(32, '\x42'), QByteArray(16, '\xa1'));
  const QByteArray frame = sealer.seal("CMD:PING");
  // 48 bytes: the 16-byte stream id, the 8-byte counter at 0, then 8 bytes of ciphertext for
  // CMD:PING and the 16-byte tag.
  EXPECT_EQ(frame, hex("a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a10000000000000000"
                       "bfc04e582e139f2d58a19858f1d02aa7e0d7ae3de9175bb8"));
  // 48 bytes divide by 3, so the text is 64 characters without padding; the + in it pins the
  // standard alphabet, not the URL-safe one.
  EXPECT_EQ(base64Encode(frame), QStringLiteral("oaGhoaGhoaGhoaGhoaGhoQAAAAAAAAAAv8BOWC4Tny1YoZhY8dAqp+DXrj3pF1u4"));
}

TEST(ReferenceValues, TranscriptAndKeySchedule) {
  // Fields of the same size get different fill bytes, so putting two of them in the wrong order
  // changes the hash.
  const Auth2HelloFields h{QString(64, 'a'), "PC", QByteArray(32, '\x01'), QByteArray(32, '\x02'),
                           QByteArray(16, '\x03')};
  const Auth2ProofFields p{QString(64, 'b'), "Tab", QByteArray(32, '\x04'), QByteArray(32, '\x05'),
                           QByteArray(16, '\x06'), true, false};
  EXPECT_EQ(auth2Transcript(h, p), hex("f13f72ad648c0c14dfc7938eb75d2e0e5a84f04ee77228abc830b5ed0252affa"));

  const auto k = Auth2Keys::derive(QByteArray(32, '\x11'), QByteArray(32, '\x22'));
  EXPECT_EQ(k.controlHostToTablet(), hex("52d7d496512c9fac70e6d067ddc7faacf88336d31e2b033358bce67771f2960e"));
  EXPECT_EQ(k.controlTabletToHost(), hex("c5a40eeacd4368f1da2fd7531b8515e648dd5ee92b3d261990d987aff1b7f6ff"));
  EXPECT_EQ(k.screen(), hex("24afbf27f54b4414c1d52b3fa0ffb7b67b33d7b0a5bcd3073f8778047f42622d"));
  EXPECT_EQ(k.cursor(), hex("af2cd0f8a29a606fce625a1c47b6e5177844f7e4fa9889b16176358ef4ef9b38"));
  EXPECT_EQ(k.camera(), hex("0d4ae973e586b0ceac114bf794f1eb1003897127ca53c3574cefd30c422a6478"));
  EXPECT_EQ(k.audio(), hex("f331bc693e708695097a28689c77966c33257067c79a82bad678b6fbe4a555f1"));
  EXPECT_EQ(k.mic(), hex("e20b037507588427d39ecb1c899a71ad1e913fe02e1599ac582d92f1520db8da"));
  // The label enters the result: H and T give different values from one key set.
  EXPECT_EQ(k.finished("H"), hex("d4c6a6fdd612d4d563836f8601b1bd0d342e568d77d9441a75be1355279509f3"));
  EXPECT_EQ(k.finished("T"), hex("aa14063436b93e120b52a36ca4fb3c4feab852f3c44e736b3a3fc2d78408aa8e"));
}

TEST(ReferenceValues, Cpace) {
  QByteArray sid;
  for (int i = 0; i < 32; ++i) sid.append(static_cast<char>(i));
  const QByteArray g = cpaceCalculateGenerator("123456", kAuth2PairCi, sid);
  EXPECT_EQ(g, hex("0e138a59ff3a418f517977e26f56f887ba5a9ee837515cf4da210582f38c6c0c"));
  const QByteArray ya = cpaceScalarMult(QByteArray(32, '\x01'), g);
  const QByteArray yb = cpaceScalarMult(QByteArray(32, '\x02'), g);
  EXPECT_EQ(ya, hex("d222d1a67aad5edcfe3d134ac6e0c79548d7d29fbd61a6367158331cd3a26836"));
  EXPECT_EQ(yb, hex("054b74bbfef0614d7f3d5e4ef51c14c27be82f7412479be1b655df24bcbed525"));
  const QByteArray k = cpaceScalarMult(QByteArray(32, '\x01'), yb);
  // Both sides reach one point from their own scalar and the other's public value, which is what
  // lets them share k.
  EXPECT_EQ(k, cpaceScalarMult(QByteArray(32, '\x02'), ya));
  EXPECT_EQ(k, hex("193ea0a24d090200ddde47e6666724d5d628c0420490358ac6c3cf9ed72e3a3b"));
  // The hash covers the length-prefixed label, sid and k, then the two public values with ya
  // first. Both sides must keep this order or they end up with different keys.
  EXPECT_EQ(sha512(cpaceLvCat({"CPace255_ISK", sid, k}) + cpaceTranscriptIr(ya, yb)),
            hex("53c671c7b91fcf0f01696fa1a1ec754704e3c8d44778f2239e550aa0655217494b10a0313874eb2c"
                "ff8ba142f1f1a32bf2210e707ea91fde193b5015b7adf7e6"));
}
