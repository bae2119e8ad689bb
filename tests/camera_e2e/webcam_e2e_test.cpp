// The webcam "QEL Camera" from end to end: the registrar installs the camera source from Program
// Files, a camera application opens the camera through the system's camera service at each offered
// size and gets the moving bar, then the tablet's pictures fitted into its size; QEL's camera panel
// follows (in use, the size, not installed after the removal) and QEL stops reading back once the
// application has gone.
#include "app/common/ui_language.h"
#include "app/ui/camera/panel/camera_panel.h"
#include "app/ui/camera/panel/camera_panel_rows.h"
#include "app/ui/kit/buttons/qel_switch.h"
#include "app/ui/kit/surfaces/elided_text.h"
#include "platform/base/known_folders.h"
#include "platform/stores/registry.h"
#include "platform/camera/camera_client.h"
#include "platform/camera/camera_service.h"
#include "host/media/camera/vcam/vcam_feed.h"
#include "tests/camera_e2e/camera_e2e_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace camera_e2e {
namespace {

namespace fs = std::filesystem;
namespace cam = platform::camera;

// The moving bar the source paints without a fresh frame: luma 32 or 210, chroma 150/110.
bool IsBar(const cam::CameraFrame& f) {
  const size_t luma = size_t(f.width) * f.height;
  for (size_t i = 0; i < luma; i += 7)
    if (f.nv12[i] != 32 && f.nv12[i] != 210) return false;
  for (size_t i = luma; i + 1 < f.nv12.size(); i += 2 * 5)
    if (f.nv12[i] != 150 || f.nv12[i + 1] != 110) return false;
  return true;
}

// The frame number of the tablet's counter picture, read from the luma as grey pixels. The
// webcam's picture is the sw x sh preview fitted into the frame (centred, black bands).
std::optional<uint32_t> Counter(const cam::CameraFrame& f, uint32_t sw, uint32_t sh) {
  const double scale = std::min(double(f.width) / sw, double(f.height) / sh);
  const uint32_t fw = uint32_t(sw * scale + 0.5) & ~1u, fh = uint32_t(sh * scale + 0.5) & ~1u;
  const uint32_t ox = ((f.width - fw) / 2) & ~1u, oy = ((f.height - fh) / 2) & ~1u;
  std::vector<uint8_t> rgb(size_t(fw) * fh * 3);
  for (uint32_t y = 0; y < fh; ++y)
    for (uint32_t x = 0; x < fw; ++x) {
      const int v = std::clamp((int(f.nv12[size_t(oy + y) * f.width + ox + x]) - 16) * 255 / 219, 0, 255);
      uint8_t* p = &rgb[(size_t(y) * fw + x) * 3];
      p[0] = p[1] = p[2] = uint8_t(v);
    }
  const auto r = emu::media::ReadCounter(rgb.data(), int(fw), int(fh), int(fw) * 3, 3);
  if (!r) return std::nullopt;
  return r->counter;
}

class WebcamE2E : public CameraE2E {
 protected:
  void SetUp() override {
    CameraE2E::SetUp();
    if (HasFatalFailure()) return;
    app::S::english = true;
    std::string why;
    ASSERT_TRUE(service_.Start(&why)) << why;
  }
  void TearDown() override {
    app::S::english = false;
    service_.Stop();
    CameraE2E::TearDown();
  }

  testing_support::ToolRun registrar(const std::vector<std::string>& args) {
    testing_support::EnvGuard admin("QEL_IDENTITY", "admin");
    return testing_support::RunCaptured(BinDir() / "QELVCamRegistrar", args, dir_);
  }

  // Pumps while the application keeps reading (a camera that is not read is not in use).
  bool readUntil(cam::CameraClient& app, const std::function<bool()>& cond, int ms = 15'000) {
    cam::CameraFrame f;
    return pump(
        [&] {
          app.ReadFrame(100, &f);
          return cond();
        },
        ms);
  }

  app::ui::VcamRow* vcamRow(app::ui::CameraPanel& panel) {
    return qobject_cast<app::ui::VcamRow*>(panel.row(QStringLiteral("vcam")));
  }

  cam::CameraService service_;
};

TEST_F(WebcamE2E, AnApplicationGetsTheBarThenTheTabletAtEachSizeAndThePanelFollows) {
  // Installed as an installer would: the library in Program Files, registered by an administrator.
  const fs::path lib = *platform::ProgramFilesFolder() / "QEL" / "libQELVirtualCamera.so";
  fs::create_directories(lib.parent_path());
  fs::copy_file(QEL_VCAM_LIBRARY, lib, fs::copy_options::overwrite_existing);
  const auto reg = registrar({"register", lib.string()});
  ASSERT_EQ(reg.code, 0) << reg.out;

  CameraTablet tab(SmallCamera());
  giveCamera(tab, false);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(previewAdvances());
  app::ui::CameraPanel panel(c());
  panel.resize(320, 900);
  ASSERT_TRUE(pump([&] { return c().vcamStatus().installed; }, 15'000))
      << "the status poll saw no camera: " << reg.out << " reg="
      << platform::ReadString(platform::Hive::LocalMachine,
                              "SOFTWARE\\Classes\\CLSID\\{A1B2C3D4-5E6F-4A7B-8C9D-E0F1A2B3C4D5}\\InprocServer32", "")
             .value_or("(none)");
  ASSERT_TRUE(pump([&] { return vcamRow(panel) && vcamRow(panel)->status() == QStringLiteral("Ready"); }));

  struct Size {
    uint32_t w, h;
    bool letterboxed;  // the tablet's 16:9 picture in a 4:3 frame has black bands
  } sizes[] = {{1280, 720, false}, {1920, 1080, false}, {640, 480, true}};
  for (const Size& s : sizes) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    cam::CameraClient app;
    ASSERT_TRUE(app.Connect(false));
    ASSERT_EQ(app.Open("QEL Camera", s.w, s.h), platform::S_OK);
    cam::CameraFrame f;
    ASSERT_EQ(app.ReadFrame(5000, &f), platform::S_OK);
    ASSERT_EQ(f.width, s.w);
    ASSERT_EQ(f.height, s.h);
    EXPECT_TRUE(IsBar(f)) << "the first picture is the moving bar";

    // The feed opens the section and writes while the application reads: the tablet's counter.
    std::vector<uint32_t> counters;
    const auto start = std::chrono::steady_clock::now();
    while (counters.size() < 3 && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
      pumpFor(1);
      if (app.ReadFrame(1000, &f) != platform::S_OK) continue;
      const auto n = Counter(f, 640, 360);
      if (n && (counters.empty() || *n > counters.back())) counters.push_back(*n);
    }
    ASSERT_EQ(counters.size(), 3u) << "the tablet's pictures did not reach the application";
    const uint8_t top = f.nv12[size_t(s.w) * 2 + s.w / 2];  // row 2, middle column
    if (s.letterboxed) {
      // 640x360 fitted into 640x480: bands of 60 rows above and below.
      EXPECT_EQ(top, 16);
      EXPECT_EQ(f.nv12[size_t(s.w) * s.h + s.w / 2], 128) << "the band's chroma is neutral";
    }

    ASSERT_TRUE(readUntil(app, [&] {
      const auto st = c().vcamStatus();
      return st.active && st.wantW == int(s.w) && st.wantH == int(s.h);
    })) << "the controller did not see the application";
    ASSERT_TRUE(readUntil(app, [&] { return vcamRow(panel)->status() == QStringLiteral("In use"); }));
    EXPECT_EQ(vcamRow(panel)->statusView()->parentWidget()->toolTip(),
              QStringLiteral("An app is using QEL Camera at %1×%2").arg(s.w).arg(s.h));

    // The application goes: QEL stops reading back (after 1.5 s without a read); nothing is
    // written between the two looks.
    ASSERT_EQ(app.Close(), platform::S_OK);
    app.Disconnect();
    pumpFor(2000);
    const int64_t age = host::ReadVirtualCameraStatus().lastWriteAgeMs;
    pumpFor(600);
    const int64_t later = host::ReadVirtualCameraStatus().lastWriteAgeMs;
    EXPECT_GE(later, age + 500) << "still written after the application left";
    ASSERT_TRUE(pump([&] { return !c().vcamStatus().active; }, 15'000));
  }
  std::ifstream log(dir_ / "qel_camera.log");
  const std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("[VCamFeed] consumer ngung lay khung -> dung readback"), std::string::npos);

  const auto unreg = registrar({"unregister"});
  EXPECT_EQ(unreg.code, 0) << unreg.out;
  ASSERT_TRUE(pump([&] { return !c().vcamStatus().installed; }, 15'000));
  ASSERT_TRUE(pump([&] { return vcamRow(panel)->status() == QStringLiteral("Not installed"); }));
  EXPECT_FALSE(vcamRow(panel)->toggle()->isVisible());
}

}  // namespace
}  // namespace camera_e2e
