// The direct AMD encoder against the stand-in runtime.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <thread>

#include "host/cast/encode/amf/amf_direct_encoder.h"
#include "tests/cast_amf/amf_fixture.h"

namespace amf_test {
namespace {

using host::AmfDirectEncoder;
using Props = std::vector<std::pair<std::string, std::string>>;

struct Packet {
  std::vector<uint8_t> bytes;
  bool key;
};

class AmfDirectTest : public AmfFixture {
 protected:
  // Checks with EXPECT because a gtest ASSERT needs a function returning void. After a failed Init
  // the encoder is therefore still returned, and the test goes on with the failure already
  // reported.
  std::unique_ptr<AmfDirectEncoder> Make(host::VideoCodec codec, int w, int h, int fps = 60, int kbps = 8000) {
    auto enc = std::make_unique<AmfDirectEncoder>();
    std::string error;
    EXPECT_TRUE(enc->Init(dev_, dev_->ImmediateContext(), w, h, fps, kbps, codec, &error)) << error;
    EXPECT_TRUE(dev_->GetMultithreadProtected()) << "the runtime's threads share the context";
    return enc;
  }
  // Encodes one frame of the level; the packets it gives are appended to out.
  bool Encode(AmfDirectEncoder& enc, uint32_t w, uint32_t h, uint8_t level, bool force, int64_t index,
              std::vector<Packet>& out) {
    auto frame = Frame(w, h, level);
    return enc.Encode(frame.get(), force, index, [&](const uint8_t* p, size_t n, bool key) {
      // The inner braces pick the vector's iterator-range constructor, so the packet owns a copy
      // of the n bytes and doesn't depend on the callback's pointer afterwards.
      out.push_back({{p, p + n}, key});
    });
  }
  // Drops the key flags, since Decode takes bare packet bytes and finds key frames by itself.
  static std::vector<std::vector<uint8_t>> Bytes(const std::vector<Packet>& packets) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& p : packets) out.push_back(p.bytes);
    return out;
  }
};

// One Init call with the component and the exact property list it must lead to. Props is a vector
// of pairs, so a changed order fails the comparison just like a changed value.
struct ConfigCase {
  host::VideoCodec codec;
  int width, height, fps, kbps;
  const char* component;
  Props properties;
};

// Every property in the order set, with its value; fps 0 counts as 60 everywhere.
TEST_F(AmfDirectTest, ConfigurationFollowsTheCodecTables) {
  // Shared by the 60 fps case and the fps 0 case, which must give identical lists. The buffer size
  // is three frames of bitrate with the division truncated first: 40000000 / 60 = 666666, times 3
  // = 1999998.
  const Props h264_1080p60 = {
      {"Usage", "1"}, {"FrameSize", "1920x1080"}, {"FrameRate", "60/1"}, {"Profile", "100"},
      {"QualityPreset", "1"}, {"RateControlMethod", "1"}, {"TargetBitrate", "40000000"},
      {"PeakBitrate", "40000000"}, {"VBVBufferSize", "1999998"}, {"BPicturesPattern", "0"},
      {"MaxNumRefFrames", "1"}, {"IDRPeriod", "9999"}, {"IntraRefreshMBsNumberPerSlot", "136"},
      {"InColorProfile", "1"}, {"OutColorProfile", "1"}, {"OutColorTransferChar", "1"},
      {"OutColorPrimaries", "1"}, {"QueryTimeout", "50"}};
  // The same buffer arithmetic holds for the other codecs: 8000000 / 60 = 133333, times 3 = 399999
  // for H.265 at fps 0, and 2000000 / 30 = 66666, times 3 = 199998 for AV1.
  const ConfigCase cases[] = {
      {host::kCodecH264, 1920, 1080, 60, 40000, "AMFVideoEncoderVCE_AVC", h264_1080p60},
      {host::kCodecH264, 1920, 1080, 0, 40000, "AMFVideoEncoderVCE_AVC", h264_1080p60},
      {host::kCodecH265, 1280, 720, 0, 8000, "AMFVideoEncoderHW_HEVC",
       {{"HevcUsage", "1"}, {"HevcFrameSize", "1280x720"}, {"HevcFrameRate", "60/1"}, {"HevcProfile", "1"},
        {"HevcQualityPreset", "10"}, {"HevcRateControlMethod", "3"}, {"HevcTargetBitrate", "8000000"},
        {"HevcPeakBitrate", "8000000"}, {"HevcVBVBufferSize", "399999"}, {"HevcMaxNumRefFrames", "1"},
        {"LowLatencyInternal", "true"}, {"HevcGOPSize", "9999"}, {"HevcGOPSPerIDR", "1"},
        {"HevcHeaderInsertionMode", "2"}, {"HevcInColorProfile", "1"}, {"HevcOutColorProfile", "1"},
        {"HevcQueryTimeout", "50"}}},
      {host::kCodecAv1, 256, 144, 30, 2000, "AMFVideoEncoderHW_AV1",
       {{"Av1Usage", "2"}, {"Av1FrameSize", "256x144"}, {"Av1FrameRate", "30/1"}, {"Av1QualityPreset", "100"},
        {"Av1RateControlMethod", "3"}, {"Av1TargetBitrate", "2000000"}, {"Av1PeakBitrate", "2000000"},
        {"Av1VBVBufferSize", "199998"}, {"Av1MaxNumRefFrames", "1"}, {"Av1EncodingLatencyMode", "3"},
        {"Av1GOPSize", "9999"}, {"Av1HeaderInsertionMode", "2"}, {"Av1AlignmentMode", "3"},
        {"Av1InputColorProfile", "1"}, {"Av1OutputColorProfile", "1"}, {"Av1QueryTimeout", "50"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.component) + " fps " + std::to_string(c.fps));
    {
      // The inner block releases the mutex before Make and Record, which takes the same mutex.
      // Without the reset, the lists would still hold the previous case's component and
      // properties.
      std::lock_guard lock(fake_->mu);
      fake_->record = {};
    }
    auto enc = Make(c.codec, c.width, c.height, c.fps, c.kbps);
    const fake_amf::Record r = Record();
    EXPECT_EQ(r.componentIds, std::vector<std::string>{c.component});
    // A single 111 means that DirectX 11.1 was accepted at the first attempt, so 11.0 was not
    // tried.
    EXPECT_EQ(r.dxVersions, std::vector<int>{111});
    EXPECT_EQ(r.componentProperties, c.properties);
    // The extradata is read after initialisation (libaom gives none at start).
    if (c.codec != host::kCodecAv1) {
      EXPECT_FALSE(r.extraData.empty());
    }
    EXPECT_EQ(enc->ConfigBytes(), r.extraData);
    EXPECT_EQ(enc->RuntimeVersion(), "1.4.36.2");
  }
}

// dxVersions lists the DirectX versions tried, in order; an empty list means Init stopped before
// that step. The terminate counts tell how far it got: 1 and 0 mean that a context existed but no
// component yet.
struct InitFailure {
  const char* what;
  std::function<void(fake_amf::Script&)> script;
  std::string error;  // empty: Init succeeds
  std::vector<int> dxVersions;
  int contextTerminates = 0, componentTerminates = 0;  // after a failure
};

// Each step's failure names itself and leaves the encoder shut down; refused
// optional properties only cost a log line.
TEST_F(AmfDirectTest, InitFailuresNameTheirStep) {
  // The rows follow the order of Init's steps. A refused 11.1 leads to a second attempt with 11.0,
  // hence {111, 110}, and becomes an error only when 11.0 is refused too.
  const InitFailure cases[] = {
      {"context", [](auto& s) { s.createContextResult = fake_amf::kFail; }, "CreateContext AMF_RESULT=1 (AMF_FAIL)", {}},
      {"11.1 only", [](auto& s) { s.initDx11_1Result = fake_amf::kFail; }, "", {111, 110}},
      {"both DX11", [](auto& s) { s.initDx11_1Result = s.initDx11_0Result = 99; }, "InitDX11 AMF_RESULT=99", {111, 110}, 1, 0},
      {"component", [](auto& s) { s.createComponentResult = fake_amf::kNotSupported; },
       "CreateComponent AMF_RESULT=7 (kh?ng h? tr?)", {111}, 1, 0},
      {"usage", [](auto& s) { s.refusedProperties = {"Usage"}; }, "property bat buoc (usage/framesize) khong dat duoc",
       {111}, 1, 1},
      {"frame size", [](auto& s) { s.refusedProperties = {"FrameSize"}; },
       "property bat buoc (usage/framesize) khong dat duoc", {111}, 1, 1},
      {"optional", [](auto& s) { s.refusedProperties = {"Profile", "QueryTimeout"}; }, "", {111}},
      {"init", [](auto& s) { s.componentInitResult = fake_amf::kFail; },
       "encoder Init(NV12 320x240) AMF_RESULT=1 (AMF_FAIL)", {111}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(fake_->mu);
      // Starts from a default script, so a case carries only its own refusal and not those of the
      // rows before it.
      fake_->script = {};
      fake_->record = {};
      c.script(fake_->script);
    }
    AmfDirectEncoder enc;
    std::string error;
    EXPECT_EQ(enc.Init(dev_, dev_->ImmediateContext(), 320, 240, 30, 4000, host::kCodecH264, &error), c.error.empty());
    EXPECT_EQ(error, c.error);
    const fake_amf::Record r = Record();
    EXPECT_EQ(r.dxVersions, c.dxVersions);
    // Terminates are compared only after a failure, because a successfully started encoder is
    // still alive here and shuts down at the end of the iteration.
    if (!c.error.empty()) {
      // Shut down at once: what was made is terminated.
      EXPECT_EQ(r.contextTerminates, c.contextTerminates);
      EXPECT_EQ(r.componentTerminates, c.componentTerminates);
      std::vector<Packet> out;
      EXPECT_FALSE(Encode(enc, 320, 240, 50, false, 0, out));
    }
  }
  // Each of these properties is refused in exactly one row, so one line over the whole loop is
  // right. The wording separates the two mandatory properties, which fail Init, from the optional
  // ones, which are skipped.
  EXPECT_EQ(LinesWith("[amf] property 'Usage' THAT BAI AMF_RESULT=1 (AMF_FAIL)").size(), 1u);
  EXPECT_EQ(LinesWith("[amf] property 'FrameSize' THAT BAI AMF_RESULT=1 (AMF_FAIL)").size(), 1u);
  EXPECT_EQ(LinesWith("[amf] property 'Profile' bo qua AMF_RESULT=1 (AMF_FAIL)").size(), 1u);
  EXPECT_EQ(LinesWith("[amf] property 'QueryTimeout' bo qua AMF_RESULT=1 (AMF_FAIL)").size(), 1u);
}

// The properties expected on the input surface of a forced key frame, in the order they are set;
// the names differ per codec.
struct CodecCase {
  host::VideoCodec codec;
  Props forced;  // set on the forced frame's surface only
};

// Frames decode back in order at their levels; the first output and a forced
// frame are key frames, and only the forced frame's surface carries the codec's
// key-frame properties.
TEST_F(AmfDirectTest, FramesDecodeAndKeyFramesAreForcedPerCodec) {
  const CodecCase cases[] = {
      {host::kCodecH264, {{"ForcePictureType", "2"}, {"InsertSPS", "true"}, {"InsertPPS", "true"}}},
      {host::kCodecH265, {{"HevcForcePictureType", "2"}, {"HevcInsertHeader", "true"}}},
      {host::kCodecAv1, {{"Av1ForceFrameType", "1"}}},
  };
  constexpr uint32_t kW = 128, kH = 96;
  for (const auto& c : cases) {
    SCOPED_TRACE(host::VideoCodecName(c.codec));
    {
      std::lock_guard lock(fake_->mu);
      fake_->record = {};
    }
    auto enc = Make(c.codec, kW, kH, 30, 2000);
    std::vector<Packet> packets;
    // Levels run from 40 to 190 in steps of 30, so the decoded order can be told from brightness
    // alone. Frame 4 is the forced one, well away from frame 0, which is a key frame anyway.
    for (int i = 0; i < 6; ++i)
      ASSERT_TRUE(Encode(*enc, kW, kH, static_cast<uint8_t>(40 + 30 * i), i == 4, i, packets));
    // Six frames in and six packets out: nothing may remain queued in the encoder, as no flush
    // follows.
    ASSERT_EQ(packets.size(), 6u);
    EXPECT_EQ(enc->OutputCount(), 6);
    std::vector<bool> keys;
    for (const auto& p : packets) keys.push_back(p.key);
    EXPECT_EQ(keys, (std::vector<bool>{true, false, false, false, true, false}));

    const fake_amf::Record r = Record();
    ASSERT_EQ(r.surfaceProperties.size(), 6u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(r.surfaceProperties[i], i == 4 ? c.forced : Props{}) << i;
    // The timestamp is the frame index times 10000, whatever the frame rate: index 3 gives 30000
    // even though this encoder runs at 30 fps.
    EXPECT_EQ(r.pts, (std::vector<int64_t>{0, 10000, 20000, 30000, 40000, 50000}));

    std::vector<uint8_t> config = enc->ConfigBytes();
    const Decoded d = Decode(c.codec, Bytes(packets), config);
    ASSERT_EQ(d.count, 6);
    EXPECT_EQ(d.width, static_cast<int>(kW));
    EXPECT_EQ(d.height, static_cast<int>(kH));
    EXPECT_TRUE(d.key[0]);
    EXPECT_TRUE(d.key[4]);
    // Neighbouring levels were sent 30 apart; asking for more than 15 leaves room for coding loss
    // but still catches a swapped or repeated frame.
    for (size_t i = 1; i < d.centreLuma.size(); ++i) EXPECT_GT(d.centreLuma[i], d.centreLuma[i - 1] + 15);
  }
}

// Without a readable output type the first output is taken as a key frame, the
// rest as not; without extradata the encoder still runs and says so.
TEST_F(AmfDirectTest, MissingOutputTypeAndExtraData) {
  // Must come before Make, because the extradata is read during Init.
  Script([](auto& s) {
    s.noOutputType = true;
    s.noExtraData = true;
  });
  auto enc = Make(host::kCodecH264, 64, 64);
  EXPECT_TRUE(enc->ConfigBytes().empty());
  EXPECT_EQ(LinesWith("[amf] khong doc duoc ExtraData (SPS/PPS) — dua vao header in-band").size(), 1u);
  std::vector<Packet> packets;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Encode(*enc, 64, 64, 90, false, i, packets));
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_TRUE(packets[0].key);
  EXPECT_FALSE(packets[1].key);
  EXPECT_FALSE(packets[2].key);
}

// What one scripted answer does to a single frame. submits counts the refused attempts too, so
// three input-full answers and one acceptance make 4.
struct SubmitCase {
  const char* what;
  std::function<void(fake_amf::Script&)> script;
  bool ok;
  int submits;
  const char* line;  // expected once when not empty
};

TEST_F(AmfDirectTest, InputFullRepeatAndRefusals) {
  // The input-full rows mark the limit of ten attempts: nine refusals still leave the tenth to
  // succeed, while ten use them all up and the frame fails. A plain refusal is not retried, and a
  // refused surface never reaches the submit.
  const SubmitCase cases[] = {
      {"input full 3 times", [](auto& s) { s.inputFullAnswers = 3; }, true, 4, ""},
      {"input full 9 times", [](auto& s) { s.inputFullAnswers = 9; }, true, 10, ""},
      {"input full 10 times", [](auto& s) { s.inputFullAnswers = 10; }, false, 10,
       "[amf] SubmitInput AMF_RESULT=25 (AMF_INPUT_FULL)"},
      {"submit refused", [](auto& s) { s.submitResult = fake_amf::kFail; }, false, 1,
       "[amf] SubmitInput AMF_RESULT=1 (AMF_FAIL)"},
      {"repeat 20 times", [](auto& s) { s.repeatAnswers = 20; }, true, 1, ""},
      {"query error", [](auto& s) { s.queryResult = 42; }, false, 1, "[amf] QueryOutput AMF_RESULT=42"},
      {"surface refused", [](auto& s) { s.createSurfaceResult = fake_amf::kFail; }, false, 0,
       "[amf] CreateSurfaceFromDX11Native AMF_RESULT=1 (AMF_FAIL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Made while the script is at its defaults, so Init succeeds and the case's script touches
    // only the frame.
    auto enc = Make(host::kCodecH264, 64, 64);
    {
      std::lock_guard lock(fake_->mu);
      fake_->record = {};
      c.script(fake_->script);
    }
    std::vector<Packet> packets;
    EXPECT_EQ(Encode(*enc, 64, 64, 80, false, 0, packets), c.ok);
    EXPECT_EQ(packets.size(), c.ok ? 1u : 0u);
    const fake_amf::Record r = Record();
    EXPECT_EQ(r.submits, c.submits);
    // Twenty repeat answers plus the one that delivers the packet make 21 queries. The check hangs
    // on the label's text, so a renamed row must be renamed here as well.
    if (std::string(c.what) == "repeat 20 times") {
      EXPECT_EQ(r.queries, 21);
    }
    // An empty line means that no message is checked. The expected messages differ between rows,
    // so each is found once although the log is not cleared.
    if (*c.line) {
      EXPECT_EQ(LinesWith(c.line).size(), 1u);
    }
    {
      std::lock_guard lock(fake_->mu);
      fake_->script = {};
    }
    // A refused frame leaves no slot behind: the next frame goes through.
    EXPECT_TRUE(Encode(*enc, 64, 64, 80, false, 1, packets));
  }
}

TEST_F(AmfDirectTest, NoOutputWithinTwoSecondsFailsTheFrame) {
  auto enc = Make(host::kCodecH264, 64, 64);
  // -1 makes the runtime answer repeat without end, so only the encoder's own time limit can end
  // the call.
  Script([](auto& s) { s.repeatAnswers = -1; });
  std::vector<Packet> packets;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Encode(*enc, 64, 64, 80, false, 0, packets));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  EXPECT_EQ(LinesWith("[amf] QueryOutput khong ra goi sau 2 s").size(), 1u);
  // Polled, not spun: about one query per millisecond.
  EXPECT_LT(Record().queries, 2500);
}

// A runtime that keeps every surface: eight slots are made, and a ninth frame
// never gets a texture the runtime still holds.
TEST_F(AmfDirectTest, HeldSurfacesAreNeverHandedOutAgain) {
  auto enc = Make(host::kCodecH264, 64, 64);
  // -1 withholds every release, so each submitted frame keeps its slot occupied.
  Script([](auto& s) { s.withheldReleases = -1; });
  std::vector<Packet> packets;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(Encode(*enc, 64, 64, 80, false, i, packets));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Encode(*enc, 64, 64, 80, false, 8, packets));
  // The ninth frame must wait the full time for a slot before it is dropped, and it is dropped
  // before any submit: the count below stays at 8.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(AmfDirectEncoder::kSlotWaitMs));
  EXPECT_EQ(packets.size(), 8u);
  EXPECT_EQ(Record().submits, 8);
  EXPECT_EQ(Record().heldSurfaceReused, 0);
  EXPECT_EQ(LinesWith("[amf] khong co slot trong sau 200 ms (runtime giu ca 8 surface) -> bo khung").size(), 1u);

  // Released from the runtime's own thread, before or while the frame waits (a loaded machine
  // may run the thread late): the frame takes that slot.
  std::thread runtime([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    releaseHeld_();
  });
  // EXPECT rather than ASSERT: an early return would destroy the thread while it is still
  // joinable, which ends the process.
  EXPECT_TRUE(Encode(*enc, 64, 64, 80, false, 9, packets));
  runtime.join();
  EXPECT_EQ(packets.size(), 9u);
  EXPECT_EQ(Record().heldSurfaceReused, 0);
  // Two frames met the full pool, yet the message may appear only once in the whole test.
  EXPECT_EQ(LinesWith("[amf] pool texture day (8)").size(), 1u);
}

// After a device loss nothing is terminated; otherwise component and context are.
TEST_F(AmfDirectTest, ShutdownTerminatesUnlessTheDeviceIsLost) {
  {
    auto enc = Make(host::kCodecH264, 64, 64);
    std::vector<Packet> packets;
    ASSERT_TRUE(Encode(*enc, 64, 64, 80, false, 0, packets));
  }
  // The block above has ended, so the encoder's destructor has already run the shutdown being
  // counted.
  EXPECT_EQ(Record().componentTerminates, 1);
  EXPECT_EQ(Record().contextTerminates, 1);
  {
    std::lock_guard lock(fake_->mu);
    fake_->record = {};
  }
  auto enc = Make(host::kCodecH264, 64, 64);
  std::vector<Packet> packets;
  ASSERT_TRUE(Encode(*enc, 64, 64, 80, false, 0, packets));
  // The device has to be lost while the encoder is alive, since the shutdown in reset() is what
  // decides between terminating and abandoning.
  platform::gpu::LoseDevice(0);
  enc.reset();
  // After a lost GPU the encoder abandons the runtime's objects on purpose; its own are checked.
  auto ignore = reinterpret_cast<QelFakeAmfIgnoreLiveObjectsFn>(::dlsym(lib_, "QelFakeAmfIgnoreLiveObjects"));
  ASSERT_NE(ignore, nullptr);
  ignore();
  EXPECT_EQ(Record().componentTerminates, 0);
  EXPECT_EQ(Record().contextTerminates, 0);
  EXPECT_EQ(LinesWith("[amf] Shutdown: GPU device mat -> KHONG Terminate (tranh sap trong driver AMD), bo roi "
                      "component/context/pool co y")
                .size(),
            1u);
}

}  // namespace
}  // namespace amf_test
