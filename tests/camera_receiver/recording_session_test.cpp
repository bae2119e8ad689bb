// The camera recording: timestamps from arrival times, pauses, the queue bound, the MP4 it
// writes (read back with ffprobe) and which files it may make or remove.
#include "host/media/camera/capture/recording_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "host/media/camera/receiver/camera_payload.h"
#include "tests/camera_receiver/clip_encoder.h"
#include "tests/support/temp_env.h"

namespace {

using host::RecordingResult;
using host::RecordingSession;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

constexpr int64_t kMs = 1'000'000;  // ns
// H.264 units behind three-byte start codes; the low five bits of each header give the type: 0x67
// is an SPS, 0x68 a PPS, 0x65 an IDR slice and, in kDelta, 0x41 a non-IDR slice. The bodies are
// stubs that no decoder could use, so tests that probe the file encode a real clip instead.
const Bytes kKey = {0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88};
const Bytes kDelta = {0, 0, 1, 0x41, 0x9A};

// Runs a session on a clock the test sets by hand and behind a gate that can stop packets from
// being taken off the queue. Timestamps are therefore exact, and queue counts do not depend on
// thread timing while the gate is held.
class RecordingTest : public ::testing::Test {
 protected:
  RecordingTest() {
    RecordingSession::Options o;
    o.now = [this] { return now_.load(); };
    o.beforeTake = [this] {
      std::unique_lock lock(gateMu_);
      gateCv_.wait(lock, [&] { return !held_; });
    };
    session_ = std::make_unique<RecordingSession>(std::move(o));
  }
  // The gate opens first, so that nothing is left waiting in the beforeTake hook while the session
  // is destroyed.
  ~RecordingTest() override {
    Release();
    session_.reset();
  }
  std::string Path(const std::string& name) { return (env_.dir() / name).string(); }
  bool Start(const std::string& path, int fps = 30, int quarterTurns = 0, int w = 0, int h = 0, bool h265 = false) {
    std::string error;
    const bool ok = session_->Start(path, quarterTurns, false, false, w, h, h265, fps, &error);
    lastError_ = error;
    return ok;
  }
  // Delivers one H.264 unit as if it arrived ms after base_ and returns the session's latest
  // timestamp in microseconds. A unit that is not taken leaves that value as it was, which is how
  // the tests see a refusal; before the first accepted unit it is -1.
  int64_t At(int64_t ms, const Bytes& unit) {
    now_ = base_ + ms * kMs;
    session_->Enqueue(unit.data(), unit.size(), host::IsCameraKeyFrame(unit.data(), unit.size(), false));
    return session_->LastPts();
  }
  void Hold() {
    std::lock_guard lock(gateMu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(gateMu_);
      held_ = false;
    }
    gateCv_.notify_all();
  }

  testing_support::TempEnv env_;
  std::atomic<int64_t> now_{0};
  // The clock starts at 5 s rather than 0, so a first timestamp of 0 shows that the start time was
  // subtracted.
  const int64_t base_ = 5'000 * kMs;
  std::mutex gateMu_;
  std::condition_variable gateCv_;
  // Guarded by gateMu_, as the hook reads it while waiting on gateCv_.
  bool held_ = false;
  std::unique_ptr<RecordingSession> session_;
  std::string lastError_;
};

TEST_F(RecordingTest, FrameDurationEstimateFromFps) {
  struct Case {
    int fps;
    double us;
  };
  // Zero and negative rates fall back to 30 fps, 1,000,000 / 30 = 33,333.333 us.
  for (const auto c : {Case{0, 33333.333}, Case{-5, 33333.333}, Case{30, 33333.333}, Case{60, 16666.667}}) {
    ASSERT_TRUE(Start(Path("f" + std::to_string(c.fps) + ".mp4"), c.fps));
    EXPECT_NEAR(session_->FrameDurationUs(), c.us, 0.001) << c.fps;
    session_->Stop();
  }
}

TEST_F(RecordingTest, TimestampSmoothing) {
  ASSERT_TRUE(Start(Path("a.mp4")));
  EXPECT_EQ(At(0, kDelta), -1) << "waits for a key frame";
  EXPECT_EQ(At(10, kKey), 0) << "the clock starts at the first key frame";
  // Arrivals 33 ms apart: one step of d + (33,000 - d) / 16, then close to the arrival times.
  EXPECT_EQ(At(43, kDelta), 33312);
  // From d = 33,333.33 the correction is -333.33 / 16 = -20.83, which gives 33,312.5 and truncates
  // to 33,312.
  int64_t last = 33312;
  for (int n = 2; n < 60; ++n) {
    // The first key frame came at 10 ms, so unit n arrives 33 * n ms after it: n = 2 at 76 ms
    // should be stamped near 66,000 us.
    const int64_t pts = At(10 + 33 * n, kDelta);
    EXPECT_GT(pts, last);
    // The stamps follow the arrivals closely, smoothed, never the raw clock.
    EXPECT_NEAR(double(pts), 33'000.0 * n, 2'000.0) << n;
    last = pts;
  }
  EXPECT_LT(session_->FrameDurationUs(), 33333.0) << "the estimate drifts toward 33 ms";
  EXPECT_GT(session_->FrameDurationUs(), 33000.0);
  session_->Stop();

  // Two payloads 1 ms apart: d - (d - 1,000) / 16, truncated.
  ASSERT_TRUE(Start(Path("b.mp4")));
  EXPECT_EQ(At(0, kKey), 0);
  // 33,333.33 - 32,333.33 / 16 = 31,312.5. One early arrival shortens the step by only about 2 ms.
  EXPECT_EQ(At(1, kDelta), 31312);
  session_->Stop();

  // A 500 ms gap is one step of round(500,000 / d) = 15 frame durations.
  ASSERT_TRUE(Start(Path("c.mp4")));
  EXPECT_EQ(At(0, kKey), 0);
  // 500,000 / 33,333.33 is 15, so the stamp lands at 500,000 us; the tolerance of 1 allows for
  // truncation.
  EXPECT_NEAR(double(At(500, kDelta)), 15 * 1e6 / 30, 1.0);
  session_->Stop();

  // A step that truncates to nothing: last + 1,000.
  ASSERT_TRUE(Start(Path("d.mp4"), 2'000'000));
  EXPECT_EQ(At(0, kKey), 0);
  // At 2,000,000 fps a frame lasts 0.5 us and the clock stands still, so the computed step is
  // below 1 us. The fixed 1,000 us step keeps the timestamps rising.
  EXPECT_EQ(At(0, kDelta), 1000);
  EXPECT_EQ(At(0, kDelta), 2000);
  session_->Stop();
}

TEST_F(RecordingTest, PauseIsLeftOutAndResumesAtAKeyFrame) {
  ASSERT_TRUE(Start(Path("p.mp4")));
  EXPECT_EQ(At(0, kKey), 0);
  EXPECT_EQ(At(33, kDelta), 33312);
  now_ = base_ + 40 * kMs;
  session_->SetPaused(true);
  EXPECT_TRUE(session_->paused());
  // A key frame is sent on purpose: it would be accepted if the session were not paused, so only
  // the pause can explain the refusal.
  EXPECT_EQ(At(5'000, kKey), 33312) << "nothing is taken while paused";
  now_ = base_ + 10'040 * kMs;
  session_->SetPaused(false);
  // A delta frame here would refer to pictures that were left out during the pause.
  EXPECT_EQ(At(10'060, kDelta), 33312) << "after a resume only a key frame is taken";
  // 10,073 ms less the 10,000 ms pause leaves 73 ms of recorded time, hence the upper bound of
  // 100,000 us.
  const int64_t pts = At(10'073, kKey);
  EXPECT_GT(pts, 33312);
  EXPECT_LT(pts, 100'000) << "the 10 s pause is not in the timestamps";
  session_->Stop();
}

TEST_F(RecordingTest, OverflowDropsTheQueueAndWaitsForAKeyFrame) {
  // Held before Start, so that no packet leaves the queue and the counts below are exact.
  Hold();
  ASSERT_TRUE(Start(Path("o.mp4"), 30, 0, 64, 48));
  At(0, kKey);
  for (int i = 1; i <= 600; ++i) At(i, kDelta);
  EXPECT_EQ(session_->QueuedPackets(), 601u);
  // The key frame and 600 deltas make 601 queued packets; this call finds the queue above 600 and
  // empties it. Later deltas depend on the dropped ones, so they are refused until the next key
  // frame.
  At(601, kDelta);
  EXPECT_EQ(session_->QueuedPackets(), 0u) << "more than 600 queued: all dropped, this one too";
  At(602, kDelta);
  EXPECT_EQ(session_->QueuedPackets(), 0u);
  At(603, kKey);
  EXPECT_EQ(session_->QueuedPackets(), 1u);
  Release();
  const RecordingResult r = session_->Stop();
  // Only the key frame at 603 ms was left to write.
  EXPECT_EQ(r.frames, 1);
}

struct FileCase {
  bool h265;
  int w, h;
  int startW, startH;  // the size known at Start (0 = none decoded yet)
  int quarterTurns;
};

// Covers both codecs, with the picture size known at Start or left at 0. In the latter cases the
// file must still report the true size: 100x58 H.264 is coded in whole 16-pixel macroblocks as
// 112x64 and cropped.
TEST_F(RecordingTest, WritesTheStreamAsItCame) {
  for (const auto c : {FileCase{false, 128, 72, 128, 72, 1}, FileCase{true, 128, 72, 128, 72, 0},
                       FileCase{false, 100, 58, 0, 0, 0}, FileCase{true, 90, 50, 0, 0, 1}}) {
    SCOPED_TRACE(std::string(c.h265 ? "h265 " : "h264 ") + std::to_string(c.w) + "x" + std::to_string(c.h) +
                 " q=" + std::to_string(c.quarterTurns));
    // Key frames fall at 0, 10, 20 and 30. Feeding starts at unit 3, so units 3 to 9 are skipped
    // and 10 to 39 give the 30 frames expected below.
    const auto clip = camera_test::EncodeClip(c.h265, c.w, c.h, 40, 10);
    const std::string path = Path(std::string(c.h265 ? "h265" : "h264") + std::to_string(c.w) + ".mp4");
    ASSERT_TRUE(Start(path, 30, c.quarterTurns, c.startW, c.startH, c.h265));
    // The recording starts in the middle of a group: units before the next key frame are left out.
    for (size_t i = 3; i < clip.size(); ++i) {
      now_ = base_ + int64_t(i) * 33 * kMs;
      session_->Enqueue(clip[i].bytes.data(), clip[i].bytes.size(),
                        host::IsCameraKeyFrame(clip[i].bytes.data(), clip[i].bytes.size(), c.h265));
    }
    const RecordingResult r = session_->Stop();
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.path, path);
    EXPECT_EQ(r.frames, 30);
    EXPECT_EQ(r.bytes, int64_t(fs::file_size(path)));
    // Thirty frames have 29 intervals of 33 ms between them, 957 ms in all.
    EXPECT_NEAR(double(r.durationMs), 29 * 33.0, 2.0);

    const std::string stream = camera_test::Probe(
        "-select_streams v:0 -show_entries stream=codec_name,codec_tag_string,width,height,nb_frames -of default=nw=1",
        path);
    EXPECT_NE(stream.find(std::string("codec_name=") + (c.h265 ? "hevc" : "h264")), std::string::npos) << stream;
    if (c.h265) {
      EXPECT_NE(stream.find("codec_tag_string=hvc1"), std::string::npos) << stream;
    }
    EXPECT_NE(stream.find("width=" + std::to_string(c.w) + "\n"), std::string::npos) << stream;
    EXPECT_NE(stream.find("height=" + std::to_string(c.h) + "\n"), std::string::npos) << stream;
    EXPECT_NE(stream.find("nb_frames=30"), std::string::npos) << stream;
    const std::string rotation = camera_test::Probe("-select_streams v:0 -show_streams", path);
    // ffprobe gives the angle counterclockwise, so one clockwise quarter turn reads as -90.
    // Without a turn no rotation entry is expected at all.
    if (c.quarterTurns == 1) {
      EXPECT_NE(rotation.find("rotation=-90\n"), std::string::npos) << rotation;
    } else {
      EXPECT_EQ(rotation.find("rotation="), std::string::npos) << rotation;
    }
    const std::string first = camera_test::Probe("-select_streams v:0 -show_entries packet=flags -of csv=p=0", path);
    EXPECT_EQ(first.substr(0, 1), "K") << first;
    // The file decodes whole.
    EXPECT_EQ(camera_test::Probe("-count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0",
                                 path)
                  .substr(0, 2),
              "30");
  }
}

TEST_F(RecordingTest, FirstKeyFrameWithoutParameterSets) {
  const std::string path = Path("nosps.mp4");
  ASSERT_TRUE(Start(path));
  // An IDR slice with no SPS or PPS in front of it.
  const Bytes idrOnly = {0, 0, 1, 0x65, 0x88, 0x84};
  At(0, idrOnly);
  At(33, kDelta);
  // Start has already succeeded, so the failure can only be reported here.
  const RecordingResult r = session_->Stop();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "khung dau khong co SPS/PPS");
  EXPECT_EQ(r.frames, 0);
  EXPECT_FALSE(fs::exists(path)) << "no file was made";
}

TEST_F(RecordingTest, FilesItMayMakeOrRemove) {
  // A path that names a file is refused and the file kept.
  const std::string taken = Path("taken.mp4");
  // The temporary stream closes at the end of the statement, so the four bytes are on disk before
  // Start looks at the path.
  std::ofstream(taken) << "keep";
  EXPECT_FALSE(Start(taken));
  EXPECT_EQ(lastError_, "mo file: File exists");
  EXPECT_FALSE(session_->recording());
  EXPECT_EQ(fs::file_size(taken), 4u);

  // Stop before any key frame: path returned, the error, and a file that appeared at the
  // path meanwhile is not ours to remove.
  const std::string path = Path("late.mp4");
  ASSERT_TRUE(Start(path));
  At(0, kDelta);
  // Start accepted the path without creating a file, which leaves room for another file to appear
  // there.
  std::ofstream(path) << "other";
  RecordingResult r = session_->Stop();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.path, path);
  EXPECT_EQ(r.error, "chua nhan duoc khung nao (camera chua stream?)");
  EXPECT_EQ(r.bytes, 0);
  EXPECT_TRUE(fs::exists(path));

  // The same when the file appears before the first key frame: the writer will not replace it.
  const std::string raced = Path("raced.mp4");
  ASSERT_TRUE(Start(raced));
  std::ofstream(raced) << "other";
  // A real clip is needed here: its valid parameter sets let the writer get as far as opening the
  // file.
  const auto clip = camera_test::EncodeClip(false, 64, 48, 2, 10);
  At(0, clip[0].bytes);
  r = session_->Stop();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "mo file: File exists");
  // Still the five bytes of "other": the file was neither truncated nor removed.
  EXPECT_EQ(fs::file_size(raced), 5u);

  // Stop twice, start twice.
  ASSERT_TRUE(Start(Path("twice.mp4")));
  // The refused Start must leave the running recording alone; the first Stop below ends it, and
  // the second finds nothing to stop and so has no path to return.
  EXPECT_FALSE(Start(Path("other.mp4")));
  EXPECT_EQ(lastError_, "dang ghi");
  session_->Stop();
  r = session_->Stop();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "khong ghi");
  EXPECT_EQ(r.path, "");
  EXPECT_FALSE(fs::exists(Path("twice.mp4")));
}

}  // namespace
