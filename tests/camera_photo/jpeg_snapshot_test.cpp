// Photos: BGRA rows to JPEG and back through TurboJPEG's decoder; the user's media folders.
#include "host/media/camera/capture/jpeg_snapshot.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/temp_env.h"

namespace {

// The pixels are tight rows of three bytes, blue first, with no padding, so a pixel sits at (y *
// width + x) * 3.
struct Decoded {
  int width = 0, height = 0;
  std::vector<uint8_t> bgr;
};

// The header is read first because the picture's size decides the buffer's. False means that
// either call failed; the handle is destroyed on both paths.
bool Decode(const std::vector<uint8_t>& jpeg, Decoded* d) {
  tjhandle h = tjInitDecompress();
  int sub = 0, space = 0;
  bool ok = tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &d->width, &d->height, &sub, &space) == 0;
  if (ok) {
    d->bgr.resize(static_cast<size_t>(d->width) * d->height * 3);
    // The pitch of 0 asks for rows packed at width * 3 bytes, the layout the size comparison
    // indexes. TJPF_BGR gives the same channel order as the first three bytes of a BGRA pixel.
    ok = tjDecompress2(h, jpeg.data(), jpeg.size(), d->bgr.data(), d->width, 0, d->height, TJPF_BGR, 0) == 0;
  }
  tjDestroy(h);
  return ok;
}

// Smooth colour ramps (what JPEG keeps well), in rows wider than the picture, alpha noisy.
std::vector<uint8_t> Ramp(int width, int height, int stride) {
  // Padding keeps the 0xEE fill, so an encoder that took rows as width * 4 bytes would pull it
  // into the picture and miss the colour bounds. The stride must be at least width * 4.
  std::vector<uint8_t> px(static_cast<size_t>(stride) * height, 0xEE);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &px[static_cast<size_t>(y) * stride + x * 4];
      // The ramps stop short of 255: at width 720 the last column is 719 * 255 / 720 = 254, and a
      // one-pixel side gives 0.
      p[0] = static_cast<uint8_t>(x * 255 / width);   // B
      p[1] = static_cast<uint8_t>(y * 255 / height);  // G
      p[2] = static_cast<uint8_t>(200);               // R
      p[3] = static_cast<uint8_t>((x * 7 + y) & 0xFF);
    }
  return px;
}

}  // namespace

TEST(JpegSnapshot, EncodesTheRowsAtTheirSizeAndColours) {
  struct Case {
    int width, height, padding;
  };
  // A turned 1280x720 preview, rows with padding, and odd sizes that split chroma blocks.
  for (const Case c : {Case{720, 1280, 0}, Case{33, 17, 12}, Case{1, 1, 0}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    // The padding is in bytes, not pixels: 33 wide with 12 gives a stride of 144.
    const int stride = c.width * 4 + c.padding;
    auto px = Ramp(c.width, c.height, stride);
    std::vector<uint8_t> jpeg;
    // A marker text shows that a successful call leaves the error string alone.
    std::string error = "untouched";
    ASSERT_TRUE(host::JpegSnapshot(px.data(), c.width, c.height, stride, 0.92f, &jpeg, &error));
    EXPECT_EQ(error, "untouched");
    // The length is checked before the bytes are indexed; FF D8 is the marker that opens a JPEG.
    ASSERT_GE(jpeg.size(), 4u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    Decoded d;
    ASSERT_TRUE(Decode(jpeg, &d));
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, c.height);
    double sum = 0;
    int worst = 0;
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x)
        for (int ch = 0; ch < 3; ++ch) {
          const int want = px[static_cast<size_t>(y) * stride + x * 4 + ch];
          const int got = d.bgr[(static_cast<size_t>(y) * c.width + x) * 3 + ch];
          sum += std::abs(want - got);
          worst = std::max(worst, std::abs(want - got));
        }
    // The mean catches swapped channels or shifted rows across the picture, while the looser bound
    // on a single channel leaves room for JPEG's own loss.
    EXPECT_LT(sum / (c.width * c.height * 3.0), 3.0);
    EXPECT_LT(worst, 40);
  }
}

TEST(JpegSnapshot, QualityFollowsTheFraction) {
  // Noise shows the quality in the size.
  const int w = 64, h = 64;
  std::vector<uint8_t> px(w * h * 4);
  uint32_t s = 1;
  // The top byte is taken because the low bits of such a generator repeat after a few steps. The
  // fixed seed gives the same noise on each run.
  for (auto& b : px) b = static_cast<uint8_t>((s = s * 1103515245u + 12345u) >> 24);
  std::vector<uint8_t> low, high, bad;
  ASSERT_TRUE(host::JpegSnapshot(px.data(), w, h, w * 4, 0.3f, &low, nullptr));
  ASSERT_TRUE(host::JpegSnapshot(px.data(), w, h, w * 4, 0.92f, &high, nullptr));
  EXPECT_LT(low.size() * 2, high.size());
  // An out-of-range quality falls back to the encoder's own.
  ASSERT_TRUE(host::JpegSnapshot(px.data(), w, h, w * 4, 7.0f, &bad, nullptr));
  EXPECT_GT(bad.size(), low.size());
}

TEST(JpegSnapshot, BadArgumentsAndTooLargeSidesFail) {
  // These 64 bytes hold exactly 4x4 pixels. The 70000-wide case claims far more, so it has to be
  // refused before a pixel is read. Its stride of 280000 is just enough for the row, which leaves
  // the side itself as the reason: JPEG stores sides in 16 bits.
  std::vector<uint8_t> px(16 * 4, 0);
  std::vector<uint8_t> out{1, 2, 3};
  struct Case {
    const uint8_t* pixels;
    int width, height, stride;
    std::vector<uint8_t>* out;
    const char* error;
  };
  const Case cases[] = {
      {nullptr, 4, 4, 16, &out, "tham so (hr=0x80070057)"},
      {px.data(), 0, 4, 16, &out, "tham so (hr=0x80070057)"},
      {px.data(), 4, 0, 16, &out, "tham so (hr=0x80070057)"},
      {px.data(), -1, 4, 16, &out, "tham so (hr=0x80070057)"},
      {px.data(), 4, 4, 16, nullptr, "tham so (hr=0x80070057)"},
      {px.data(), 4, 4, 15, &out, "tham so (hr=0x80070057)"},  // rows shorter than the pixels
      {px.data(), 70000, 1, 280000, &out, "size (hr=0x80070057)"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(host::JpegSnapshot(c.pixels, c.width, c.height, c.stride, 0.92f, c.out, &error));
    EXPECT_EQ(error, c.error);
    // The same refusal must come when no error text is wanted.
    EXPECT_FALSE(host::JpegSnapshot(c.pixels, c.width, c.height, c.stride, 0.92f, c.out, nullptr));
  }
  // A refused call leaves the caller's earlier output as it was.
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(JpegSnapshot, ErrorLineKeepsToItsBuffer) {
  std::string error;
  host::FormatHresultError(&error, "WIC factory", static_cast<platform::HResult>(0x80040154u));
  EXPECT_EQ(error, "WIC factory (hr=0x80040154)");
  host::FormatHresultError(&error, std::string(200, 's').c_str(), platform::E_FAIL);
  // The line is cut at 95 characters, so a long step name pushes the hr part out completely.
  EXPECT_EQ(error, std::string(95, 's'));
  host::FormatHresultError(nullptr, "x", platform::E_FAIL);  // no text asked for
}

TEST(JpegSnapshot, KnownFoldersAreThePrivateUserDirs) {
  testing_support::TempEnv env;
  const auto home = env.home();
  std::filesystem::create_directories(home / "Ảnh");
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A variable that is set but empty counts as unset.
  const std::filesystem::path configDir = config && *config ? config : home / ".config";
  std::filesystem::create_directories(configDir);
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // first lookup.
  std::ofstream(configDir / "user-dirs.dirs") << "XDG_PICTURES_DIR=\"$HOME/Ảnh\"\nXDG_VIDEOS_DIR=\"$HOME/Videos\"\n";
  EXPECT_EQ(host::KnownFolderPath(host::KnownFolder::Pictures), (home / "Ảnh").string());
  EXPECT_EQ(host::KnownFolderPath(host::KnownFolder::Videos), "");  // the account has no Videos folder
  std::filesystem::create_directories(home / "Videos");
  // The same lookup now succeeds, so the earlier empty answer was not remembered.
  EXPECT_EQ(host::KnownFolderPath(host::KnownFolder::Videos), (home / "Videos").string());
}
