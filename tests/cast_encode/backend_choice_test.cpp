// Backend order, preference, QEL_FORCE_ENCODER, capability probes and the GPU list.
#include <gtest/gtest.h>

#include "host/cast/encode/video_encoder.h"
#include "tests/cast_encode/encode_fixture.h"

namespace encode_test {
namespace {

using host::EncoderBackend;

// These tests give the encoder chooser a made-up list of GPUs and check which backend it settles
// on, both from the returned value and from the lines it logs. A typical case sets the adapters,
// creates a device on the capturing GPU, sets a preference or a forced name, then asks for an
// encoder or for capabilities. Adapter list and preference are set through free functions rather
// than passed along, so they must be in place before the call that reads them. The preference
// would outlive a test, so the teardown puts it back to automatic (-1).
class BackendChoiceTest : public EncodeFixture {
 protected:
  void TearDown() override {
    host::SetEncoderGpuPreference(-1);
    EncodeFixture::TearDown();
  }
};

TEST(BackendNames, ParseAndPreference) {
  const std::pair<const char*, int32_t> parsed[] = {{"auto", -1}, {"nvenc", 0}, {"amf", 1}, {"qsv", 2}};
  for (auto [text, want] : parsed) {
    // 99 is no valid result, so a parse that returns true without writing its output still fails
    // the next check.
    int32_t v = 99;
    EXPECT_TRUE(host::ParseEncoderBackend(text, &v)) << text;
    EXPECT_EQ(v, want) << text;
  }
  // Names must match exactly: a capital letter or a trailing space is enough to be refused.
  for (const char* text : {"Nvenc", "AMF", "qsv ", ""}) {
    int32_t v = 99;
    EXPECT_FALSE(host::ParseEncoderBackend(text, &v)) << text;
  }
  // Only 0 to 2 are kept as a choice; anything outside, such as 3 or -7, is stored as -1, the
  // automatic mode.
  for (auto [in, stored] : {std::pair{2, 2}, std::pair{3, -1}, std::pair{0, 0}, std::pair{-7, -1}}) {
    host::SetEncoderGpuPreference(in);
    EXPECT_EQ(host::GetEncoderGpuPreference(), stored) << in;
  }
  // This test runs without the fixture, so it has to undo the last stored preference itself.
  host::SetEncoderGpuPreference(-1);
  // Unknown numbers still yield a usable encoder name: backend 7 is treated as NVENC and codec 9
  // as AV1. The display name of an unknown codec is "?" instead.
  EXPECT_STREQ(host::EncoderNameFor(7, host::kCodecH265), "hevc_nvenc");
  EXPECT_STREQ(host::EncoderNameFor(host::kBackendQsv, 9), "av1_qsv");
  EXPECT_STREQ(host::VideoCodecName(3), "?");
  EXPECT_STREQ(host::EncoderBackendShortName(-1), "auto");
}

TEST(BackendOrder, ByCaptureVendor) {
  using V = std::vector<EncoderBackend>;
  // The capturing GPU's own backend leads, so AMD gives AMF, NVENC, QSV. Vendors without a
  // backend, 0x1414 and 0 here, get the same order as NVIDIA.
  EXPECT_EQ(host::BackendOrderForVendor(0x1002), (V{1, 0, 2}));
  EXPECT_EQ(host::BackendOrderForVendor(0x8086), (V{2, 1, 0}));
  EXPECT_EQ(host::BackendOrderForVendor(0x10DE), (V{0, 1, 2}));
  EXPECT_EQ(host::BackendOrderForVendor(0x1414), (V{0, 1, 2}));
  EXPECT_EQ(host::BackendOrderForVendor(0), (V{0, 1, 2}));
}

// One row of the preference table. A want of -1 means nothing has to be moved to the front,
// because the capture vendor's order already starts correctly or no hardware adapter qualifies.
struct PreferCase {
  std::vector<platform::AdapterDesc> adapters;  // the first is the high-performance adapter
  int32_t preference;
  uint32_t captureVendor;
  EncoderBackend want;
};

TEST_F(BackendChoiceTest, PreferredBackend) {
  platform::AdapterDesc soft{0x40000004ull, "Basic Render Driver", 0x1414, platform::kAdapterFlagSoftware, 0, 0, 0, false};
  platform::AdapterDesc softNvidia = kNvidia;
  softNvidia.flags = platform::kAdapterFlagSoftware;
  // Example: with AMD as the high-performance adapter and NVIDIA capturing, the order would be 0,
  // 1, 2, so AMF (1) is returned for promotion. In the last row QSV is returned although no Intel
  // adapter is listed: a user choice is not checked against the list.
  const PreferCase cases[] = {
      {{kNvidia, kAmd}, -1, 0x1002, host::kBackendNvenc},  // promoted over the AMD capture GPU
      {{kNvidia, kAmd}, -1, 0x10DE, -1},                   // already first
      {{kAmd, kNvidia}, -1, 0x10DE, host::kBackendAmf},
      {{soft, softNvidia, kIntel}, -1, 0x1002, host::kBackendQsv},  // software adapters skipped
      {{soft}, -1, 0x1002, -1},
      {{kNvidia, kAmd}, 0, 0x10DE, host::kBackendNvenc},  // a user choice stands even at the head
      {{kNvidia}, 2, 0x10DE, host::kBackendQsv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.adapters[0].description + " pref " + std::to_string(c.preference));
    platform::gpu::SetAdapters(c.adapters, 0);
    host::SetEncoderGpuPreference(c.preference);
    EXPECT_EQ(host::PreferredEncoderBackend(c.captureVendor), c.want);
  }
}

TEST_F(BackendChoiceTest, AutomaticPromotionOfTheHighPerformanceGpu) {
  // Index 1 picks the high-performance adapter, so NVIDIA has that role while AMD, first in the
  // list, does the capturing.
  platform::gpu::SetAdapters({kAmd, kNvidia}, 1);  // NVIDIA enumerates first
  auto dev = DeviceOn(kAmd.luid);
  auto enc = host::ChooseEncoderBackends(256, 256, 30, 2000, host::kCodecH264, dev, dev->ImmediateContext(), false,
                                         nullptr);
  ASSERT_TRUE(enc);
  // By vendor order alone AMF would come first for this AMD device; NVENC here proves the
  // promotion took effect.
  EXPECT_EQ(enc->Backend(), host::kBackendNvenc);
  EXPECT_EQ(LinesWith("[encoder] Tu dong - uu tien card hieu nang cao: NVENC (NVIDIA) (thu truoc, hong thi lui ve thu "
                      "tu theo card chup)")
                .size(),
            1u);
  EXPECT_EQ(LinesWith("[encoder] GPU VendorId=0x1002, codec yeu cau: H.264 -> thu encoder uu tien: NVENC (NVIDIA)").size(),
            1u);
  EXPECT_EQ(LinesWith("[encoder] DUNG encoder: NVENC (NVIDIA) / H.264 (Tu dong: card hieu nang cao)").size(), 1u);
}

TEST_F(BackendChoiceTest, UserChoiceAtTheHeadIsStillNamed) {
  platform::gpu::SetAdapters({kNvidia}, 0);
  // NVENC already heads the order for this GPU, so automatic mode would have nothing to promote
  // and no origin to log.
  host::SetEncoderGpuPreference(host::kBackendNvenc);
  auto dev = DeviceOn(kNvidia.luid);
  auto enc = host::ChooseEncoderBackends(256, 256, 30, 2000, host::kCodecH264, dev, dev->ImmediateContext(), false,
                                         nullptr);
  ASSERT_TRUE(enc);
  EXPECT_EQ(LinesWith("[encoder] GPU ma hoa nguoi dung chon: NVENC (NVIDIA)").size(), 1u);
  EXPECT_EQ(LinesWith("[encoder] DUNG encoder: NVENC (NVIDIA) / H.264 (GPU nguoi dung chon)").size(), 1u);
}

TEST_F(BackendChoiceTest, WithoutAnyEncoderGpuTheLogNamesTheSoftwareEncoder) {
  // The stand-in's own adapter: no NVIDIA, AMD or Intel GPU.
  auto dev = DeviceOn(0);
  auto enc = host::ChooseEncoderBackends(256, 256, 30, 2000, host::kCodecH264, dev, dev->ImmediateContext(), false,
                                         nullptr);
  ASSERT_TRUE(enc);
  (void)host::QueryEncoderCaps(0);
  EXPECT_EQ(LinesWith("[encoder] DUNG encoder: ma hoa phan mem libx264 / H.264").size(), 1u);
  EXPECT_EQ(LinesWith("[encoder] H.264 initialized (ma hoa phan mem libx264) 256x256 @ 30 FPS, 2000 kbps.").size(), 1u);
  EXPECT_EQ(LinesWith("backend=ma hoa phan mem libx264 h264=1").size(), 1u);
  // Neither the absent GPU's encoder nor its options are named.
  EXPECT_TRUE(LinesWith("NVENC").empty());
  EXPECT_TRUE(LinesWith("nvenc").empty());
  // The notice may be missing from this test's log, so only repetition is ruled out.
  EXPECT_LE(LinesWith("[encoder] May nay khong co GPU ma hoa NVIDIA, AMD hay Intel").size(), 1u);
}

TEST_F(BackendChoiceTest, ForcedEncoderReplacesTheOrder) {
  platform::gpu::SetAdapters({kNvidia, kAmd, kIntel}, 0);
  auto dev = DeviceOn(kNvidia.luid);
  // Matching is case-sensitive: "AMF" is as unknown as "x", and an unknown value forces NVENC
  // instead of being ignored.
  const std::tuple<const char*, EncoderBackend, const char*> cases[] = {
      {"qsv", host::kBackendQsv, "QSV (Intel)"},
      {"amf", host::kBackendAmf, "AMF (AMD)"},
      {"AMF", host::kBackendNvenc, "NVENC (NVIDIA)"},
      {"x", host::kBackendNvenc, "NVENC (NVIDIA)"},
  };
  for (auto [value, want, longName] : cases) {
    SCOPED_TRACE(value);
    ScopedEnv force("QEL_FORCE_ENCODER", value);
    auto enc = host::ChooseEncoderBackends(256, 256, 30, 2000, host::kCodecH264, dev, dev->ImmediateContext(), false,
                                           nullptr);
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->Backend(), want);
    EXPECT_EQ(LinesWith(std::string("[encoder] QEL_FORCE_ENCODER=") + value + " -> ep backend " + longName).size(), 1u);
    // Two of the cases end on NVENC, so this line can occur more than once; the last match belongs
    // to the current case.
    const auto used = LinesWith(std::string("[encoder] DUNG encoder: ") + longName + " / H.264");
    ASSERT_FALSE(used.empty());
    EXPECT_TRUE(used.back().ends_with("/ H.264"));  // a forced backend names no origin
  }
  // Sixteen characters or more: ignored, the default order runs.
  ScopedEnv force("QEL_FORCE_ENCODER", "qsvqsvqsvqsvqsvq");
  auto enc = host::ChooseEncoderBackends(256, 256, 30, 2000, host::kCodecH264, dev, dev->ImmediateContext(), false,
                                         nullptr);
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->Backend(), host::kBackendNvenc);
  // NVENC is also what an unknown forced value would give, so the backend alone proves nothing;
  // the absent log line shows that the value was ignored.
  EXPECT_TRUE(LinesWith("QEL_FORCE_ENCODER=qsvqsv").empty());
}

TEST_F(BackendChoiceTest, TenBitH264FindsNoBackend) {
  platform::gpu::SetAdapters({kNvidia}, 0);
  auto dev = DeviceOn(kNvidia.luid);
  auto enc = host::ChooseEncoderBackends(256, 256, 30, 2000, host::kCodecH264, dev, dev->ImmediateContext(), true,
                                         nullptr);
  EXPECT_FALSE(enc);
  // All three backends are tried and each logs its failure before the chooser gives up and returns
  // null.
  EXPECT_EQ(LinesWith(" khong dung duoc, thu backend ke tiep...").size(), 3u);
  EXPECT_EQ(LinesWith("[encoder] KHONG backend nao chay duoc voi codec H.264 10-bit!").size(), 1u);
}

// Probes run once per backend; the answer is cached per (vendor, preference).
TEST_F(BackendChoiceTest, CapsAreProbedOnceAndCached) {
  platform::gpu::SetAdapters({kNvidia, kAmd}, 0);
  const host::EncoderCaps first = host::QueryEncoderCaps(0x10DE);
  EXPECT_EQ(first.backend, host::kBackendNvenc);
  EXPECT_TRUE(first.h264);  // H.264 is present on this machine through the software encoder
  EXPECT_EQ(first.h265, host::ProbeEncoder("hevc_nvenc"));
  // Taken after the direct probe above, so the count covers it and any later rise comes from the
  // repeated query.
  const int probes = host::EncoderProbeCount();
  EXPECT_EQ(host::QueryEncoderCaps(0x10DE), first);
  EXPECT_EQ(host::EncoderProbeCount(), probes);
  EXPECT_EQ(LinesWith("[encoder] Caps (vendor 0x10de): backend=NVENC (NVIDIA) h264=1").size(), 1u);

  // Same vendor, new preference: this is a separate cache entry, filled and logged on its own.
  host::SetEncoderGpuPreference(host::kBackendAmf);
  const host::EncoderCaps amf = host::QueryEncoderCaps(0x10DE);
  EXPECT_EQ(amf.backend, host::kBackendAmf);
  EXPECT_FALSE(amf.bit10);  // ten-bit only on NVENC, and both records must offer it
  EXPECT_EQ(LinesWith("[encoder] Caps (vendor 0x10de, GPU chon AMF (AMD)): backend=AMF (AMD) h264=1").size(), 1u);
  const int afterAmf = host::EncoderProbeCount();
  // Asking for the backend directly must reuse the AMF probes; the count compared below would rise
  // otherwise.
  EXPECT_EQ(host::BackendCaps(host::kBackendAmf).backend, host::kBackendAmf);
  host::SetEncoderGpuPreference(-1);
  EXPECT_EQ(host::QueryEncoderCaps(0x10DE), first);
  EXPECT_EQ(host::EncoderProbeCount(), afterAmf);
  // The closing bracket right after the vendor keeps the AMF line out of the match. One line after
  // three automatic queries shows that cached answers are not logged again.
  EXPECT_EQ(LinesWith("[encoder] Caps (vendor 0x10de)").size(), 1u);
}

TEST_F(BackendChoiceTest, GpuListJoinsAdaptersOfOneVendor) {
  platform::AdapterDesc nv2 = kNvidia;
  nv2.luid = 0x50000005ull;
  platform::AdapterDesc nvSame = kNvidia;
  nvSame.luid = 0x60000006ull;
  nv2.description = "GeForce Second";
  platform::AdapterDesc other{0x70000007ull, "Other GPU", 0x1234, 0, 0, 0, 0, false};
  platform::AdapterDesc soft{0x40000004ull, "Basic Render Driver", 0x1414, platform::kAdapterFlagSoftware, 0, 0, 0, false};
  // The three NVIDIA adapters are deliberately not adjacent, so joining has to work across the
  // whole list. The unknown vendor and the software adapter must drop out.
  platform::gpu::SetAdapters({kNvidia, other, kIntel, nvSame, soft, nv2}, 0);
  const auto list = host::ListEncoderGpus(0x8086);
  ASSERT_EQ(list.size(), 2u);
  // Equal descriptions are merged: three NVIDIA adapters give two names, since one repeats
  // "GeForce Test".
  EXPECT_EQ(list[0], (host::EncoderGpuEntry{host::kBackendNvenc, "GeForce Test + GeForce Second", 0x10DE, false}));
  EXPECT_EQ(list[1], (host::EncoderGpuEntry{host::kBackendQsv, "Iris Test", 0x8086, true}));
  // Vendor 0 matches no GPU, so the Intel entry loses the capture mark it had above.
  EXPECT_FALSE(host::ListEncoderGpus(0)[1].capture);
}

}  // namespace
}  // namespace encode_test
