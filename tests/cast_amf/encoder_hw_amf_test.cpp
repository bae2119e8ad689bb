// EncoderHW on AMD: the direct path, its fallback to FFmpeg's AMF encoder and
// the process-wide switch. Tests that change process-wide state run in a child process.
#include <gtest/gtest.h>

#include <cstdio>

#include "host/cast/encode/encoder_hw.h"
#include "tests/cast_amf/amf_fixture.h"
#include "tests/cast_encode/colour_check.h"

namespace amf_test {
namespace {

using host::EncoderHW;

constexpr uint32_t kW = 128, kH = 96;

class EncoderHwAmfTest : public AmfFixture {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    AmfFixture::SetUp();
  }
  std::unique_ptr<EncoderHW> Make(host::VideoCodec codec = host::kCodecH264) {
    auto enc = std::make_unique<EncoderHW>(host::kBackendAmf, codec);
    if (!enc->Init(kW, kH, 30, 2000, dev_, dev_->ImmediateContext(), false, nullptr)) return nullptr;
    return enc;
  }
  // Encodes BGRA frames of rising grey levels, a key frame requested before frame keyAt.
  bool EncodeFrames(EncoderHW& enc, int count, int keyAt, std::vector<std::vector<uint8_t>>& packets,
                    std::vector<int64_t>& pts) {
    for (int i = 0; i < count; ++i) {
      if (i == keyAt) enc.RequestKeyFrame();
      if (!enc.EncodeFrame(Frame(kW, kH, static_cast<uint8_t>(40 + 30 * i), FORMAT_B8G8R8A8_UNORM),
                           [&](const uint8_t* p, uint64_t n, int64_t index) {
                             packets.emplace_back(p, p + n);
                             pts.push_back(index);
                           }))
        return false;
    }
    return true;
  }
  // For the child process: reports a failed check on stderr.
  static bool Check(bool ok, const char* what) {
    if (!ok) std::fprintf(stderr, "check failed: %s\n", what);
    return ok;
  }
};

// The direct path: no FFmpeg context, key frames self-contained with the
// runtime's parameter sets, packets decodable on their own.
TEST_F(EncoderHwAmfTest, DirectPathEncodesZeroCopy) {
  auto enc = Make();
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->CodecContext(), nullptr);
  const auto extra = Record().extraData;
  EXPECT_EQ(enc->ConfigBytes(), extra);
  EXPECT_EQ(LinesWith("[encoder] AMF (AMD) / H.264 initialized (AMF SDK truc tiep, runtime 1.4.36.2) 128x96 @ 30 FPS, "
                      "2000 kbps, input=NV12 (GPU convert) -> D3D11 ZERO-COPY, cfg " +
                      std::to_string(extra.size()) + " B.")
                .size(),
            1u);
  std::vector<std::vector<uint8_t>> packets;
  std::vector<int64_t> pts;
  ASSERT_TRUE(EncodeFrames(*enc, 5, 3, packets, pts));
  EXPECT_EQ(pts, (std::vector<int64_t>{0, 1, 2, 3, 4}));
  // Decoded without any out-of-band configuration.
  const Decoded d = Decode(0, packets, {});
  ASSERT_EQ(d.count, 5);
  EXPECT_EQ(d.key, (std::vector<bool>{true, false, false, true, false}));
  for (size_t i = 1; i < d.centreLuma.size(); ++i) EXPECT_GT(d.centreLuma[i], d.centreLuma[i - 1] + 15);
  EXPECT_EQ(LinesWith("[amf] goi #1 key=1 hasCfg=").size(), 1u);
  EXPECT_EQ(LinesWith("[amf] goi #4 key=1").size(), 1u);
}

// The direct path converts with the GPU's NV12 pass and tells the runtime so:
// a player shows the colours that went in.
TEST_F(EncoderHwAmfTest, DirectPathShowsTheColoursItWasGiven) {
  using namespace encode_test;
  EncoderHW enc(host::kBackendAmf, host::kCodecH264);
  ASSERT_TRUE(enc.Init(kColourSize, kColourSize, 30, 8000, dev_, dev_->ImmediateContext(), false, nullptr));
  ASSERT_EQ(enc.CodecContext(), nullptr);
  std::vector<std::vector<uint8_t>> packets;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(enc.EncodeFrame(ColourBlocks(*dev_), [&](const uint8_t* p, uint64_t n, int64_t) {
      packets.emplace_back(p, p + n);
    }));
  const Shown shown = Show(0, packets, {});
  EXPECT_EQ(shown.frames, 3);
  ExpectTrueColours(shown, 3);
}

struct FallbackCase {
  const char* what;
  const char* sysmemEnv;
  std::function<void(fake_amf::Script&)> script;
  const char* line;
  bool componentMade;
};

// A direct path that cannot start, or is turned off, leaves FFmpeg's AMF
// encoder on NV12 system-memory frames.
TEST_F(EncoderHwAmfTest, FallsBackToFfmpegsAmfEncoder) {
  const FallbackCase cases[] = {
      {"component refused", nullptr, [](auto& s) { s.createComponentResult = fake_amf::kFail; },
       "[encoder] AMF truc tiep khong dung duoc (CreateComponent AMF_RESULT=1 (AMF_FAIL)) -> lui ve FFmpeg h264_amf "
       "sysmem",
       true},
      {"mandatory property", nullptr, [](auto& s) { s.refusedProperties = {"Usage"}; },
       "[encoder] AMF truc tiep khong dung duoc (property bat buoc (usage/framesize) khong dat duoc) -> lui ve FFmpeg "
       "h264_amf sysmem",
       true},
      {"QEL_AMF_SYSMEM=1", "1", [](auto&) {}, "[encoder] QEL_AMF_SYSMEM=1 -> AMD ep duong FFmpeg sysmem (A/B)", false},
      {"QEL_AMF_SYSMEM=12345678", "12345678", [](auto&) {},
       "[encoder] QEL_AMF_SYSMEM=1 -> AMD ep duong FFmpeg sysmem (A/B)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    encode_test::ScopedEnv env("QEL_AMF_SYSMEM", c.sysmemEnv);
    {
      std::lock_guard lock(fake_->mu);
      fake_->script = {};
      fake_->record = {};
      c.script(fake_->script);
    }
    const size_t before = LinesWith(c.line).size();
    auto enc = Make();
    ASSERT_TRUE(enc);
    EXPECT_NE(enc->CodecContext(), nullptr);
    EXPECT_EQ(LinesWith(c.line).size(), before + 1);
    EXPECT_EQ(Record().componentIds.empty(), !c.componentMade);
    std::vector<std::vector<uint8_t>> packets;
    std::vector<int64_t> pts;
    ASSERT_TRUE(EncodeFrames(*enc, 3, -1, packets, pts));
    const Decoded d = Decode(0, packets, enc->ConfigBytes());
    EXPECT_EQ(d.count, 3);
  }
  EXPECT_EQ(LinesWith(", input=NV12 (GPU convert, sysmem).").size(), 4u);
  // Any other value keeps the direct path.
  encode_test::ScopedEnv env("QEL_AMF_SYSMEM", "0");
  {
    std::lock_guard lock(fake_->mu);
    fake_->script = {};
  }
  auto enc = Make();
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->CodecContext(), nullptr);
}

// A failed direct frame on a healthy GPU switches the direct path off for
// later encoders of the process; the running one keeps it, and a key-frame
// request of the failed frame carries over.
TEST_F(EncoderHwAmfTest, FrameFailureTurnsTheDirectPathOffForLaterSessions) {
  EXPECT_EXIT(
      {
        bool ok = true;
        auto enc = Make();
        ok &= Check(enc && !enc->CodecContext(), "direct path");
        std::vector<std::vector<uint8_t>> packets;
        std::vector<int64_t> pts;
        ok &= Check(EncodeFrames(*enc, 2, -1, packets, pts), "first frames");
        Script([](auto& s) { s.submitResult = fake_amf::kFail; });
        enc->RequestKeyFrame();
        ok &= Check(!enc->EncodeFrame(Frame(kW, kH, 100, FORMAT_B8G8R8A8_UNORM), [](const uint8_t*, uint64_t, int64_t) {}),
                    "frame fails");
        ok &= Check(host::AmfDirectDisabled(), "switched off");
        ok &= Check(LinesWith("EncodeFrame(AMF direct): loi o khung 2 -> TAT AMF truc tiep, phien sau dung FFmpeg sysmem")
                            .size() == 1,
                    "failure line");
        Script([](auto& s) { s = {}; });
        {
          std::lock_guard lock(fake_->mu);
          fake_->record = {};
        }
        ok &= Check(EncodeFrames(*enc, 1, -1, packets, pts), "running encoder keeps the direct path");
        const auto props = Record().surfaceProperties;
        ok &= Check(props.size() == 1 && !props[0].empty() && props[0][0].first == "ForcePictureType",
                    "key request carried over");
        auto next = Make();
        ok &= Check(next && next->CodecContext(), "next session on FFmpeg");
        ok &= Check(LinesWith("[encoder] AMF truc tiep da tat trong phien nay (loi truoc do) -> FFmpeg sysmem").size() == 1,
                    "off line");
        TempRootTest::TearDown();  // the child's own folders
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Without the runtime the first session falls back with the load error, and
// later ones fail the same way without a new attempt, even once it is installed.
TEST_F(EncoderHwAmfTest, MissingRuntimeIsTriedOncePerProcess) {
  EXPECT_EXIT(
      {
        bool ok = true;
        const auto installed = platform::SystemLibraryFolder() / "amfrt64.dll";
        std::filesystem::remove(installed);
        const std::string line =
            "[encoder] AMF truc tiep khong dung duoc (khong tai duoc amfrt64.dll (may khong co driver AMD?) err=126) "
            "-> lui ve FFmpeg h264_amf sysmem";
        auto first = Make();
        ok &= Check(first && first->CodecContext(), "first session on FFmpeg");
        std::filesystem::create_symlink(QEL_FAKE_AMF_PATH, installed);
        auto second = Make();
        ok &= Check(second && second->CodecContext(), "second session on FFmpeg");
        ok &= Check(LinesWith(line).size() == 2, "two fallback lines");
        ok &= Check(Record().initCalls == 0, "no second load");
        ok &= Check(!host::AmfDirectDisabled(), "not switched off");
        TempRootTest::TearDown();  // the child's own folders
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace amf_test
