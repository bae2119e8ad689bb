// Sealed media frames: the host's sealer read by the device's opener, and the host's opener
// fed frames a device (or a replaying attacker) wrote.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/links/media/media_frame.h"
#include "tests/emulator/media/media_peer.h"

namespace {

using emu::media::Bytes;

const Bytes kKey(32, '\x5a');
const Bytes kOtherKey(32, '\x33');

const uint8_t* k(const Bytes& key) { return reinterpret_cast<const uint8_t*>(key.data()); }

Bytes Id(int n) {
  Bytes id(16, '\0');
  for (int i = 0; i < 4; ++i) id[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  id[15] = 'S';
  return id;
}

Bytes Frame(int stream, uint64_t counter, const Bytes& plain = "payload", uint8_t channel = 1) {
  return emu::media::SealFrame(kKey, channel, Id(stream), counter, plain);
}

Bytes Seal(host::MediaFrameSealer& sealer, const Bytes& plain) {
  std::vector<uint8_t> out;
  sealer.Seal(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), out);
  return Bytes(out.begin(), out.end());
}

// The host's opener, keyed with kKey on channel 1 unless told.
struct Opener {
  host::MediaFrameOpener opener;
  explicit Opener(int channel = 1) { opener.SetKey(k(kKey), channel); }
  bool Open(const Bytes& frame, Bytes* plain = nullptr) {
    std::vector<uint8_t> out;
    const bool ok = opener.Open(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), out);
    if (plain) *plain = Bytes(out.begin(), out.end());
    return ok;
  }
};

uint64_t CounterOf(const Bytes& frame) {
  uint64_t c = 0;
  for (int i = 16; i < 24; ++i) c = c << 8 | static_cast<unsigned char>(frame[i]);
  return c;
}

TEST(MediaFrame, SelfTestPasses) { EXPECT_TRUE(host::MediaFrameCipherSelfTest()); }

TEST(MediaFrame, HexToBytesStopsAtAnUnpairedDigit) {
  EXPECT_EQ(host::HexToBytes("00ff7a"), (std::vector<uint8_t>{0x00, 0xff, 0x7a}));
  EXPECT_EQ(host::HexToBytes("0a1"), (std::vector<uint8_t>{0x0a}));
  EXPECT_TRUE(host::HexToBytes("").empty());
}

// The layout a device relies on: id, big-endian counter from 0, n + 40 bytes, opened by an
// opener written from the wire format.
TEST(MediaFrame, SealedFramesOpenOnTheDeviceSide) {
  host::MediaFrameSealer sealer;
  sealer.SetKey(k(kKey), 2);
  emu::media::FrameOpener device(kKey, 2);
  const std::vector<Bytes> plains = {"", "x", "abc", Bytes(70000, 'v')};
  for (size_t i = 0; i < plains.size(); ++i) {
    const Bytes frame = Seal(sealer, plains[i]);
    ASSERT_EQ(frame.size(), plains[i].size() + 40);
    EXPECT_EQ(frame.substr(0, 16), Bytes(sealer.streamId().begin(), sealer.streamId().end()));
    EXPECT_EQ(CounterOf(frame), i);
    EXPECT_EQ(device.Open(frame), plains[i]) << i;
  }
  // A frame for channel 2 does not open as channel 1.
  emu::media::FrameOpener wrongChannel(kKey, 1);
  EXPECT_FALSE(wrongChannel.Open(Seal(sealer, "abc")));
}

TEST(MediaFrame, HeadroomIsLeftToTheCaller) {
  host::MediaFrameSealer sealer;
  sealer.SetKey(k(kKey), 1);
  std::vector<uint8_t> out{9, 9, 9, 9, 9, 9};
  sealer.Seal(reinterpret_cast<const uint8_t*>("abc"), 3, out, 4);
  ASSERT_EQ(out.size(), 4u + 43u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 4), (std::vector<uint8_t>{9, 9, 9, 9}));
  emu::media::FrameOpener device(kKey, 1);
  EXPECT_EQ(device.Open(Bytes(out.begin() + 4, out.end())), "abc");
}

TEST(MediaFrame, KeyingAgainStartsANewStreamAtCounterZero) {
  host::MediaFrameSealer sealer;
  sealer.SetKey(k(kKey), 1);
  const Bytes first = Seal(sealer, "a");
  Seal(sealer, "b");
  sealer.SetKey(k(kKey), 1);
  const Bytes second = Seal(sealer, "c");
  EXPECT_NE(first.substr(0, 16), second.substr(0, 16));
  EXPECT_EQ(CounterOf(second), 0u);
  // The device takes the new stream and then refuses the old one.
  emu::media::FrameOpener device(kKey, 1);
  EXPECT_TRUE(device.Open(first));
  EXPECT_TRUE(device.Open(second));
  EXPECT_FALSE(device.Open(first));
}

TEST(MediaFrame, EveryLengthBelowFortyIsRefusedWithoutTouchingTheOutput) {
  Opener o;
  const Bytes frame = Frame(1, 0, "abc");
  for (size_t len = 0; len < 40; ++len) {
    std::vector<uint8_t> out{7, 7};
    EXPECT_FALSE(o.opener.Open(reinterpret_cast<const uint8_t*>(frame.data()), len, out)) << len;
    EXPECT_EQ(out, (std::vector<uint8_t>{7, 7})) << len;
  }
  // A frame cut short or grown by any number of bytes does not authenticate either.
  for (size_t len : {40, 41, 42, 44, 45, 80}) {
    Bytes changed = frame;
    changed.resize(len, '\0');
    EXPECT_FALSE(o.Open(changed)) << len;
  }
  EXPECT_TRUE(o.Open(frame)) << "the refusals left the stream usable";
}

TEST(MediaFrame, EmptyPlaintextIsAFortyByteFrame) {
  Opener o;
  Bytes plain = "junk";
  const Bytes frame = Frame(1, 0, "");
  ASSERT_EQ(frame.size(), 40u);
  EXPECT_TRUE(o.Open(frame, &plain));
  EXPECT_TRUE(plain.empty());
}

TEST(MediaFrame, ReplaysAreRefused) {
  struct Step {
    int stream;
    uint64_t counter;
    bool accepted;
    const char* what;
  };
  const Step steps[] = {
      {1, 0, true, "first frame"},
      {1, 0, false, "same id, same counter"},
      {1, 2, true, "counters may skip"},
      {1, 5, true, "counters may skip"},
      {1, 4, false, "lower counter"},
      {1, 5, false, "same counter again"},
      {2, 7, true, "a new stream may start at any counter"},
      {1, 900, false, "a stream once left, whatever its counter"},
      {2, 8, true, "the current stream goes on"},
      {3, 0, true, "a third stream"},
      {2, 9, false, "an older stream, higher counter"},
  };
  Opener o;
  for (const auto& s : steps) EXPECT_EQ(o.Open(Frame(s.stream, s.counter)), s.accepted) << s.what;
}

TEST(MediaFrame, AnyChangedBitIsRefusedAndLeavesNoTrace) {
  const Bytes frame = Frame(1, 3, "hello");
  struct Where {
    size_t offset;
    const char* part;
  } places[] = {{0, "stream id"}, {15, "stream id"}, {16, "counter"}, {23, "counter"},
                {24, "ciphertext"}, {28, "ciphertext"}, {29, "tag"}, {44, "tag"}};
  for (const auto& w : places) {
    Opener o;
    Bytes changed = frame;
    changed[w.offset] ^= 0x01;
    EXPECT_FALSE(o.Open(changed)) << w.part << " " << w.offset;
    // Nothing of it was remembered: the authentic frame and a new stream still open.
    EXPECT_TRUE(o.Open(frame)) << w.part;
    EXPECT_TRUE(o.Open(Frame(2, 0))) << w.part;
  }
}

TEST(MediaFrame, WrongKeyChannelOrNoKeyIsRefused) {
  Opener channel4(4);
  EXPECT_FALSE(channel4.Open(Frame(1, 0)));
  EXPECT_TRUE(channel4.Open(Frame(1, 0, "x", 4)));

  Opener other;
  other.opener.SetKey(k(kOtherKey), 1);
  EXPECT_FALSE(other.Open(Frame(1, 0)));

  host::MediaFrameOpener unkeyed;
  std::vector<uint8_t> out;
  const Bytes frame = Frame(1, 0);
  EXPECT_FALSE(unkeyed.Open(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), out));

  Opener dropped;
  dropped.opener.SetKey(nullptr, 1);
  EXPECT_FALSE(dropped.Open(frame)) << "keyed with null, everything is refused";
}

// The window holds 4096 ids, the current one included: the 4097th new id pushes the first out.
TEST(MediaFrame, RemembersTheLast4096StreamIds) {
  Opener o;
  for (int id = 0; id < 4096; ++id) ASSERT_TRUE(o.Open(Frame(id, 0))) << id;
  EXPECT_FALSE(o.Open(Frame(0, 1))) << "still among the last 4096";
  ASSERT_TRUE(o.Open(Frame(4096, 0)));
  EXPECT_TRUE(o.Open(Frame(0, 1))) << "forgotten after 4097 ids";
  EXPECT_FALSE(o.Open(Frame(2, 1))) << "a later one is still remembered";
}

// A receiver keys its opener at every start of its stream; with the same key, frames
// recorded from an earlier run must stay refused.
TEST(MediaFrame, KeyingAgainWithTheSameKeyKeepsTheSeenStreams) {
  host::MediaFrameOpener opener;
  auto open = [&](const Bytes& f) {
    std::vector<uint8_t> out;
    return opener.Open(reinterpret_cast<const uint8_t*>(f.data()), f.size(), out);
  };
  opener.SetKey(k(kKey), 1);
  const Bytes recorded = Frame(1, 0);
  ASSERT_TRUE(open(recorded));

  opener.SetKey(k(kKey), 1);
  EXPECT_FALSE(open(recorded)) << "re-keyed with the same key";
  opener.SetKey(nullptr, 1);
  opener.SetKey(k(kKey), 1);
  EXPECT_FALSE(open(recorded)) << "stopped (null key) and started again";
  EXPECT_TRUE(open(Frame(2, 0))) << "a new stream of the new run";

  // A different key starts afresh (its frames are different frames anyway).
  opener.SetKey(k(kOtherKey), 1);
  EXPECT_TRUE(open(emu::media::SealFrame(kOtherKey, 1, Id(1), 0, "payload")));
}

}  // namespace
