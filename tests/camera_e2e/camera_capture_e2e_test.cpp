// Recording and photos from end to end, and bad input from the tablet: the recording lands in
// Videos/QEL as the tablet's own bitstream (ffprobe reads codec, size, key frame first, a duration
// without the pause, the turn), the tablet hears the states and the result; a photo for "both"
// lands in Pictures/QEL and reaches the tablet byte for byte; no capture replaces a file.
#include "tests/camera_e2e/camera_e2e_fixture.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QElapsedTimer>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>

namespace {

using namespace camera_e2e;
namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::set<fs::path> FilesIn(const fs::path& dir) {
  std::set<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path());
  return out;
}

struct RecordingCase {
  const char* codec;
  int rot;  // the sensor's turn: one quarter turn of the preview, recorded as a display matrix
};

void PrintTo(const RecordingCase& c, std::ostream* os) { *os << c.codec << " turned " << c.rot; }

class CameraRecordingE2E : public CameraE2E, public ::testing::WithParamInterface<RecordingCase> {};

TEST_P(CameraRecordingE2E, TheTabletRecordsToVideosAndHearsStatesAndResult) {
  const RecordingCase rc = GetParam();
  const bool hevc = std::string(rc.codec) == "h265";
  CameraTablet t(SmallCamera(0, rc.rot));
  giveCamera(t, hevc);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(pump([&] { return c().cameraModes().has_value(); }));
  EXPECT_EQ(c().effectiveQuarter(), rc.rot / 90);
  const PatternPlacement turned = rc.rot == 90 ? PatternPlacement{true, true, false} : PatternPlacement{};
  ASSERT_TRUE(pump([&] { return preview(turned).has_value(); })) << "the preview turned as the mode says";

  // Record 1.5 s, pause 2 s, record 1.5 s, all asked for by the tablet.
  t.cam->Record("start");
  ASSERT_TRUE(pump([&] { return t.cam->recordStates().size() == 1; }));
  pumpFor(1500);
  t.cam->Record("pause");
  ASSERT_TRUE(pump([&] { return t.cam->recordStates().size() == 2; }));
  pumpFor(2000);
  t.cam->Record("resume");
  ASSERT_TRUE(pump([&] { return t.cam->recordStates().size() == 3; }));
  pumpFor(1500);
  t.cam->Record("stop");
  ASSERT_TRUE(pump([&] { return t.cam->recordStates().size() == 4 && !t.cam->recordResults().empty(); }));

  const auto states = t.cam->recordStates();
  const std::string name = states[0][2];
  EXPECT_EQ(states[0], (std::vector<std::string>{"recording", "pc", name}));
  EXPECT_EQ(states[1], (std::vector<std::string>{"paused", "pc", name}));
  EXPECT_EQ(states[2], (std::vector<std::string>{"recording", "pc", name}));
  EXPECT_EQ(states[3], (std::vector<std::string>{"idle", "pc", name}));
  EXPECT_EQ(name.rfind("QEL_", 0), 0u);
  EXPECT_EQ(name.substr(name.size() - 4), ".mp4");
  const fs::path file = videosDir() / "QEL" / name;
  EXPECT_EQ(t.cam->recordResults(), std::vector<std::string>{"ok:máy tính: " + file.string()});
  ASSERT_TRUE(fs::exists(file));

  const auto probe = Probe(file.string());
  ASSERT_FALSE(probe.is_null()) << "ffprobe reads " << file;
  const auto& stream = probe["streams"][0];
  EXPECT_EQ(stream["codec_name"], hevc ? "hevc" : "h264");
  if (hevc) {
    EXPECT_EQ(stream["codec_tag_string"], "hvc1");
  }
  EXPECT_EQ(stream["width"], 640);
  EXPECT_EQ(stream["height"], 360);
  ASSERT_FALSE(probe["packets"].empty());
  EXPECT_EQ(probe["packets"][0]["flags"].get<std::string>().substr(0, 1), "K") << "a key frame first";
  // At most about 3 s of pictures: the 2 s pause is not in the file (on a loaded machine the
  // tablet's pictures and key frames come late, and the file holds less).
  const double duration = std::stod(probe["format"]["duration"].get<std::string>());
  std::cerr << "recorded " << duration << " s\n";
  EXPECT_GT(duration, 0.2);
  EXPECT_LT(duration, 4.2);
  std::optional<double> rotation;
  if (stream.contains("side_data_list")) {
    for (const auto& sd : stream["side_data_list"])
      if (sd.contains("rotation")) rotation = sd["rotation"].get<double>();
  }
  if (rc.rot == 90) {
    ASSERT_TRUE(rotation) << stream.dump();
    EXPECT_EQ(*rotation, -90);
  } else {
    EXPECT_FALSE(rotation) << stream.dump();
  }
  forgetDevice(t.dev);
}

INSTANTIATE_TEST_SUITE_P(Cases, CameraRecordingE2E,
                         ::testing::Values(RecordingCase{"h264", 90}, RecordingCase{"h265", 0},
                                           RecordingCase{"h265", 90}),
                         [](const auto& info) {
                           return std::string(info.param.codec) + "_rot" + std::to_string(info.param.rot);
                         });

class CameraPhotoE2E : public CameraE2E {};

TEST_F(CameraPhotoE2E, APhotoForBothLandsInPicturesAndReachesTheTabletWholeAndNothingIsReplaced) {
  CameraTablet t(SmallCamera(0));
  giveCamera(t, false);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(previewAdvances(0, 2));
  t.cam->SetSaveTarget("both");
  ASSERT_TRUE(pump([&] { return c().captureTarget() == app::CaptureTarget::both; }));
  settle(t.dev);
  EXPECT_EQ(t.cam->saveTarget(), "pc") << "told at authentication, not echoed when it set another";

  // Files already named as the next seconds' photos: they must stay as they are.
  const fs::path dir = picturesDir() / "QEL";
  fs::create_directories(dir);
  const QDateTime now = controllerNow();
  std::set<fs::path> taken;
  for (int s = 0; s < 8; ++s) {
    const fs::path p = dir / now.addSecs(s).toString(QStringLiteral("'QEL_'yyyyMMdd_HHmmss'.jpg'")).toStdString();
    std::ofstream(p) << "not a photo";
    taken.insert(p);
  }

  // Two shots, one right after the other.
  t.cam->Shot();
  ASSERT_TRUE(pump([&] { return t.cam->shotResults().size() == 1; }));
  t.cam->Shot();
  ASSERT_TRUE(pump([&] { return t.cam->shotResults().size() == 2 && t.cam->photos().size() == 2; }));
  EXPECT_EQ(t.cam->brokenPhotos(), 0);

  for (const fs::path& p : taken) EXPECT_EQ(ReadFile(p), "not a photo") << p;
  std::set<fs::path> made;
  for (const fs::path& p : FilesIn(dir))
    if (!taken.count(p)) made.insert(p);
  ASSERT_EQ(made.size(), 2u) << "two new files";

  const auto photos = t.cam->photos();
  const auto results = t.cam->shotResults();
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::string prefix = "ok:máy tính: ";
    ASSERT_EQ(results[i].rfind(prefix, 0), 0u) << results[i];
    const fs::path saved = results[i].substr(prefix.size());
    EXPECT_TRUE(made.count(saved)) << saved;
    const std::string bytes = ReadFile(saved);
    EXPECT_EQ(photos[i].second, bytes) << "the tablet put together the same JPEG";
    EXPECT_EQ(bytes.substr(0, 3), std::string("\xFF\xD8\xFF"));
    EXPECT_EQ(photos[i].first.rfind("QEL_", 0), 0u) << photos[i].first;
  }
  forgetDevice(t.dev);
}

class CameraBadInputE2E : public CameraE2E, public ::testing::WithParamInterface<const char*> {};

TEST_P(CameraBadInputE2E, BadFramesEndTheConnectionTheTabletRedialsAndThePictureGoesOn) {
  const bool hevc = std::string(GetParam()) == "h265";
  CameraTablet t(SmallCamera(0));
  giveCamera(t, hevc);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(previewAdvances(0, 2));
  auto* sender = t.cam->sender();
  ASSERT_NE(sender, nullptr);
  const auto live = [&](const char* what) {
    const uint32_t after = t.cam->senderStats()->lastCounter.value_or(0);
    EXPECT_TRUE(previewAdvances(after + 1, 2)) << "the picture after " << what;
  };

  // Frames that do not open, and a length over 10 MiB: the host ends the connection, the tablet
  // dials again and goes on at a key frame.
  for (CameraFault f : {CameraFault::wrongKey, CameraFault::replay, CameraFault::shortFrame,
                        CameraFault::oversizeLength}) {
    SCOPED_TRACE(emu::media::FaultName(f));
    const int connections = t.cam->senderStats()->connections;
    sender->Inject(f);
    ASSERT_TRUE(pump([&] { return t.cam->senderStats()->connections > connections; })) << "the tablet dialled again";
    live(emu::media::FaultName(f));
  }
  const int connections = t.cam->senderStats()->connections;

  // Damaged pictures that open: decoding resumes at the next key frame, the connection stays.
  for (CameraFault f : {CameraFault::randomUnit, CameraFault::truncatedUnit, CameraFault::absurdSps}) {
    SCOPED_TRACE(emu::media::FaultName(f));
    const uint64_t faults = t.cam->senderStats()->faults;
    sender->Inject(f);
    ASSERT_TRUE(pump([&] { return t.cam->senderStats()->faults > faults; }));
    sender->ForceKeyFrame();
    live(emu::media::FaultName(f));
  }
  EXPECT_EQ(t.cam->senderStats()->connections, connections);

  // A recording whose first key frame has no parameter sets fails with the recorder's error.
  // Paused once a turn begun after the pause has run; every frame sent before it has reached the
  // preview, so none of them reaches the recording.
  sender->SetPaused(true);
  const uint64_t turn = t.cam->senderStats()->turns;
  ASSERT_TRUE(pump([&] { return t.cam->senderStats()->turns > turn + 1; }));
  const uint32_t last = t.cam->senderStats()->lastCounter.value_or(0);
  ASSERT_TRUE(pump([&] {
    const auto r = preview();
    return r && r->counter == last;
  })) << "the preview shows the last frame sent";
  t.cam->Record("start");
  ASSERT_TRUE(pump([&] { return t.cam->recordStates().size() == 1; }));
  const uint64_t faults = t.cam->senderStats()->faults;
  sender->Inject(CameraFault::keyWithoutParameterSets);
  ASSERT_TRUE(pump([&] { return t.cam->senderStats()->faults > faults; }));
  pumpFor(200);
  sender->SetPaused(false);
  ASSERT_TRUE(previewAdvances(0, 2));
  t.cam->Record("stop");
  ASSERT_TRUE(pump([&] { return !t.cam->recordResults().empty(); }));
  EXPECT_EQ(t.cam->recordResults(), std::vector<std::string>{"fail:khung dau khong co SPS/PPS"});
  EXPECT_TRUE(FilesIn(videosDir() / "QEL").empty()) << "the failed recording leaves no file";
  EXPECT_TRUE(c().cameraActive());
  forgetDevice(t.dev);
}

INSTANTIATE_TEST_SUITE_P(Codecs, CameraBadInputE2E, ::testing::Values("h264", "h265"));

}  // namespace
