// Cast sessions over the stand-in desktop (desktop duplication of a virtual monitor), received
// by the device's side of the stream on loopback TCP.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include "host/cast/cast_loop.h"
#include "host/cast/encode/access_unit.h"
#include "host/links/link_counters.h"
#include "host/links/media/stream_server.h"
#include "platform/display/topology.h"
#include "platform/gpu/adapters.h"
#include "tests/cast_encode/encode_fixture.h"
#include "tests/cast_loop/session_harness.h"
#include "tests/mux/mux_fixture.h"
#include "tests/support/temp_env.h"
#include "tests/support/temp_root.h"

namespace {

using namespace cast_loop_test;
namespace disp = platform::display;
namespace gpu = platform::gpu;

const char* kVirtualId = "MONITOR\\QEL0001\\{b2c3d4e5-f6a7-4890-8b1c-2d3e4f5a6b7c}\\0001";
const char* kPhysicalId = "MONITOR\\SIM0001\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0000";

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::string NalTypes(const std::string& unit) {
  return host::NalTypeList(host::kCodecH264, reinterpret_cast<const uint8_t*>(unit.data()), unit.size());
}

bool IsKeyUnit(const std::string& unit) {
  const std::string t = NalTypes(unit);
  return StartsWith(t, "7,8,") && t.find(",5") != std::string::npos;
}

// Fails the frames it is told to, otherwise the real encoder encodes them.
class FailingEncoder final : public host::IVideoEncoder {
 public:
  FailingEncoder(std::unique_ptr<host::IVideoEncoder> inner, std::atomic<int>& failNext)
      : inner_(std::move(inner)), failNext_(failNext) {}
  bool EncodeFrame(std::shared_ptr<gpu::Texture2D> texture, host::EncodedPacketCallback callback) override {
    if (failNext_ > 0) {
      --failNext_;
      return false;
    }
    return inner_->EncodeFrame(std::move(texture), std::move(callback));
  }
  void RequestKeyFrame() override { inner_->RequestKeyFrame(); }
  AVCodecContext* CodecContext() const override { return inner_->CodecContext(); }
  host::EncoderBackend Backend() const override { return inner_->Backend(); }
  host::VideoCodec Codec() const override { return inner_->Codec(); }
  bool Is10Bit() const override { return inner_->Is10Bit(); }

 private:
  std::unique_ptr<host::IVideoEncoder> inner_;
  std::atomic<int>& failNext_;
};

// The real encoder, counting the frames it encodes in full and the repeats it sends without.
class CountingEncoder final : public host::IVideoEncoder {
 public:
  CountingEncoder(std::unique_ptr<host::IVideoEncoder> inner, std::atomic<int>& encoded, std::atomic<int>& repeated)
      : inner_(std::move(inner)), encoded_(encoded), repeated_(repeated) {}
  bool EncodeFrame(std::shared_ptr<gpu::Texture2D> texture, host::EncodedPacketCallback callback) override {
    ++encoded_;
    return inner_->EncodeFrame(std::move(texture), std::move(callback));
  }
  bool CanRepeatLastPicture() const override { return inner_->CanRepeatLastPicture(); }
  bool RepeatLastPicture(const host::EncodedPacketCallback& callback) override {
    ++repeated_;
    return inner_->RepeatLastPicture(callback);
  }
  void RequestKeyFrame() override { inner_->RequestKeyFrame(); }
  AVCodecContext* CodecContext() const override { return inner_->CodecContext(); }
  host::EncoderBackend Backend() const override { return inner_->Backend(); }
  host::VideoCodec Codec() const override { return inner_->Codec(); }
  bool Is10Bit() const override { return inner_->Is10Bit(); }

 private:
  std::unique_ptr<host::IVideoEncoder> inner_;
  std::atomic<int>& encoded_;
  std::atomic<int>& repeated_;
};

class CastSessionTest : public TempRootTest, public SessionHarness {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    gpu::SetAdapters({encode_test::kNvidia}, 0);
    OpenLog(dir_);
  }
  void TearDown() override {
    CloseLog();
    disp::SetDesktopStill(false);
    TempRootTest::TearDown();
  }
  static std::string Add(const char* monitorId, uint32_t w, uint32_t h, bool virt) {
    disp::Display d;
    d.adapterLuid = encode_test::kNvidia.luid;
    d.monitorId = monitorId;
    d.mode = {w, h, 60};
    d.modes = {d.mode};
    d.virtualMonitor = virt;
    return disp::AddDisplay(d);
  }
  // A rotation change loses the duplication; 180° keeps the frame's size.
  static void FlipRotation(const std::string& name) {
    ASSERT_TRUE(disp::ChangeTopology([&](disp::Topology& t) {
      for (auto& d : t.displays)
        if (d.deviceName == name) {
          d.rotation = d.rotation == 1 ? 3 : 1;
          return true;
        }
      return false;
    }));
  }
  // Packets until one satisfies pred; false when the stream ends first or after limit packets.
  static bool ReadUntil(VideoReceiver& rx, const std::function<bool(const emu::media::VideoPacket&)>& pred,
                        int limit = 600) {
    for (int i = 0; i < limit; ++i) {
      auto p = rx.Next();
      if (!p) return false;
      if (pred(*p)) return true;
    }
    return false;
  }
};

TEST_F(CastSessionTest, StreamsScaledKeyedFramesAndRepeats) {
  Add(kVirtualId, 1280, 720, true);
  settings_.panelW = 640;
  settings_.panelH = 400;
  const uint64_t sentBefore = host::BytesSentCounter;
  StartSupervisor();
  ASSERT_TRUE(WaitForLines("CastLoop ready. Entering capture loop.")) << Dump();
  EXPECT_EQ(Count("Initializing encoder: source 1280x720 -> encode 640x360 (transport-cap) @ 60 FPS, 40000 kbps"), 1)
      << Dump();
  EXPECT_EQ(Count("[capture] nguon khung: DXGI"), 1);

  VideoReceiver rx(static_cast<uint16_t>(settings_.videoPort.load()), kKeyScreen);
  ASSERT_TRUE(rx.connected());
  emu::media::VideoDecoder decoder;
  auto first = rx.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->flags, 0) << "the first frame is never a repeat";
  EXPECT_TRUE(IsKeyUnit(first->unit)) << NalTypes(first->unit);
  const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_LT(std::llabs(static_cast<int64_t>(first->timestamp) - (now & ((int64_t{1} << 56) - 1))), 60'000'000);
  auto pictures = decoder.Decode(first->unit);
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_TRUE(pictures[0].key);
  EXPECT_EQ(pictures[0].width, 640);
  EXPECT_EQ(pictures[0].height, 360);

  // Every packet decodes; once the desktop stands still, frames go out as repeats.
  disp::SetDesktopStill(true);
  int decoded = 1;
  EXPECT_TRUE(ReadUntil(rx, [&](const emu::media::VideoPacket& p) {
    decoded += static_cast<int>(decoder.Decode(p.unit).size());
    return (p.flags & 0x20) != 0;
  }));
  EXPECT_GE(decoded, 2);
  EXPECT_GE(settings_.framesSent.load(), static_cast<uint64_t>(decoded));
  EXPECT_GT(settings_.bytesEnc.load(), first->unit.size());
  EXPECT_EQ(settings_.bits.load(), 8);
  EXPECT_GT(host::BytesSentCounter.load(), sentBefore + first->unit.size());

  // A key frame on request.
  settings_.forceIdr = true;
  EXPECT_TRUE(ReadUntil(rx, [](const emu::media::VideoPacket& p) { return IsKeyUnit(p.unit); }));
  EXPECT_EQ(Count("ForceIDR (client moi / REQUEST_IDR)"), 2);  // the new client, then the request
  EXPECT_FALSE(settings_.forceIdr.load());
}

// A still desktop: after the first repeats sharpen the picture, repeats go out without being
// converted or encoded, marked as repeats, and the device shows the same picture for each.
TEST_F(CastSessionTest, RepeatsOfAStillDesktopAreNotEncodedAgain) {
  Add(kVirtualId, 1280, 720, true);
  std::atomic<int> encoded{0}, repeated{0};
  deps_.openEncoder = [&](int w, int h, int fps, int kbps, host::VideoCodec codec,
                          std::shared_ptr<gpu::Device> device, gpu::DeviceContext* context, bool tenBit,
                          std::shared_ptr<gpu::Texture2D> p010) -> std::unique_ptr<host::IVideoEncoder> {
    auto inner = host::ChooseEncoderBackends(w, h, fps, kbps, codec, device, context, tenBit, p010);
    if (!inner) return nullptr;
    return std::make_unique<CountingEncoder>(std::move(inner), encoded, repeated);
  };
  StartSupervisor();
  ASSERT_TRUE(WaitForLines("CastLoop ready. Entering capture loop.")) << Dump();
  VideoReceiver rx(static_cast<uint16_t>(settings_.videoPort.load()), kKeyScreen);
  ASSERT_TRUE(rx.connected());
  emu::media::VideoDecoder decoder;
  std::vector<uint8_t> last;
  auto decode = [&](const emu::media::VideoPacket& p) {
    auto pictures = decoder.Decode(p.unit);
    EXPECT_EQ(pictures.size(), 1u);
    if (pictures.empty()) return false;
    const bool same = pictures[0].rgb == last;
    last = std::move(pictures[0].rgb);
    return same;
  };
  auto first = rx.Next();
  ASSERT_TRUE(first);
  decode(*first);
  disp::SetDesktopStill(true);
  // The repeats that sharpen the picture are encoded; past them, none is.
  int repeats = 0;
  ASSERT_TRUE(ReadUntil(rx, [&](const emu::media::VideoPacket& p) {
    decode(p);
    repeats += (p.flags & 0x20) != 0;
    return repeats == 3;
  }));
  const int encodedBefore = encoded;
  for (int i = 0; i < 30; ++i) {
    auto p = rx.Next();
    ASSERT_TRUE(p);
    EXPECT_NE(p->flags & 0x20, 0) << "packet " << i;
    EXPECT_TRUE(decode(*p)) << "repeat " << i << " shows another picture";
  }
  EXPECT_EQ(encoded - encodedBefore, 0);
  EXPECT_GE(repeated, 30);
  EXPECT_EQ(decoder.errors(), 0);

  // A key frame wanted while the desktop is still is encoded in full.
  settings_.forceIdr = true;
  EXPECT_TRUE(ReadUntil(rx, [&](const emu::media::VideoPacket& p) {
    decode(p);
    return IsKeyUnit(p.unit);
  }));
  EXPECT_GT(encoded, encodedBefore);
  // A change of the picture is encoded again.
  const int encodedAtChange = encoded;
  disp::SetDesktopStill(false);
  EXPECT_TRUE(ReadUntil(rx, [&](const emu::media::VideoPacket& p) { return !decode(p) && (p.flags & 0x20) == 0; }));
  EXPECT_GT(encoded, encodedAtChange);
}

// The threads of this process named so, each with its scheduling policy (SCHED_RESET_ON_FORK
// left out).
std::vector<int> PoliciesOfThreadsNamed(const std::string& name) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm != name) continue;
    const int tid = std::stoi(e.path().filename().string());
    out.push_back(::sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK);
  }
  return out;
}

// The cast loop, the threads it starts (the encoder's among them) and the cursor thread ask
// for THREAD_PRIORITY_HIGHEST and say once what they got (trace lines); where it is real-time,
// every one of them runs round-robin.
TEST_F(CastSessionTest, CastThreadsRunAtTheHighestPriority) {
  testing_support::EnvGuard trace("QEL_TRACE_LOG", "1");
  host::Log().CloseForTest();
  OpenLog(dir_);
  Add(kVirtualId, 1280, 720, true);
  StartSupervisor();
  ASSERT_TRUE(WaitForLines("CastLoop ready. Entering capture loop.")) << Dump();
  VideoReceiver rx(static_cast<uint16_t>(settings_.videoPort.load()), kKeyScreen);
  ASSERT_TRUE(rx.connected());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rx.Next());
  // The converter's threads are raised once the first frame has gone.
  ASSERT_TRUE(WaitFor([&] { return settings_.framesSent.load() >= 3; }, kWaitMs));
  for (const char* role : {"[prio] luong cast: ", "[prio] luong con tro: ", "[prio] luong ma hoa: "})
    EXPECT_EQ(Count(role), 1) << role << "\n" << Dump();
  const auto lines = LogLines();
  const auto cast = std::find_if(lines.begin(), lines.end(),
                                 [](const std::string& l) { return l.find("[prio] luong cast: ") != std::string::npos; });
  ASSERT_NE(cast, lines.end());
  if (cast->find("SCHED_RR") == std::string::npos) GTEST_SKIP() << "this process may not run real-time: " << *cast;
  const std::vector<int> castThreads = PoliciesOfThreadsNamed("qel-cast");
  EXPECT_GE(castThreads.size(), 5u) << "the loop, the encoder's and the converter's threads";
  for (const int policy : castThreads) EXPECT_EQ(policy, SCHED_RR);
  EXPECT_EQ(PoliciesOfThreadsNamed("qel-cursor"), std::vector<int>{SCHED_RR});
}

// On USB the stream goes out on the mux link's screen channel, sealed with the screen key.
TEST_F(CastSessionTest, UsbSessionSendsOnTheMuxScreenChannel) {
  Add(kVirtualId, 640, 360, true);
  auto pipe = std::make_shared<mux_test::ScriptedTransport::Shared>();
  host::MuxLink& link = host::MuxLink::Instance();
  ASSERT_TRUE(link.Start(std::make_unique<mux_test::ScriptedTransport>(pipe, false), true));
  struct StopLink {
    host::MuxLink& l;
    ~StopLink() { l.Stop(); }
  } stopLink{link};
  settings_.transportUsb = true;
  {
    std::lock_guard lock(settings_.keyMu);
    settings_.peerIp.clear();
  }
  StartSupervisor();
  ASSERT_TRUE(WaitForLines("CastLoop ready. Entering capture loop.")) << Dump();
  EXPECT_EQ(Count("CastLoop transport: USB(mux), muxUp=1"), 1) << Dump();
  ASSERT_TRUE(WaitFor(
      [&] {
        std::lock_guard g(pipe->mu);
        return std::any_of(pipe->frames.begin(), pipe->frames.end(), [](const auto& f) { return f.channel == 1; });
      },
      kWaitMs));
  StopSupervisor();
  std::string firstUnit;
  {
    std::lock_guard g(pipe->mu);
    emu::media::FrameOpener opener(kKeyScreen, 1);
    for (const auto& f : pipe->frames) {
      if (f.channel != 1) continue;
      auto plain = opener.Open(f.payload);
      ASSERT_TRUE(plain);
      auto packet = emu::media::ParseVideoPacket(*plain);
      ASSERT_TRUE(packet);
      firstUnit = packet->unit;
      break;
    }
  }
  EXPECT_TRUE(IsKeyUnit(firstUnit)) << NalTypes(firstUnit);
}

// A device that stops taking frames: its queue fills and frames are dropped. The first frame
// it gets after a gap is a key frame, so it never decodes on from a lost reference.
TEST_F(CastSessionTest, AFrameDroppedOnTheWayIsFollowedByAKeyFrame) {
  Add(kVirtualId, 640, 360, true);
  auto pipe = std::make_shared<mux_test::ScriptedTransport::Shared>();
  host::MuxLink& link = host::MuxLink::Instance();
  ASSERT_TRUE(link.Start(std::make_unique<mux_test::ScriptedTransport>(pipe, false), true));
  struct StopLink {
    host::MuxLink& l;
    ~StopLink() { l.Stop(); }
  } stopLink{link};
  auto setWrites = [&](mux_test::WriteMode mode) {
    std::lock_guard g(pipe->mu);
    pipe->mode = mode;
    pipe->cv.notify_all();
  };
  settings_.transportUsb = true;
  {
    std::lock_guard lock(settings_.keyMu);
    settings_.peerIp.clear();
  }
  auto videoFrames = [&] {
    std::lock_guard g(pipe->mu);
    return std::count_if(pipe->frames.begin(), pipe->frames.end(), [](const auto& f) { return f.channel == 1; });
  };
  StartSupervisor();
  ASSERT_TRUE(WaitForLines("CastLoop ready. Entering capture loop.")) << Dump();
  ASSERT_TRUE(WaitFor([&] { return videoFrames() > 0; }, kWaitMs));

  setWrites(mux_test::WriteMode::hold);
  ASSERT_TRUE(WaitForLines("-> bo khung video, yeu cau khung khoa")) << Dump();
  const auto before = videoFrames();
  setWrites(mux_test::WriteMode::ok);
  ASSERT_TRUE(WaitFor([&] { return videoFrames() > before + static_cast<long>(host::kStreamQueueFrames) + 2; },
                      kWaitMs));
  StopSupervisor();

  std::lock_guard g(pipe->mu);
  emu::media::FrameOpener opener(kKeyScreen, 1);
  uint64_t last = 0;
  int gaps = 0;
  bool first = true;
  for (const auto& f : pipe->frames) {
    if (f.channel != 1) continue;
    ASSERT_GE(f.payload.size(), 24u);
    uint64_t counter = 0;
    for (int i = 16; i < 24; ++i) counter = counter << 8 | static_cast<uint8_t>(f.payload[i]);
    auto plain = opener.Open(f.payload);
    ASSERT_TRUE(plain);
    auto packet = emu::media::ParseVideoPacket(*plain);
    ASSERT_TRUE(packet);
    if (!first && counter != last + 1) {
      ++gaps;
      EXPECT_TRUE(IsKeyUnit(packet->unit)) << "after frame " << last << ", frame " << counter << ": "
                                           << NalTypes(packet->unit);
    }
    first = false;
    last = counter;
  }
  EXPECT_GE(gaps, 1);
}

TEST_F(CastSessionTest, TenBitHevcSessionEncodesP010) {
  if (!host::ProbeEncoder10Bit("hevc_nvenc", true)) GTEST_SKIP() << "no ten-bit HEVC encoder on this machine";
  Add(kVirtualId, 640, 360, true);
  settings_.codec = host::kCodecH265;
  settings_.bitDepth = 10;
  StartSupervisor();
  ASSERT_TRUE(WaitForLines("CastLoop ready. Entering capture loop.")) << Dump();
  EXPECT_EQ(Count("[10bit] phien 10-bit: BGRA 8-bit -> P010 BT.709 -> H.265 10-bit"), 1) << Dump();
  EXPECT_EQ(settings_.bits.load(), 10);

  VideoReceiver rx(static_cast<uint16_t>(settings_.videoPort.load()), kKeyScreen);
  ASSERT_TRUE(rx.connected());
  emu::media::VideoDecoder decoder("h265");
  auto first = rx.Next();
  ASSERT_TRUE(first);
  const std::string types =
      host::NalTypeList(host::kCodecH265, reinterpret_cast<const uint8_t*>(first->unit.data()), first->unit.size());
  EXPECT_TRUE(StartsWith(types, "32,33,34,")) << types;
  auto pictures = decoder.Decode(first->unit);
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0].width, 640);
  EXPECT_EQ(pictures[0].height, 360);
  EXPECT_EQ(pictures[0].sourceFormat, AV_PIX_FMT_YUV420P10LE);
}

TEST_F(CastSessionTest, RestartsAndInputResets) {
  Add(kVirtualId, 640, 360, true);
  StartSupervisor();
  ASSERT_TRUE(WaitForLines("CastLoop ready. Entering capture loop.")) << Dump();

  // What a start-time setting does: the session ends and a new one starts.
  settings_.sessionLive = false;
  ASSERT_TRUE(WaitForLines("CastLoop ready. Entering capture loop.", 2)) << Dump();
  EXPECT_EQ(Count("[hid-inject] giu diem cham qua lan dung lai phien noi bo"), 1);
  EXPECT_EQ(Count("Restarting cast session..."), 1);
  EXPECT_FALSE(host::InputResetRequest.load());

  // A new device: the input was reset when it changed; the session's end, which may come after
  // the new device pressed, leaves its contacts alone.
  settings_.clientChanged = true;
  settings_.sessionLive = false;
  ASSERT_TRUE(WaitForLines("CastLoop ready. Entering capture loop.", 3)) << Dump();
  EXPECT_FALSE(host::InputResetRequest.load());
  EXPECT_FALSE(settings_.clientChanged.load());

  // Casting stopped: the supervisor returns, the input is reset.
  StopSupervisor();
  EXPECT_TRUE(host::InputResetRequest.load());
  EXPECT_EQ(Count("CastLoop ended."), 3);
  EXPECT_EQ(Count("Restarting cast session..."), 2);
}

TEST_F(CastSessionTest, MissingKeysSendNothingUntilTheyArrive) {
  Add(kVirtualId, 640, 360, true);
  SetKeys(false);
  StartSupervisor();
  ASSERT_TRUE(WaitForLines("CastLoop: thieu khoa ma hoa -> khong stream", 2)) << Dump();
  EXPECT_EQ(Count("CastLoop ready"), 0);
  EXPECT_FALSE(host::InputResetRequest.load());
  {
    emu::media::StreamClient client(static_cast<uint16_t>(settings_.videoPort.load()));
    EXPECT_FALSE(client.connected());
  }
  SetKeys(true);
  ASSERT_TRUE(WaitForLines("CastLoop ready. Entering capture loop.")) << Dump();
}

TEST_F(CastSessionTest, RequiredVirtualMonitorIsWaitedFor) {
  Add(kPhysicalId, 640, 360, false);
  settings_.requireVirtual = true;
  StartSupervisor();
  ASSERT_TRUE(WaitFor([&] { return settings_.failedRuns >= 2; }, kWaitMs));
  EXPECT_EQ(Count("[capture] chua thay man ao QEL (luot 1) -> CHO, khong lui sang man vat ly"), 1);
  EXPECT_EQ(Count("(luot 2)"), 0);  // only every 20th run is told
  EXPECT_EQ(Count("CastLoop ready"), 0);

  Add(kVirtualId, 640, 360, true);
  ASSERT_TRUE(WaitForLines("CastLoop ready. Entering capture loop.")) << Dump();
  EXPECT_EQ(Count("Chup lai duoc man hinh sau "), 1);
  EXPECT_EQ(settings_.failedRuns.load(), 0);
  EXPECT_EQ(Count("[capture] nguon khung: DXGI"), 0);  // not a verbose run
}

TEST_F(CastSessionTest, RequiredVirtualMonitorStoppedWhileWaitingKeepsInput) {
  Add(kPhysicalId, 640, 360, false);
  settings_.requireVirtual = true;
  StartSupervisor();
  ASSERT_TRUE(WaitFor([&] { return settings_.failedRuns >= 1; }, kWaitMs));
  StopSupervisor();
  EXPECT_FALSE(host::InputResetRequest.load());
  EXPECT_EQ(Count("CastLoop ended."), 0);
}

TEST_F(CastSessionTest, DriverCaptureWithoutTheDriverFallsBackToDuplication) {
  Add(kVirtualId, 640, 360, true);
  settings_.driverCapture = true;
  StartSupervisor();
  ASSERT_TRUE(WaitForLines("CastLoop ready. Entering capture loop.")) << Dump();
  EXPECT_EQ(Count("[capture] driver QelVDD khong dung duoc -> phien nay dung DXGI"), 1);
  EXPECT_EQ(Count("[capture] nguon khung: DXGI"), 1);
}

TEST_F(CastSessionTest, AccessLossWithoutClientRotationEndsTheSession) {
  const std::string name = Add(kVirtualId, 640, 360, true);
  StartSupervisor();
  ASSERT_TRUE(WaitForLines("CastLoop ready. Entering capture loop.")) << Dump();
  FlipRotation(name);
  ASSERT_TRUE(WaitForLines("DXGI Access Lost. Exiting CastLoop.")) << Dump();
  ASSERT_TRUE(WaitForLines("CastLoop ready. Entering capture loop.", 2)) << Dump();
  EXPECT_EQ(Count("-> dung lai nguon khung trong phien"), 0);
}

TEST_F(CastSessionTest, AccessLossesWithClientRotationAreCountedInTenSeconds) {
  const std::string name = Add(kVirtualId, 640, 360, true);
  std::atomic<int64_t> clock{1'000'000};
  deps_.lossClockUs = [&] { return clock.load(); };
  settings_.clientRotates = true;
  StartSupervisor();
  ASSERT_TRUE(WaitForLines("CastLoop ready. Entering capture loop.")) << Dump();
  const std::string reopened = "DXGI Access Lost -> dung lai nguon khung trong phien (";
  for (int i = 1; i <= 7; ++i) {
    FlipRotation(name);
    ASSERT_TRUE(WaitForLines(reopened, i)) << "loss " << i << "\n" << Dump();
  }
  EXPECT_EQ(Count("giu encoder (lan 7 lien tiep)"), 1);
  EXPECT_EQ(Count("CastLoop ended."), 0);
  FlipRotation(name);
  ASSERT_TRUE(WaitForLines("Nguon khung mat lai 8 lan trong 10 s (GPU reset / man ao doi adapter?) -> thoat phien, "
                           "chon lai adapter"))
      << Dump();
  EXPECT_EQ(Count("DXGI Access Lost. Exiting CastLoop."), 1);
  ASSERT_TRUE(WaitForLines("CastLoop ready. Entering capture loop.", 2)) << Dump();

  // A new session counts afresh, and a loss more than 10 s after the window began starts a new one.
  FlipRotation(name);
  ASSERT_TRUE(WaitForLines(reopened, 8)) << Dump();
  FlipRotation(name);
  ASSERT_TRUE(WaitForLines(reopened, 9)) << Dump();
  EXPECT_EQ(Count("(lan 2 lien tiep)"), 2);
  clock += 10'000'001;
  FlipRotation(name);
  ASSERT_TRUE(WaitForLines(reopened, 10)) << Dump();
  EXPECT_EQ(Count("(lan 2 lien tiep)"), 2);
  EXPECT_EQ(Count("(lan 3 lien tiep)"), 1);  // the first session's
}

TEST_F(CastSessionTest, ThreeEncodeFailuresInARowEndTheSession) {
  Add(kVirtualId, 640, 360, true);
  std::atomic<int> failNext{0};
  deps_.openEncoder = [&](int w, int h, int fps, int kbps, host::VideoCodec codec,
                          std::shared_ptr<gpu::Device> device, gpu::DeviceContext* context, bool tenBit,
                          std::shared_ptr<gpu::Texture2D> p010) -> std::unique_ptr<host::IVideoEncoder> {
    auto inner = host::ChooseEncoderBackends(w, h, fps, kbps, codec, device, context, tenBit, p010);
    if (!inner) return nullptr;
    return std::make_unique<FailingEncoder>(std::move(inner), failNext);
  };
  StartSupervisor();
  ASSERT_TRUE(WaitForLines("CastLoop ready. Entering capture loop.")) << Dump();
  VideoReceiver rx(static_cast<uint16_t>(settings_.videoPort.load()), kKeyScreen);
  ASSERT_TRUE(rx.connected());
  ASSERT_TRUE(rx.Next());
  // The device keeps reading, or the server would drop it and nothing would be encoded.
  std::thread drain([&] {
    while (rx.Next()) {
    }
  });
  struct Join {
    std::thread& t;
    SessionHarness& h;
    ~Join() {
      h.StopSupervisor();
      t.join();
    }
  } join{drain, *this};

  failNext = 2;
  ASSERT_TRUE(WaitFor([&] { return failNext == 0; }, kWaitMs));
  const uint64_t sent = settings_.framesSent;
  ASSERT_TRUE(WaitFor([&] { return settings_.framesSent > sent + 3; }, kWaitMs));
  EXPECT_EQ(Count("Encoder loi"), 0);
  EXPECT_EQ(Count("CastLoop ended."), 0);

  failNext = 3;
  ASSERT_TRUE(WaitForLines("Encoder loi 3 khung lien tiep -> thoat phien ngay, CastSupervisor dung lai")) << Dump();
  ASSERT_TRUE(WaitForLines("CastLoop ready. Entering capture loop.", 2)) << Dump();
}

// A stop that lands after the supervisor saw running but before the session set sessionLive:
// the session must not start, or it would stream with nobody to end it.
TEST_F(CastSessionTest, AStopBeforeTheSessionIsLiveEndsIt) {
  Add(kVirtualId, 640, 360, true);
  settings_.running = false;
  settings_.sessionLive = false;
  std::atomic<bool> done{false};
  std::thread session([&] {
    host::CastLoop(settings_, deps_);
    done = true;
  });
  const bool ended = WaitFor([&] { return done.load(); }, kWaitMs);
  if (!ended) settings_.sessionLive = false;
  session.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(Count("CastLoop ready"), 0) << Dump();
  EXPECT_FALSE(settings_.sessionLive.load());
}

// A session whose video port another program holds sends nothing: it ends at once and the next
// one tries again, instead of a cast that reaches no device.
TEST_F(CastSessionTest, AServerThatCannotStartEndsTheSession) {
  Add(kVirtualId, 640, 360, true);
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(settings_.videoPort.load()));
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  StartSupervisor();
  ASSERT_TRUE(WaitForLines("CastLoop: stream server khong chay (listen on port " +
                           std::to_string(settings_.videoPort.load()) + ": ")) << Dump();
  ASSERT_TRUE(WaitFor([&] { return settings_.failedRuns >= 2; }, kWaitMs));
  EXPECT_EQ(Count("CastLoop ready"), 0) << Dump();
  // Freed, the next session streams.
  ::close(taken);
  ASSERT_TRUE(WaitForLines("CastLoop ready. Entering capture loop.")) << Dump();
  StopSupervisor();
}

// A stop while the set-up waits (for the virtual monitor, for the desktop duplication, for the
// colour switch) ends the wait: the session ends at once, without the lines that end each wait
// when it runs out and without counting a failed run.
TEST_F(CastSessionTest, AStopEndsEachSetUpWait) {
  struct Case {
    const char* what;
    std::function<void(CastSessionTest&)> setup;
    const char* outOfTime;  // what the set-up logs once the wait has run out
  };
  const Case cases[] = {
      {"the virtual monitor", [](CastSessionTest& t) { t.settings_.requireVirtual = true; },
       "[capture] chua thay man ao QEL"},
      {"the duplication scan", [](CastSessionTest&) { Add(kPhysicalId, 640, 360, false); }, "[capture] nguon khung"},
      {"the colour switch",
       [](CastSessionTest& t) {
         t.settings_.bitDepth = 10;
         t.settings_.clientRotates = true;
         t.settings_.codec = host::kCodecH265;
       },
       "[color] khong thay man ao QEL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    settings_.requireVirtual = false;
    settings_.bitDepth = 8;
    settings_.clientRotates = false;
    settings_.codec = host::kCodecH264;
    settings_.failedRuns = 0;
    c.setup(*this);
    const int starts = Count("Starting CastLoop...");
    StartSupervisor();
    ASSERT_TRUE(WaitForLines("Starting CastLoop...", starts + 1)) << Dump();
    // Well inside every one of these waits (each lasts 1.5 s or more).
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    StopSupervisor();
    EXPECT_EQ(Count(c.outOfTime), 0) << Dump();
    EXPECT_EQ(Count("Khong the khoi tao DXGI"), 0) << Dump();
    EXPECT_EQ(settings_.failedRuns.load(), 0);
    EXPECT_FALSE(settings_.sessionLive.load());
    for (const auto& d : disp::Read().displays) disp::RemoveDisplay(d.deviceName);
  }
}

// The waits between sessions and inside them answer a stop at once, whenever it comes.
TEST(CastSettings, APauseEndsAtAStop) {
  host::CastSettings s;
  EXPECT_FALSE(s.PauseWhileRunning(std::chrono::seconds(3))) << "not casting: no pause at all";
  s.running = true;
  EXPECT_TRUE(s.PauseWhileRunning(std::chrono::milliseconds(1)));
  std::atomic<int> answer{-1};
  std::thread waiter([&] { answer = s.PauseWhileRunning(std::chrono::seconds(3)) ? 1 : 0; });
  s.RequestStop();
  waiter.join();
  EXPECT_EQ(answer.load(), 0);
  EXPECT_FALSE(s.sessionLive.load());
}

// A throw inside a session ends that session only; the supervisor goes on with the next.
TEST_F(CastSessionTest, ASessionThatThrowsEndsLikeAFailedOne) {
  Add(kVirtualId, 640, 360, true);
  int opens = 0;
  deps_.openEncoder = [&](int, int, int, int, host::VideoCodec, std::shared_ptr<gpu::Device>, gpu::DeviceContext*,
                          bool, std::shared_ptr<gpu::Texture2D>) -> std::unique_ptr<host::IVideoEncoder> {
    if (++opens == 1) throw std::runtime_error("encoder runtime gone");
    settings_.running = false;  // the second session is the last
    return nullptr;
  };
  settings_.running = true;
  EXPECT_NO_THROW(host::CastSupervisor(settings_, deps_));
  EXPECT_EQ(opens, 2);
  EXPECT_EQ(Count("CastLoop loi ngoai le: encoder runtime gone -> ket thuc phien"), 1) << Dump();
  EXPECT_EQ(Count("Khong khoi tao duoc encoder nao"), 1) << Dump();
  EXPECT_FALSE(settings_.sessionLive.load());
}

}  // namespace
