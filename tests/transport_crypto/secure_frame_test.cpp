/*
 * Checks the sealed frame format from both ends: what FrameSealer writes, and what FrameOpener
 * accepts or refuses. sealAs and openAs play the peer, so the two classes are not just tested
 * against each other. A frame is a 16-byte stream id, an 8-byte big-endian counter, the ciphertext
 * and a 16-byte tag; its first 24 bytes are the nonce. The opener keeps state between frames: the
 * current stream, its last counter and the ids seen lately. The order of open calls therefore
 * decides the results, and the tables start a new opener per row.
 */
#include "app/link/codec/secure_frame.h"

#include "tests/transport_crypto/device_side.h"
#include "tests/transport_crypto/test_access.h"

#include <gtest/gtest.h>
#include <sodium.h>

using namespace app;
using transport_crypto_test::openAs;
using transport_crypto_test::sealAs;

namespace {

const QByteArray kKey(32, '\x42');
const QByteArray kStreamA(16, '\xA1');
const QByteArray kStreamB(16, '\xB2');

// Turns an open call into one comparable word: the reason of the refusal, or ok. An exception of
// another type passes through and fails the test.
QString reasonOf(FrameOpener& opener, const QByteArray& frame) {
  try {
    opener.open(frame);
  } catch (const SecureFrameError& e) {
    return e.reason();
  }
  return QStringLiteral("ok");
}

}  // namespace

TEST(SecureAad, FiveBytesWithTheByteModulo256) {
  EXPECT_EQ(secureAad(0x00), QByteArray::fromHex("51454c3200"));
  EXPECT_EQ(secureAad(0x80), QByteArray::fromHex("51454c3280"));
  EXPECT_EQ(secureAad(3), QByteArray::fromHex("51454c3203"));
  // 261 is 0x105; just its low byte, 0x05, follows the four fixed bytes.
  EXPECT_EQ(secureAad(256 + 5), QByteArray::fromHex("51454c3205"));
}

TEST(SecureFrameError, ReadsAsItsReason) {
  SecureFrameError e(QStringLiteral("replay"));
  EXPECT_EQ(e.reason(), QStringLiteral("replay"));
  EXPECT_STREQ(e.what(), "SecureFrameError(replay)");
}

TEST(FrameSealer, RejectsBadKeyAndStreamIdSizes) {
  // The sizes include both neighbours of 32 as well as shorter and longer keys, so a check for a
  // minimum or a maximum alone would not pass.
  for (int n : {0, 16, 31, 33, 64}) {
    try {
      FrameSealer s{QByteArray(n, 'k')};
      // Reached when the constructor took a wrong size; FAIL then leaves the whole test, not just
      // this round of the loop.
      FAIL() << n;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "key phai 32 byte");
    }
    try {
      FrameOpener o{QByteArray(n, 'k')};
      FAIL() << n;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "key phai 32 byte");
    }
  }
  try {
    // The key is valid here, so the refusal can come from the stream id alone.
    FrameSealer s(kKey, QByteArray(15, 's'));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "streamId phai 16 byte");
  }
}

TEST(FrameSealer, LayoutMatchesTheRawAeadCall) {
  FrameSealer sealer(kKey, kStreamA);
  const QByteArray plain("CMD:PING:1");
  const QByteArray f0 = sealer.seal(plain);
  const QByteArray f1 = sealer.seal(plain);
  // The overhead is 16 + 8 + 16 = 40 bytes, so these 10 bytes of text give a frame of 50.
  EXPECT_EQ(f0.size(), plain.size() + 40);
  EXPECT_EQ(f0.left(16), kStreamA);
  EXPECT_EQ(f0.mid(16, 8), QByteArray::fromHex("0000000000000000"));
  EXPECT_EQ(f1.mid(16, 8), QByteArray::fromHex("0000000000000001"));
  // The counter is the one the next frame will carry, not the last one used.
  EXPECT_EQ(sealer.counter(), 2u);
  // Byte for byte what a peer computes with the same key, nonce and direction 0x00.
  EXPECT_EQ(f0, sealAs(kKey, kStreamA, 0, plain, 0x00));
  EXPECT_EQ(f1, sealAs(kKey, kStreamA, 1, plain, 0x00));
  QByteArray back;
  ASSERT_TRUE(openAs(kKey, f1, &back, 0x00));
  EXPECT_EQ(back, plain);
}

TEST(FrameSealer, XChaChaIsHChaChaThenChaChaPoly) {
  // The construction the frame format names: subkey from nonce bytes 0..15,
  // then the IETF ChaCha20-Poly1305 with 4 zero bytes + nonce bytes 16..23.
  FrameSealer sealer(kKey, kStreamA);
  const QByteArray plain("hello");
  const QByteArray frame = sealer.seal(plain);
  unsigned char sub[32];
  // HChaCha20 reads 16 bytes from this pointer, which is exactly the stream id, and the null
  // constant selects the default one. The subkey thus stays the same for a whole stream, and the
  // counter in n12 is what differs between its frames.
  crypto_core_hchacha20(sub, reinterpret_cast<const unsigned char*>(frame.constData()),
                        reinterpret_cast<const unsigned char*>(kKey.constData()), nullptr);
  unsigned char n12[12] = {0};
  std::memcpy(n12 + 4, frame.constData() + 16, 8);
  // The same associated data must go in here, or the tag at the end of ct would differ.
  QByteArray aad = secureAad(0);
  QByteArray ct(plain.size() + 16, Qt::Uninitialized);
  unsigned long long clen = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(ct.data()), &clen,
                                            reinterpret_cast<const unsigned char*>(plain.constData()),
                                            plain.size(), reinterpret_cast<const unsigned char*>(aad.constData()),
                                            aad.size(), nullptr, n12, sub);
  // Skipping the 24 nonce bytes leaves ciphertext and tag, so both are compared.
  EXPECT_EQ(frame.mid(24), ct);
}

TEST(FrameSealer, EmptyPlaintextGivesFortyBytesThatOpen) {
  FrameSealer sealer(kKey);
  const QByteArray frame = sealer.seal({});
  EXPECT_EQ(frame.size(), 40);
  // Starts non-empty, so the check below shows that opening really replaced the content.
  QByteArray back("x");
  ASSERT_TRUE(openAs(kKey, frame, &back, 0x00));
  EXPECT_TRUE(back.isEmpty());

  FrameOpener opener(kKey);
  EXPECT_TRUE(opener.open(sealAs(kKey, kStreamA, 0, {})).isEmpty());
}

TEST(FrameSealer, RefusesToSealPastTheLastCounter) {
  constexpr quint64 kLast = ~quint64{0};
  FrameSealer sealer(kKey, kStreamA);
  // Jumps close to the end, since sealing up to 2^64 frames is out of reach.
  FrameSealerTestAccess::setCounter(sealer, kLast - 1);
  const QByteArray beforeLast = sealer.seal("a");
  EXPECT_EQ(beforeLast.mid(16, 8), QByteArray::fromHex("fffffffffffffffe"));
  // One counter value is still free: the stream ends after the last value has been used, not
  // before.
  EXPECT_FALSE(sealer.exhausted());
  const QByteArray last = sealer.seal("b");
  EXPECT_EQ(last.mid(16, 8), QByteArray::fromHex("ffffffffffffffff"));
  QByteArray plain;
  ASSERT_TRUE(openAs(kKey, last, &plain, 0x00));
  EXPECT_EQ(plain, "b");
  // The counter would wrap to 0 and reuse a nonce: the stream ends instead.
  EXPECT_TRUE(sealer.exhausted());
  EXPECT_THROW(sealer.seal("c"), std::overflow_error);
  QByteArray out("kept");
  EXPECT_THROW(sealer.sealAppend("c", 1, out), std::overflow_error);
  // The caller's buffer must stay as it was. Writing the header before checking the counter would
  // leave a piece of a frame behind.
  EXPECT_EQ(out, "kept");
}

TEST(FrameSealer, EverySealerDrawsItsOwnStreamId) {
  FrameSealer a(kKey), b(kKey);
  // Both sealers share a key and start at counter 0, so equal stream ids would repeat a nonce.
  EXPECT_NE(a.streamId(), b.streamId());
  EXPECT_EQ(a.streamId().size(), 16);
}

TEST(FrameCounter, BigEndianAtOffsetSixteen) {
  QByteArray nonce(24, '\0');
  sealed_frame::writeCounter(nonce, 0x0102030405060708ULL);
  // Eight different bytes make a wrong byte order visible.
  EXPECT_EQ(nonce.mid(16), QByteArray::fromHex("0102030405060708"));
  EXPECT_EQ(sealed_frame::readCounter(nonce), 0x0102030405060708ULL);
  sealed_frame::writeCounter(nonce, ~0ULL);
  EXPECT_EQ(sealed_frame::readCounter(nonce), ~0ULL);
}

// One opener per row; each row is a sequence of frames and the expected results.
struct OpenStep {
  QByteArray stream;
  quint64 counter;
  const char* expect;  // "ok" or the reason
};

struct OpenCase {
  const char* name;
  std::vector<OpenStep> steps;
};

TEST(FrameOpener, SequenceTable) {
  // Within the current stream a counter must exceed the last accepted one. An unseen stream id may
  // start at any counter, and an id that was left is refused whatever its counter: after A0 and
  // B0, A50 is a replay although 50 is above 0.
  const std::vector<OpenCase> cases = {
      {"in order", {{kStreamA, 0, "ok"}, {kStreamA, 1, "ok"}, {kStreamA, 2, "ok"}}},
      {"same frame again", {{kStreamA, 0, "ok"}, {kStreamA, 1, "ok"}, {kStreamA, 0, "replay"}}},
      {"counter goes back", {{kStreamA, 1, "ok"}, {kStreamA, 0, "replay"}}},
      {"first counter may be anything", {{kStreamA, 7, "ok"}, {kStreamA, 7, "replay"}, {kStreamA, 8, "ok"}}},
      {"gaps are fine", {{kStreamA, 0, "ok"}, {kStreamA, 100, "ok"}, {kStreamA, 101, "ok"}}},
      {"earlier stream id refused", {{kStreamA, 0, "ok"}, {kStreamB, 0, "ok"}, {kStreamA, 50, "replay"}}},
      {"new stream restarts counting", {{kStreamA, 9, "ok"}, {kStreamB, 0, "ok"}, {kStreamB, 1, "ok"}}},
      {"max counter then nothing above", {{kStreamA, ~0ULL, "ok"}, {kStreamA, ~0ULL, "replay"}}},
  };
  for (const auto& c : cases) {
    FrameOpener opener(kKey);
    int i = 0;
    for (const auto& s : c.steps) {
      const QByteArray plain = "CMD:n" + QByteArray::number(i);
      // Without a direction argument sealAs uses the one the opener expects; the malformed rows
      // further down pass others.
      const QByteArray frame = sealAs(kKey, s.stream, s.counter, plain);
      EXPECT_EQ(reasonOf(opener, frame), QString::fromLatin1(s.expect)) << c.name << " step " << i;
      ++i;
    }
  }
}

TEST(FrameOpener, OpensThePlaintext) {
  FrameOpener opener(kKey);
  EXPECT_EQ(opener.open(sealAs(kKey, kStreamA, 0, "CMD:hello")), QByteArray("CMD:hello"));
}

TEST(FrameOpener, MalformedFramesTable) {
  const QByteArray good = sealAs(kKey, kStreamA, 5, "CMD:abc");
  // Flips one bit in a copy, so good itself stays genuine for the checks after each refusal.
  auto flip = [&](int at) {
    QByteArray f = good;
    f[at] = static_cast<char>(f[at] ^ 0x01);
    return f;
  };
  struct Row {
    const char* name;
    QByteArray frame;
    const char* reason;
  };
  // The offsets follow the layout: byte 0 is in the stream id, 20 in the counter, 25 in the
  // ciphertext, and the last byte is in the tag. Below 40 bytes a frame is short; from 40 on the
  // tag decides, so good with its 47 bytes cut to 46 gives auth.
  const std::vector<Row> rows = {
      {"empty", {}, "short"},
      {"one byte", "x", "short"},
      {"39 bytes", QByteArray(39, '\0'), "short"},
      {"40 zero bytes", QByteArray(40, '\0'), "auth"},
      {"truncated by one", good.left(good.size() - 1), "auth"},
      {"extra byte", good + "x", "auth"},
      {"stream id altered", flip(0), "auth"},
      {"counter altered", flip(20), "auth"},
      {"ciphertext altered", flip(25), "auth"},
      {"tag altered", flip(good.size() - 1), "auth"},
      {"host direction byte", sealAs(kKey, kStreamA, 5, "CMD:abc", 0x00), "auth"},
      {"media channel byte", sealAs(kKey, kStreamA, 5, "CMD:abc", 0x01), "auth"},
      {"other key", sealAs(QByteArray(32, '\x43'), kStreamA, 5, "CMD:abc"), "auth"},
  };
  for (const auto& r : rows) {
    FrameOpener opener(kKey);
    EXPECT_EQ(reasonOf(opener, r.frame), QString::fromLatin1(r.reason)) << r.name;
    // A refused frame changes nothing: the genuine one still opens, once.
    EXPECT_EQ(reasonOf(opener, good), QStringLiteral("ok")) << r.name;
    EXPECT_EQ(reasonOf(opener, good), QStringLiteral("replay")) << r.name;
  }
}

TEST(FrameOpener, RefusedFramesLeaveTheSequenceAlone) {
  FrameOpener opener(kKey);
  ASSERT_EQ(reasonOf(opener, sealAs(kKey, kStreamA, 3, "a")), "ok");
  // A forged frame under a new stream id must not enter the seen set.
  QByteArray forged = sealAs(kKey, kStreamB, 0, "b");
  // One byte of text makes a 41-byte frame with the tag at 25 to 40, so byte 30 lies in the tag.
  forged[30] = static_cast<char>(forged[30] ^ 0x80);
  EXPECT_EQ(reasonOf(opener, forged), "auth");
  EXPECT_EQ(reasonOf(opener, sealAs(kKey, kStreamA, 4, "c")), "ok");
  EXPECT_EQ(reasonOf(opener, sealAs(kKey, kStreamB, 0, "d")), "ok");
  // A replay under the old id does not move the current stream back.
  EXPECT_EQ(reasonOf(opener, sealAs(kKey, kStreamA, 9, "e")), "replay");
  EXPECT_EQ(reasonOf(opener, sealAs(kKey, kStreamB, 1, "f")), "ok");
}

TEST(FrameOpener, RemembersTheLatestStreamIdsAndForgetsTheOldest) {
  auto streamId = [](int n) {
    QByteArray id(16, '\x5a');
    // The number fills the first two bytes, which keeps ids distinct up to 65535.
    id[0] = static_cast<char>(n >> 8);
    id[1] = static_cast<char>(n & 0xFF);
    return id;
  };
  FrameOpener opener(kKey);
  // One stream more than the opener remembers: after the loop id 0 has dropped out, and ids 1 to
  // streams - 1 remain, the last being current.
  const int streams = int(kRememberedStreamIds) + 1;
  for (int n = 0; n < streams; ++n) ASSERT_EQ(reasonOf(opener, sealAs(kKey, streamId(n), 0, "a")), "ok") << n;
  // Every id still remembered is refused, whatever its counter; refusals change nothing.
  for (int n = 1; n < streams - 1; ++n) ASSERT_EQ(reasonOf(opener, sealAs(kKey, streamId(n), 1, "b")), "replay") << n;
  EXPECT_EQ(reasonOf(opener, sealAs(kKey, streamId(streams - 1), 1, "c")), "ok") << "the current stream goes on";
  // The oldest fell out when the newest came: the memory stays bounded on a long link.
  EXPECT_EQ(reasonOf(opener, sealAs(kKey, streamId(0), 1, "d")), "ok");
  // Taking it back pushed out the next oldest; the one after is still remembered.
  EXPECT_EQ(reasonOf(opener, sealAs(kKey, streamId(2), 2, "e")), "replay");
}

TEST(FrameOpener, HostSealedFrameDoesNotOpenInHostOpener) {
  FrameSealer sealer(kKey);
  // Both use the same key, so the direction byte in the associated data is what makes a host frame
  // sent back to the host fail.
  FrameOpener opener(kKey);
  EXPECT_EQ(reasonOf(opener, sealer.seal("CMD:x")), "auth");
}
