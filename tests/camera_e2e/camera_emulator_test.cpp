// The emulator's camera against the emulator's own decoder: the counter picture survives coding,
// conversion, scaling, turns and mirrors; the encoders put parameter sets into every key frame;
// the sender's frames open under the camera key on both routes, and its faults look as they should.
#include "tests/emulator/media/camera/annexb_units.h"
#include "tests/emulator/media/camera/camera_encoder.h"
#include "tests/emulator/media/camera/camera_sender.h"
#include "tests/emulator/media/camera/counter_pattern.h"
#include "tests/emulator/media/media_peer.h"
#include "tests/emulator/media/video_decoder.h"
#include "tests/emulator/mux/mux_peer.h"
#include "tests/emulator/mux/mux_wire.h"
#include "tests/camera_e2e/test_camera_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

using emu::Bytes;
using namespace emu::media;
using camera_test::TestCameraPort;

bool Eventually(const std::function<bool()>& cond, int ms = 20000) {
  for (int i = 0; i < ms / 10 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return cond();
}

// A picture turned as the placement says: the pixel of source (u, v) lands where the placement
// sends it.
std::vector<uint8_t> Place(const std::vector<uint8_t>& src, int w, int h, int bpp, PatternPlacement pl, int* ow,
                           int* oh) {
  *ow = pl.swap ? h : w;
  *oh = pl.swap ? w : h;
  std::vector<uint8_t> out(static_cast<size_t>(*ow) * *oh * bpp);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int dx = pl.swap ? y : x, dy = pl.swap ? x : y;
      if (pl.flipX) dx = *ow - 1 - dx;
      if (pl.flipY) dy = *oh - 1 - dy;
      std::copy_n(&src[(static_cast<size_t>(y) * w + x) * bpp], bpp, &out[(static_cast<size_t>(dy) * *ow + dx) * bpp]);
    }
  return out;
}

// RGB to BGRA at another size, as the preview path converts and scales.
std::vector<uint8_t> ScaledBgra(const Picture& p, int w, int h) {
  SwsContext* sws = sws_getContext(p.width, p.height, AV_PIX_FMT_RGB24, w, h, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr,
                                   nullptr, nullptr);
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4);
  const uint8_t* src[4] = {p.rgb.data(), nullptr, nullptr, nullptr};
  const int srcStride[4] = {p.width * 3, 0, 0, 0};
  uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
  const int dstStride[4] = {w * 4, 0, 0, 0};
  sws_scale(sws, src, srcStride, 0, p.height, dst, dstStride);
  sws_freeContext(sws);
  return out;
}

std::optional<uint32_t> CounterOf(const Picture& p) {
  const auto r = ReadCounter(p.rgb.data(), p.width, p.height, p.width * 3, 3);
  if (!r) return std::nullopt;
  return r->counter;
}

TEST(CameraEmulator, CounterPictureReadsBackAfterCodingScalingTurnsAndMirrors) {
  for (const std::string codec : {"h264", "h265"}) {
    SCOPED_TRACE(codec);
    CameraEncoder enc({codec, 640, 360, 30, 30, 100, true});
    ASSERT_TRUE(enc.ok());
    VideoDecoder dec(codec);
    std::optional<Picture> last;
    for (uint32_t n = 40000; n < 40010; ++n)
      for (const EncodedUnit& u : enc.Encode(n))
        for (Picture& p : dec.Decode(u.bytes)) {
          EXPECT_EQ(CounterOf(p), n);
          last = std::move(p);
        }
    ASSERT_TRUE(last);
    // Every turn and mirror of a BGRA copy scaled to another size.
    int w = 0, h = 0;
    const std::vector<uint8_t> bgra = ScaledBgra(*last, 1280, 720);
    for (int i = 0; i < 8; ++i) {
      const PatternPlacement pl{(i & 4) != 0, (i & 1) != 0, (i & 2) != 0};
      const std::vector<uint8_t> placed = Place(bgra, 1280, 720, 4, pl, &w, &h);
      const auto r = ReadCounter(placed.data(), w, h, w * 4, 4);
      ASSERT_TRUE(r) << i;
      EXPECT_EQ(r->counter, 40009u);
      EXPECT_TRUE(r->placement == pl) << i;
      // Read as unturned, a turned picture does not pass for a frame number.
      if (i != 0) {
        EXPECT_FALSE(ReadCounter(placed.data(), w, h, w * 4, 4, PatternPlacement{}));
      }
    }
  }
  // A picture without the pattern reads as nothing.
  std::vector<uint8_t> grey(64 * 64 * 3, 128);
  EXPECT_FALSE(ReadCounter(grey.data(), 64, 64, 64 * 3, 3));
}

TEST(CameraEmulator, KeyFramesCarryTheirParameterSets) {
  for (const std::string codec : {"h264", "h265"}) {
    SCOPED_TRACE(codec);
    const bool hevc = codec == "h265";
    CameraEncoder enc({codec, 320, 180, 30, 10, 100, true});
    ASSERT_TRUE(enc.ok());
    std::vector<int> keys;
    for (uint32_t n = 0; n < 25; ++n) {
      const auto units = enc.Encode(n, n == 13);
      ASSERT_EQ(units.size(), 1u) << "low latency: one unit per picture";
      const EncodedUnit& u = units.front();
      EXPECT_EQ(u.key, IsKeyUnit(u.bytes, hevc)) << n;
      if (u.key) {
        keys.push_back(static_cast<int>(n));
        EXPECT_TRUE(HasParameterSetsAndKeyFrame(u.bytes, codec)) << n;
      }
    }
    // Periodic (every 10 frames, counted from the last key frame) and forced.
    EXPECT_EQ(keys, (std::vector<int>{0, 10, 13, 23}));
  }
}

TEST(CameraEmulator, MalformedUnitsLookAsIntended) {
  for (const std::string codec : {"h264", "h265"}) {
    SCOPED_TRACE(codec);
    const bool hevc = codec == "h265";
    CameraEncoder enc({codec, 320, 180, 30, 30, 100, true});
    const Bytes key = enc.Encode(0).front().bytes;

    const Bytes bare = WithoutParameterSets(key, hevc);
    EXPECT_TRUE(IsKeyUnit(bare, hevc)) << "still a key frame by its slice";
    for (const NalUnit& u : SplitNalUnits(bare, hevc)) {
      EXPECT_FALSE(IsParameterSet(u.type, hevc));
    }
    VideoDecoder fresh(codec);
    EXPECT_TRUE(fresh.Decode(bare).empty());

    const Bytes absurd = WithSpsOfSize(key, hevc, 100000, 100000);
    ASSERT_EQ(SplitNalUnits(absurd, hevc).size(), SplitNalUnits(key, hevc).size());
    VideoDecoder refuses(codec);
    EXPECT_TRUE(refuses.Decode(absurd).empty());
    // A good key frame after it decodes again.
    EXPECT_EQ(refuses.Decode(enc.Encode(1, true).front().bytes).size(), 1u);

    // The hand-made SPS is one the decoder reads: at a sane size it decodes.
    CameraEncoder small({codec, 320, 176, 30, 30, 100, true});
    VideoDecoder sane(codec);
    const auto pics = sane.Decode(WithSpsOfSize(small.Encode(0).front().bytes, hevc, 320, 176));
    ASSERT_EQ(pics.size(), 1u);
    EXPECT_EQ(pics[0].width, 320);
  }
}

TEST(CameraEmulator, TcpStreamOpensDecodesAndRedialsAfterEachBadFrame) {
  const Bytes key = emu::randomBytes(32);
  TestCameraPort port(key);
  CameraSender sender({"h264", 320, 180, 60, 60, 100, true}, key, {port.port(), nullptr});
  sender.Start();
  ASSERT_TRUE(Eventually([&] { return port.seen().units.size() >= 5; }));

  // Each of these ends the connection; the device dials again and goes on at a key frame.
  const CameraFault faults[] = {CameraFault::wrongKey, CameraFault::replay, CameraFault::shortFrame,
                                CameraFault::oversizeLength};
  int expected = 1;
  for (CameraFault f : faults) {
    SCOPED_TRACE(FaultName(f));
    sender.Inject(f);
    ++expected;
    ASSERT_TRUE(Eventually([&] {
      const auto s = port.seen();
      return s.connections == expected && s.connectionOf.back() == expected;
    }));
  }
  sender.Stop();
  const auto seen = port.seen();
  EXPECT_EQ(sender.stats().faults, 4u);
  EXPECT_GE(sender.stats().hostCloses, 4);

  VideoDecoder dec("h264");
  std::vector<uint32_t> counters;
  int previousConnection = 0;
  for (size_t i = 0; i < seen.units.size(); ++i) {
    if (seen.connectionOf[i] != previousConnection) {
      EXPECT_TRUE(HasParameterSetsAndKeyFrame(seen.units[i], "h264")) << "connection " << seen.connectionOf[i];
      previousConnection = seen.connectionOf[i];
    }
    for (const Picture& p : dec.Decode(seen.units[i]))
      if (auto n = CounterOf(p)) counters.push_back(*n);
  }
  ASSERT_GE(counters.size(), 5u);
  for (size_t i = 1; i < counters.size(); ++i) EXPECT_GT(counters[i], counters[i - 1]);
}

TEST(CameraEmulator, MuxPayloadsAreOneSealedFrameEach) {
  for (const std::string codec : {"h264", "h265"}) {
    SCOPED_TRACE(codec);
    const Bytes key = emu::randomBytes(32);
    std::mutex mu;
    emu::mux::FrameReader reader;
    emu::mux::MuxPeer peer;
    peer.attachPipe([&](const Bytes& b) {
      std::lock_guard lock(mu);
      reader.feed(b.data(), b.size());
    });
    std::vector<Bytes> payloads;
    auto collect = [&] {
      std::lock_guard lock(mu);
      for (auto& f : reader.take())
        if (f.channel == kCameraChannel) payloads.push_back(std::move(f.payload));
      return payloads.size();
    };
    CameraSender sender({codec, 320, 180, 60, 10, 100, true}, key, {0, &peer});
    sender.Start();
    ASSERT_TRUE(Eventually([&] { return collect() >= 3; }));
    sender.Inject(CameraFault::oversizeLength);  // has no meaning on the mux: nothing is sent
    sender.Inject(CameraFault::wrongKey);
    // The lost picture breaks the references up to the next key frame.
    ASSERT_TRUE(Eventually([&] { return sender.stats().faults == 1 && collect() >= 25; }));
    sender.Stop();
    collect();

    FrameOpener opener(key, kCameraChannel);
    VideoDecoder dec(codec);
    int refused = 0;
    std::vector<uint32_t> counters;
    for (const Bytes& p : payloads) {
      const auto plain = opener.Open(p);
      if (!plain) {
        ++refused;
        continue;
      }
      for (const Picture& pic : dec.Decode(*plain))
        if (auto n = CounterOf(pic)) counters.push_back(*n);
    }
    EXPECT_EQ(refused, 1);
    EXPECT_GE(counters.size(), 5u);
    EXPECT_EQ(sender.stats().connections, 0);
  }
}

TEST(CameraEmulator, ReconfigureAndCodecSwitchStartAtAKeyFrameOfTheNewKind) {
  const Bytes key = emu::randomBytes(32);
  TestCameraPort port(key);
  CameraSender sender({"h264", 320, 180, 60, 60, 100, true}, key, {port.port(), nullptr});
  sender.Start();
  ASSERT_TRUE(Eventually([&] { return port.seen().units.size() >= 3; }));
  sender.SetCodec("h265");
  sender.Reconfigure(480, 272, 30);
  ASSERT_TRUE(Eventually([&] { return sender.stats().codec == "h265" && sender.stats().frames > 0; }));
  const size_t from = port.seen().units.size();
  ASSERT_TRUE(Eventually([&] { return port.seen().units.size() >= from + 3; }));
  sender.Stop();
  // The first H.265 unit is a key frame with its parameter sets, decoded at the new size.
  const auto seen = port.seen();
  size_t first = 0;
  while (first < seen.units.size() && !HasParameterSetsAndKeyFrame(seen.units[first], "h265")) ++first;
  ASSERT_LT(first, seen.units.size());
  VideoDecoder dec("h265");
  const auto pics = dec.Decode(seen.units[first]);
  ASSERT_EQ(pics.size(), 1u);
  EXPECT_EQ(pics[0].width, 480);
  EXPECT_EQ(pics[0].height, 272);
  EXPECT_TRUE(CounterOf(pics[0]));
}

}  // namespace
