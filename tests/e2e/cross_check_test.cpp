// The host's cryptography against the emulator's independent version of the same computations.
#include <gtest/gtest.h>

#include "app/link/auth/cpace.h"
#include "app/link/auth/handshake2.h"
#include "app/link/codec/secure_frame.h"
#include "tests/emulator/emu_auth2.h"
#include "tests/emulator/emu_frames.h"

using namespace emu;

namespace {

// The size is passed explicitly, here and in eb, because the values are binary: a conversion from
// a C string would stop at the first zero byte.
QByteArray qb(const Bytes& b) { return QByteArray(b.data(), static_cast<qsizetype>(b.size())); }
Bytes eb(const QByteArray& b) { return Bytes(b.constData(), static_cast<size_t>(b.size())); }

// Builds a 32-byte little-endian number: every byte is set to fill, then the listed positions are
// overwritten. For example {0, 0xed} and {31, 0x7f} over a fill of 0xff give ed ff … ff 7f, which
// is 2^255 - 19, the field prime p.
Bytes le32(std::initializer_list<std::pair<int, unsigned char>> bytes, unsigned char fill = 0) {
  Bytes out(32, static_cast<char>(fill));
  for (auto [i, v] : bytes) out[i] = static_cast<char>(v);
  return out;
}

}  // namespace

// Elligator 2 maps a field element to a curve point. Inputs at p and p + 1 are not reduced, so
// both sides must treat them alike.
TEST(CrossCheck, Elligator2MatchesOnEdgeAndRandomInputs) {
  // 0, 1, p - 1, p, p + 1, 2^255 - 1: values around the field prime included.
  std::vector<Bytes> inputs = {
      Bytes(32, '\0'),           le32({{0, 1}}),
      le32({{0, 0xec}, {31, 0x7f}}, 0xff), le32({{0, 0xed}, {31, 0x7f}}, 0xff),
      le32({{0, 0xee}, {31, 0x7f}}, 0xff), le32({{31, 0x7f}}, 0xff),
  };
  for (int i = 0; i < 300; ++i) {
    Bytes r = randomBytes(32);
    // Clearing the top bit of the last, most significant byte keeps the number below 2^255, the
    // range the fixed inputs also stay in.
    r[31] = static_cast<char>(static_cast<unsigned char>(r[31]) & 0x7F);
    inputs.push_back(r);
  }
  // The input is printed on a mismatch, since a random one could not be reproduced otherwise.
  for (const Bytes& u : inputs) EXPECT_EQ(eb(app::cpaceElligator2(qb(u))), elligator2(u)) << hexLower(u);
}

// Runs CPace with the host code on one side and the emulator on the other: the same code and
// session id must give the same generator and, after the shares are exchanged, the same session
// key.
TEST(CrossCheck, GeneratorAndIskMatch) {
  for (int i = 0; i < 50; ++i) {
    const Bytes sid = randomBytes(32);
    // Gives six digits for any first byte: a byte of 2 gives 100000 + 6002 = 106002, and 255 gives
    // 865255, still below one million.
    const std::string code = std::to_string(100000 + static_cast<unsigned char>(sid[0]) * 3001 % 900000);
    EXPECT_EQ(eb(app::cpaceCalculateGenerator(QByteArray::fromStdString(code), app::kAuth2PairCi, qb(sid))),
              cpaceGenerator(code, kPairCi, sid));
    const app::CpaceParty host = app::auth2PairStart(QString::fromStdString(code), qb(sid));
    const CpaceResponder dev = CpaceResponder::start(code, sid);
    // Each side computes from its own secret and the other's share. The host receives the device's
    // share as its peer's and then both shares in the order host, device.
    EXPECT_EQ(eb(host.isk(qb(dev.share), host.share(), qb(dev.share))), *dev.isk(eb(host.share())));
  }
}

// The names cover an empty, a short, a 200-byte and a multi-byte text. The host converts them from
// QString while the emulator hashes its bytes directly, so the last one checks that both end up
// with the same UTF-8.
TEST(CrossCheck, TranscriptAndKeyScheduleMatch) {
  for (const std::string& name : {std::string(), std::string("Tab"), std::string(200, 'n'),
                                 std::string("Máy tính bảng của Lan — phòng học")}) {
    SCOPED_TRACE(name);
    HelloFields h{std::string(64, 'a'), "Bàn làm việc", randomBytes(32), randomBytes(32), randomBytes(16)};
    ProofFields p{"dev-1", name, randomBytes(32), randomBytes(32), randomBytes(16), true, false};
    app::Auth2HelloFields hh{QString::fromStdString(h.hostId), QString::fromStdString(h.hostName), qb(h.pk), qb(h.e),
                             qb(h.n)};
    app::Auth2ProofFields hp{QString::fromStdString(p.id), QString::fromStdString(p.name), qb(p.pk), qb(p.e),
                             qb(p.n), p.known, p.pair};
    const Bytes t = transcriptHash(h, p);
    // Fatal on a mismatch, because the signed message and the keys below are all computed from
    // this hash and would fail as a consequence.
    ASSERT_EQ(eb(app::auth2Transcript(hh, hp)), t);
    EXPECT_EQ(eb(app::auth2SignedMessage("T", qb(t))), signedMessage('T', t));

    const Bytes shared = randomBytes(32), isk = randomBytes(64);
    // Runs the schedule both ways: a remembered device has just the shared secret, while a freshly
    // paired one also mixes in the key from the code exchange.
    for (const bool paired : {false, true}) {
      const KeySchedule dk = paired ? KeySchedule(shared, t, isk) : KeySchedule(shared, t);
      const app::Auth2Keys hk = app::Auth2Keys::derive(qb(shared), qb(t), paired ? std::optional(qb(isk)) : std::nullopt);
      EXPECT_EQ(eb(hk.controlHostToTablet()), dk.key(Purpose::controlHostToTablet));
      EXPECT_EQ(eb(hk.controlTabletToHost()), dk.key(Purpose::controlTabletToHost));
      EXPECT_EQ(eb(hk.screen()), dk.key(Purpose::screen));
      EXPECT_EQ(eb(hk.cursor()), dk.key(Purpose::cursor));
      EXPECT_EQ(eb(hk.camera()), dk.key(Purpose::camera));
      EXPECT_EQ(eb(hk.audio()), dk.key(Purpose::audio));
      EXPECT_EQ(eb(hk.mic()), dk.key(Purpose::mic));
      EXPECT_EQ(eb(hk.finished("H")), dk.finished('H'));
      EXPECT_EQ(eb(hk.finished("T")), dk.finished('T'));
    }
  }
}

// Frames sealed by one implementation are opened by the other in both directions, with one sealer
// and one opener kept across several frames, so their running state is compared too.
TEST(CrossCheck, SealedFramesOpenAcrossImplementations) {
  const Bytes d2h = randomBytes(32), h2d = randomBytes(32);
  Sealer devSealer(d2h, kDirDeviceToHost);
  app::FrameOpener hostOpener(qb(d2h));
  for (const char* text : {"", "CMD:A", "CMD:Bàn phím"}) EXPECT_EQ(hostOpener.open(qb(devSealer.seal(text))), QByteArray(text));

  app::FrameSealer hostSealer(qb(h2d));
  Opener devOpener(h2d, kDirHostToDevice);
  Bytes plain;
  for (int i = 0; i < 3; ++i) {
    const QByteArray frame = hostSealer.seal("CMD:X");
    // Each frame is opened twice. The second attempt must be reported as a replay, and the next
    // round shows that a replay does not keep the following frame from opening.
    ASSERT_EQ(devOpener.open(eb(frame), plain), Opener::Result::ok);
    EXPECT_EQ(plain, "CMD:X");
    EXPECT_EQ(devOpener.open(eb(frame), plain), Opener::Result::replay);
  }
  // Direction bytes are not interchangeable.
  Sealer wrongWay(h2d, kDirHostToDevice);  // the host opens only frames sealed for 0x80
  // This opener has the same key as the sealer and no earlier frames, so the direction is the one
  // thing left that can make it throw.
  app::FrameOpener hostOpener2(qb(h2d));
  EXPECT_THROW(hostOpener2.open(qb(wrongWay.seal("CMD:X"))), app::SecureFrameError);
}
