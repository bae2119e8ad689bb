/*
 * Drives ControlCodec from the device's side: bytes go in through feed, and the commands it
 * signals, the lines it sends and the failures it reports are collected and compared. Clear lines
 * start with CMD:, sealed ones with ENC: followed by the base64 of a frame that sealAs builds with
 * a counter chosen by the test. Order matters: sealed lines that arrive before enableSecure are
 * queued and opened by that call, while clear commands that arrive after it are ignored. A failure
 * is reported once and stops what would follow. The last two tests feed tabled and random
 * malformed input and require that no exception gets out.
 */
#include "app/link/codec/control_codec.h"

#include "tests/transport_crypto/device_side.h"
#include "tests/transport_crypto/test_access.h"

#include <gtest/gtest.h>

#include <random>

using namespace app;
using transport_crypto_test::openAs;
using transport_crypto_test::sealAs;

namespace {

const QByteArray kOpenKey(32, '\x31');  // device -> host
const QByteArray kSealKey(32, '\x32');  // host -> device
// In a frame the 16-byte stream identifier comes first and the 8-byte counter follows it.
const QByteArray kStream(16, '\x5a');

// sealed records whether the command came from an opened ENC: line. The defaulted comparison lets
// whole vectors of deliveries be checked at once.
struct Received {
  QString text;
  bool sealed;
  bool operator==(const Received&) const = default;
};

class CodecTest : public ::testing::Test {
 protected:
  CodecTest() { makeCodec(); }

  // Starts again with a fresh codec in clear mode, but keeps the collected lists. A test that
  // compares runs must clear got itself.
  void makeCodec() {
    codec = std::make_unique<ControlCodec>([this](const QString& r) { failures.append(r); },
                                           [this](const QByteArray& b) { sent.append(b); });
    // With no context object the lambda runs directly inside the signal, so got is already filled
    // when feed or enableSecure returns.
    QObject::connect(codec.get(), &ControlCodec::commands,
                     [this](const QString& t, bool sealed) { got.push_back({t, sealed}); });
  }

  // One "ENC:" line as the device writes it.
  QByteArray enc(quint64 counter, const QByteArray& plain, const QByteArray& stream = kStream) {
    // The counter is explicit so that tests can repeat or skip values. The line feed is included;
    // tests that put something else at the end of the line chop it off first.
    return "ENC:" + sealAs(kOpenKey, stream, counter, plain).toBase64() + "\n";
  }

  std::vector<QString> texts() const {
    std::vector<QString> out;
    for (const auto& r : got) out.push_back(r.text);
    return out;
  }

  std::unique_ptr<ControlCodec> codec;
  QList<QString> failures;
  QList<QByteArray> sent;
  std::vector<Received> got;
};

}  // namespace

TEST_F(CodecTest, SendsClearLinesBeforeSecureMode) {
  // An empty command still produces a line, and text goes out as UTF-8, so the accented letter
  // takes two bytes.
  codec->sendCommand("PING:1");
  codec->sendCommand("");
  codec->sendCommand(QStringLiteral("N\u00e9"));
  ASSERT_EQ(sent.size(), 3);
  EXPECT_EQ(sent[0], QByteArray("CMD:PING:1\n"));
  EXPECT_EQ(sent[1], QByteArray("CMD:\n"));
  EXPECT_EQ(sent[2], QByteArray("CMD:N\xc3\xa9\n"));
}

TEST_F(CodecTest, SendsSealedLinesAfterSecureMode) {
  codec->enableSecure(kOpenKey, kSealKey);
  codec->sendCommand("A");
  codec->sendCommand("B");
  ASSERT_EQ(sent.size(), 2);
  QByteArray streamId;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(sent[i].startsWith("ENC:"));
    ASSERT_TRUE(sent[i].endsWith("\n"));
    // mid(4) removes the ENC: prefix and chopped(1) the line feed, leaving only the base64.
    const QByteArray frame = QByteArray::fromBase64(sent[i].mid(4).chopped(1));
    QByteArray plain;
    // 0x00 is the direction value for frames from the host. The table below shows a device-key
    // frame sealed with it failing authentication.
    ASSERT_TRUE(openAs(kSealKey, frame, &plain, 0x00));
    EXPECT_EQ(plain, i == 0 ? QByteArray("CMD:A") : QByteArray("CMD:B"));
    // The counter is sent big-endian and starts at 0. The stream identifier must stay the same
    // from one frame to the next.
    EXPECT_EQ(frame.mid(16, 8), QByteArray::fromHex(i == 0 ? "0000000000000000" : "0000000000000001"));
    if (i == 0) streamId = frame.left(16);
    EXPECT_EQ(frame.left(16), streamId);
  }
}

TEST_F(CodecTest, StopsSendingAndFailsOnceTheSealerHasUsedItsLastCounter) {
  codec->enableSecure(kOpenKey, kSealKey);
  // Jumps to the highest counter, which could not be reached by sending. That value may still be
  // used once; the next send has none left.
  FrameSealerTestAccess::setCounter(*ControlCodecTestAccess::sealer(*codec), ~quint64{0});
  codec->sendCommand("last");
  ASSERT_EQ(sent.size(), 1);
  const QByteArray frame = QByteArray::fromBase64(sent[0].mid(4).chopped(1));
  EXPECT_EQ(frame.mid(16, 8), QByteArray::fromHex("ffffffffffffffff"));
  EXPECT_TRUE(failures.isEmpty());

  // Both sends are refused, but the failure is reported only for the first.
  codec->sendCommand("wrapped");
  codec->sendCommand("again");
  EXPECT_EQ(sent.size(), 1);
  EXPECT_EQ(failures, QList<QString>{"exhausted"});
}

TEST_F(CodecTest, SplitsLinesAcrossChunks) {
  codec->feed("CMD:he");
  codec->feed("llo");
  EXPECT_TRUE(got.empty());
  // The first line feed completes "hello" from three chunks. Carriage returns, spaces and tabs
  // around a line are dropped, the blank line gives nothing, and the final CMD: waits for its line
  // feed.
  codec->feed("\nCMD:a\r\nCMD:b\n\n  CMD:c \t\nCMD:");
  EXPECT_EQ(texts(), (std::vector<QString>{"hello", "a", "b", "c"}));
  // A bare CMD: is a command with empty text, not a line to ignore.
  codec->feed("\n");
  EXPECT_EQ(texts().back(), QString());
  for (const auto& r : got) EXPECT_FALSE(r.sealed);
}

TEST_F(CodecTest, ChunkBoundariesNeverChangeTheLines) {
  QByteArray stream = "CMD:a\r\n" + enc(0, "CMD:one") + "  CMD:b\n\n" + enc(1, "CMD:" + QByteArray(5000, 'x')) +
                      "ENC:" + sealAs(kOpenKey, kStream, 2, "CMD:two").toBase64() + "\r\n";
  codec->enableSecure(kOpenKey, kSealKey);
  codec->feed(stream);
  const auto whole = got;
  // Three, not five: the two clear lines are skipped in secure mode, leaving "one", the 5000 x
  // characters and "two".
  ASSERT_EQ(whole.size(), 3u);
  ASSERT_TRUE(failures.isEmpty());
  // The long sealed line takes more than 6600 base64 characters, so even the largest step, 4099,
  // has to split it.
  for (int step : {1, 2, 3, 7, 64, 4099}) {
    got.clear();
    // A new codec is needed for each step, because the previous one has already accepted counters
    // 0 to 2 and would report a replay.
    makeCodec();
    codec->enableSecure(kOpenKey, kSealKey);
    for (qsizetype at = 0; at < stream.size(); at += step) codec->feed(stream.mid(at, step));
    EXPECT_EQ(got, whole) << step;
    EXPECT_TRUE(failures.isEmpty()) << step;
  }
}

TEST_F(CodecTest, OtherWhiteSpaceAroundALineIsTrimmedToo) {
  // No-break space, ideographic space and a line separator, around clear and sealed lines.
  codec->feed("\xc2\xa0" "CMD:a\xe3\x80\x80\n\xe2\x80\xa8" + enc(0, "CMD:early").chopped(1) + "\xc2\xa0\n");
  codec->enableSecure(kOpenKey, kSealKey);
  // In the last line an x follows the no-break space, so the space is inside the line and is not
  // trimmed. The base64 is then invalid, hence the one "format" failure.
  codec->feed(enc(1, "CMD:b").chopped(1) + "\xe3\x80\x80\n" + "ENC:" +
              sealAs(kOpenKey, kStream, 2, "CMD:c").toBase64() + "\xc2\xa0x\n");
  EXPECT_EQ(got, (std::vector<Received>{{"a", false}, {"early", true}, {"b", true}}));
  EXPECT_EQ(failures, QList<QString>{"format"});
}

TEST_F(CodecTest, IgnoresOtherLines) {
  // A prefix must match exactly, case included, at the start of the trimmed line. Anything else is
  // skipped without counting as a failure.
  codec->feed("HELLO:x\ncmd:lower\nENCX\nPING\n\n\r\nCMDx:1\nxCMD:2\nCMD:ok\n");
  EXPECT_EQ(texts(), (std::vector<QString>{"ok"}));
  EXPECT_TRUE(failures.isEmpty());
}

TEST_F(CodecTest, ClearLinesKeepOnlyTheFirstPrefix) {
  codec->feed("CMD:CMD:x:y\n");
  EXPECT_EQ(texts(), (std::vector<QString>{"CMD:x:y"}));
}

TEST_F(CodecTest, MalformedUtf8InAClearLineBecomesReplacementCharacters) {
  // Clear text is decoded leniently. Sealed plaintext is not: the table below expects "format" for
  // invalid UTF-8 there.
  codec->feed(QByteArray("CMD:a\xff\xc0z\n"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].text.startsWith("a"));
  EXPECT_TRUE(got[0].text.contains(QChar(0xfffd)));
  EXPECT_TRUE(failures.isEmpty());
}

TEST_F(CodecTest, SealedLinesAreOpenedInSecureModeAndClearOnesIgnored) {
  codec->enableSecure(kOpenKey, kSealKey);
  codec->feed(enc(0, "CMD:one") + "CMD:clear\n" + enc(1, "CMD:two"));
  EXPECT_EQ(got, (std::vector<Received>{{"one", true}, {"two", true}}));
  EXPECT_TRUE(failures.isEmpty());
}

TEST_F(CodecTest, SealedLinesBeforeSecureModeWaitInOrder) {
  // The clear line is delivered at once although sealed lines follow it. Those come out during
  // enableSecure itself, in the order they arrived.
  codec->feed("CMD:AUTH2_PROOF:{}\n" + enc(0, "CMD:first") + enc(1, "CMD:second"));
  EXPECT_EQ(got, (std::vector<Received>{{"AUTH2_PROOF:{}", false}}));
  codec->enableSecure(kOpenKey, kSealKey);
  EXPECT_EQ(got, (std::vector<Received>{{"AUTH2_PROOF:{}", false}, {"first", true}, {"second", true}}));
}

TEST_F(CodecTest, EarlyQueueKeeps256Lines) {
  QByteArray all;
  // 300 sealed lines against room for 256: the first 256 are kept and the later ones dropped
  // without a failure.
  for (int i = 0; i < 300; ++i) all += enc(i, "CMD:" + QByteArray::number(i));
  codec->feed(all);
  EXPECT_TRUE(got.empty());
  codec->enableSecure(kOpenKey, kSealKey);
  ASSERT_EQ(got.size(), 256u);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(got[i].text, QString::number(i));
  EXPECT_TRUE(failures.isEmpty());
  // The lost 44 do not come back; the next genuine frame opens.
  codec->feed(enc(300, "CMD:next"));
  EXPECT_EQ(got.back().text, QStringLiteral("next"));
}

TEST_F(CodecTest, ReplayFailsOnceAndStopsEverything) {
  codec->enableSecure(kOpenKey, kSealKey);
  // The second frame with counter 1 is the replay. The valid frame with counter 2 behind it in the
  // same chunk is no longer delivered.
  codec->feed(enc(0, "CMD:a") + enc(1, "CMD:b") + enc(1, "CMD:b") + enc(2, "CMD:c"));
  EXPECT_EQ(texts(), (std::vector<QString>{"a", "b"}));
  EXPECT_EQ(failures, QList<QString>{"replay"});
  // Neither a valid frame nor bad base64 adds a delivery or a second report after the first
  // failure.
  codec->feed(enc(3, "CMD:d") + "ENC:@@@\n");
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(failures.size(), 1);
  EXPECT_TRUE(codec->hasFailed());
}

TEST_F(CodecTest, PlaintextWithoutPrefixIsDropped) {
  codec->enableSecure(kOpenKey, kSealKey);
  // The first two frames open correctly, but their plaintext lacks CMD:, so they are dropped
  // without a failure and the next counter is still accepted.
  codec->feed(enc(0, "PING") + enc(1, "") + enc(2, "CMD:x"));
  EXPECT_EQ(texts(), (std::vector<QString>{"x"}));
  EXPECT_TRUE(failures.isEmpty());
}

TEST_F(CodecTest, FailingQueuedLineSkipsTheRest) {
  // Queued frames are not opened yet, so the repeated counter 0 goes unnoticed until enableSecure
  // works through the queue.
  codec->feed(enc(0, "CMD:a") + enc(0, "CMD:again") + enc(1, "CMD:b"));
  codec->enableSecure(kOpenKey, kSealKey);
  EXPECT_EQ(texts(), (std::vector<QString>{"a"}));
  EXPECT_EQ(failures, QList<QString>{"replay"});
}

TEST_F(CodecTest, BadKeysLeaveTheCodecClear) {
  // One key is a byte short, the other a byte long. Either must throw before the mode changes, so
  // that the codec goes on sending clear lines.
  EXPECT_THROW(codec->enableSecure(QByteArray(31, 'k'), kSealKey), std::invalid_argument);
  EXPECT_THROW(codec->enableSecure(kOpenKey, QByteArray(33, 'k')), std::invalid_argument);
  EXPECT_FALSE(codec->isSecure());
  codec->sendCommand("x");
  EXPECT_EQ(sent.back(), QByteArray("CMD:x\n"));
}

TEST_F(CodecTest, DisposeStopsInput) {
  // CMD:b is still waiting for its line feed when the codec is disposed, so the line feed fed
  // afterwards must not complete it.
  codec->feed("CMD:a\nCMD:b");
  codec->dispose();
  codec->feed("\nCMD:c\n");
  EXPECT_EQ(texts(), (std::vector<QString>{"a"}));
  EXPECT_TRUE(codec->isDisposed());
}

TEST_F(CodecTest, ListenerMayDisposeOrFeedInsideDelivery) {
  QObject::connect(codec.get(), &ControlCodec::commands, [this](const QString& t, bool) {
    // Bytes fed from inside a delivery join the stream behind what is there.
    if (t == "feed") codec->feed("ter\nCMD:stop\nCMD:never\n");
    // The fixture's listener was connected first, so "stop" is recorded before this one disposes
    // the codec. CMD:never is already buffered and must not come out.
    if (t == "stop") codec->dispose();
  });
  codec->feed("CMD:feed\nCMD:af");
  EXPECT_EQ(texts(), (std::vector<QString>{"feed", "after", "stop"}));
}

TEST_F(CodecTest, OwnerMayDeleteTheCodecInTheFailureFunction) {
  ControlCodec* owned = nullptr;
  // Builds a codec that is deleted during its own failure call, so feed and enableSecure must not
  // touch the object once that call returns. A null owned shows that the function ran.
  auto make = [&] {
    owned = new ControlCodec(
        [&](const QString& r) {
          failures.append(r);
          delete owned;
          owned = nullptr;
        },
        [](const QByteArray&) {});
  };
  make();
  owned->feed(QByteArray(ControlCodec::kMaxLineBytes + 10, 'x'));
  EXPECT_EQ(owned, nullptr);
  EXPECT_EQ(failures, QList<QString>{"overflow"});

  // Also when a sealed line in the middle of a chunk fails.
  make();
  owned->enableSecure(kOpenKey, kSealKey);
  owned->feed("ENC:!!!!\n" + enc(0, "CMD:late"));
  EXPECT_EQ(owned, nullptr);
  EXPECT_EQ(failures, (QList<QString>{"overflow", "format"}));

  // And while the early queue is being opened.
  make();
  owned->feed(enc(0, "CMD:a") + enc(0, "CMD:a") + enc(1, "CMD:b"));
  owned->enableSecure(kOpenKey, kSealKey);
  EXPECT_EQ(owned, nullptr);
  EXPECT_EQ(failures.back(), QStringLiteral("replay"));
}

TEST_F(CodecTest, LineLengthLimit) {
  // The limit counts the prefix but not the line feed, so four bytes of CMD: plus kMaxLineBytes -
  // 4 letters fit exactly. Feeding it in two parts checks that the length is added up across
  // chunks.
  const QByteArray atLimit = "CMD:" + QByteArray(ControlCodec::kMaxLineBytes - 4, 'a');
  codec->feed(atLimit.left(1000));
  codec->feed(atLimit.mid(1000) + "\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text.size(), ControlCodec::kMaxLineBytes - 4);
  EXPECT_TRUE(failures.isEmpty());

  // One byte more fails as soon as it is known, line feed or not.
  makeCodec();
  codec->feed(atLimit + "a");
  EXPECT_EQ(failures, QList<QString>{"overflow"});
  codec->feed("\nCMD:x\n");
  EXPECT_EQ(got.size(), 1u);
}

TEST_F(CodecTest, EarlyQueueByteLimit) {
  // Large sealed lines before secure mode: the total is bounded.
  const QByteArray big = enc(0, "CMD:" + QByteArray(200 * 1024, 'z'));
  for (int i = 0; i < 5 && failures.isEmpty(); ++i) codec->feed(big);
  EXPECT_EQ(failures, QList<QString>{"overflow"});
}

// Every malformed input ends in the expected failure, or in nothing, never in
// a crash or an escaping exception.
TEST(ControlCodecFuzz, MalformedInputTable) {
  const auto good = sealAs(kOpenKey, kStream, 0, "CMD:x");
  auto line = [](const QByteArray& b64) { return "ENC:" + b64 + "\n"; };
  // This and the next plaintext hold an encoded surrogate and an overlong slash. Both frames are
  // sealed correctly, so they pass authentication and fail only at the strict UTF-8 check.
  QByteArray badUtf8 = sealAs(kOpenKey, kStream, 0, "CMD:\xed\xa0\x80");
  QByteArray overlong = sealAs(kOpenKey, kStream, 0, "CMD:\xc0\xaf");
  struct Row {
    const char* name;
    bool secure;
    QByteArray input;
    const char* failure;  // nullptr = none
    int commands;
  };
  // The rows fix the order of the checks: line length, base64, frame length (at least 40 bytes),
  // authentication, then UTF-8. The padding row uses 41 bytes because they leave two after
  // thirteen groups of three, so the base64 ends in one "=" to strip. The row with a NUL gives its
  // length, 8, since the text would otherwise end at the NUL.
  const std::vector<Row> rows = {
      {"good", true, line(good.toBase64()), nullptr, 1},
      {"empty frame", true, "ENC:\n", "short", 0},
      {"39-byte frame", true, line(good.left(39).toBase64()), "short", 0},
      {"truncated frame", true, line(good.chopped(1).toBase64()), "auth", 0},
      {"frame with extra byte", true, line((good + "x").toBase64()), "auth", 0},
      {"wrong key", true, line(sealAs(kSealKey, kStream, 0, "CMD:x").toBase64()), "auth", 0},
      {"host direction", true, line(sealAs(kOpenKey, kStream, 0, "CMD:x", 0x00).toBase64()), "auth", 0},
      {"bad base64 character", true, "ENC:" + good.toBase64().replace(4, 1, "*") + "\n", "format", 0},
      {"missing padding", true, line(good.left(41).toBase64().replace("=", "")), "format", 0},
      {"base64 with space", true, "ENC:" + good.toBase64().insert(8, ' ') + "\n", "format", 0},
      {"url-safe character -", true, "ENC:-" + good.toBase64().mid(1) + "\n", "format", 0},
      {"url-safe character _", true, "ENC:_" + good.toBase64().mid(1) + "\n", "format", 0},
      {"non-ascii in base64", true, "ENC:\xc3\xa9" + good.toBase64() + "\n", "format", 0},
      {"invalid utf-8 in line", true, "ENC:\xff\xfe\n", "format", 0},
      {"surrogate in plaintext", true, line(badUtf8.toBase64()), "format", 0},
      {"overlong in plaintext", true, line(overlong.toBase64()), "format", 0},
      {"the limit without feed", false, QByteArray(ControlCodec::kMaxLineBytes, 'C'), nullptr, 0},
      {"huge line without feed", false, QByteArray(ControlCodec::kMaxLineBytes + 1, 'C'), "overflow", 0},
      {"clear line of the limit", false, "CMD:" + QByteArray(ControlCodec::kMaxLineBytes - 4, 'a') + "\n", nullptr, 1},
      {"clear line one over", false, "CMD:" + QByteArray(ControlCodec::kMaxLineBytes - 3, 'a') + "\n", "overflow", 0},
      {"sealed line of the limit", true, "ENC:" + QByteArray(ControlCodec::kMaxLineBytes - 4, 'A') + "\n", "auth", 0},
      {"sealed line one over", true, "ENC:" + QByteArray(ControlCodec::kMaxLineBytes - 3, 'A') + "\n", "overflow", 0},
      {"huge sealed line", true, "ENC:" + QByteArray(ControlCodec::kMaxLineBytes, 'A') + "\n", "overflow", 0},
      {"unknown commands", false, "FOO\nBAR:1\n\x01\x02\n\0\n", nullptr, 0},
      {"nul inside a clear line", false, QByteArray("CMD:a\0b\n", 8), nullptr, 1},
      {"only line feeds", true, QByteArray(100000, '\n'), nullptr, 0},
      {"clear line in secure mode", true, "CMD:x\n", nullptr, 0},
  };
  for (const auto& r : rows) {
    QList<QString> failures;
    int commands = 0;
    // A new codec for each row, so that frames can all use counter 0 and no failure carries over.
    ControlCodec codec([&](const QString& f) { failures.append(f); }, [](const QByteArray&) {});
    QObject::connect(&codec, &ControlCodec::commands, [&](const QString&, bool) { ++commands; });
    if (r.secure) codec.enableSecure(kOpenKey, kSealKey);
    EXPECT_NO_THROW(codec.feed(r.input)) << r.name;
    if (r.failure) {
      // Comparing the whole list also checks that the failure was reported only once.
      EXPECT_EQ(failures, QList<QString>{QString::fromLatin1(r.failure)}) << r.name;
    } else {
      EXPECT_TRUE(failures.isEmpty()) << r.name;
    }
    EXPECT_EQ(commands, r.commands) << r.name;
  }
}

TEST(ControlCodecFuzz, RandomBytesNeverEscape) {
  // The fixed seed gives the same bytes on every run, so a failing round can be repeated.
  std::mt19937 rng(1234);
  const QByteArray alphabet = "CMDENC:+/=AZaz09\n\r \xff\xc3";
  for (int round = 0; round < 200; ++round) {
    int failures = 0;
    ControlCodec codec([&](const QString&) { ++failures; }, [](const QByteArray&) {});
    // Odd rounds are secure from the start. Even rounds take their input in clear mode and switch
    // at the end, which runs the queue of early lines on random data.
    if (round % 2) codec.enableSecure(kOpenKey, kSealKey);
    for (int chunk = 0; chunk < 20; ++chunk) {
      QByteArray b(static_cast<int>(rng() % 300), '\0');
      // About two bytes in three come from the alphabet, so that prefixes, line feeds and base64
      // characters turn up often enough to get past the first checks.
      for (auto& c : b) c = rng() % 3 ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng());
      if (rng() % 4 == 0) b.prepend("ENC:");
      EXPECT_NO_THROW(codec.feed(b));
    }
    if (round % 2 == 0) {
      EXPECT_NO_THROW(codec.enableSecure(kOpenKey, kSealKey));
    }
    // One failure at most, even when enableSecure is called on a codec that has already failed.
    EXPECT_LE(failures, 1);
  }
}
