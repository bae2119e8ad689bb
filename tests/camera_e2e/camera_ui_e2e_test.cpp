// The camera tab with the emulator program as the tablet: a screenshot of the host screen in
// camera mode shows the tablet's counter going on, and each control clicked reaches the tablet
// as its command (or turns the picture). With QEL_SCREENSHOT_DIR set the screenshots are also
// written there.
#include "tests/camera_e2e/camera_e2e_fixture.h"

#include "app/common/ui_language.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/camera/preview/camera_preview_panel.h"
#include "app/ui/camera/workspace/camera_workspace.h"
#include "app/ui/kit/controls/qel_dropdown.h"
#include "app/ui/kit/buttons/segmented_toggle.h"
#include "app/ui/shell/host/host_shell.h"
#include "app/ui/shell/host/control_panel.h"
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/theme/qel_theme.h"
#include "tests/support/child_process.h"

#include <QDir>
#include <QImage>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace camera_e2e;
namespace fs = std::filesystem;
using app::ui::CameraWorkspace;
using app::ui::HostShell;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class CameraUiE2E : public CameraE2E {
 protected:
  void SetUp() override {
    CameraE2E::SetUp();
    if (HasFatalFailure()) return;
    static const int fonts = app::QelFonts::registerFrom(fs::path(__FILE__).parent_path() / "../../assets/fonts");
    (void)fonts;
    app::S::english = true;
    app::QelMotion::setReduced(true);
    app::ui::CameraPreviewPanel::useTextures(engine_->textures());
  }
  void TearDown() override {
    shell_.reset();
    testing_support::settle();
    app::ui::CameraPreviewPanel::useTextures(nullptr);
    app::QelMotion::setReduced(false);
    if (emulator_ > 0) {
      ::kill(emulator_, SIGTERM);
      testing_support::WaitExit(emulator_, 10'000);
    }
    CameraE2E::TearDown();
  }

  // The emulator program as a trusted tablet that gives its camera and wants captures on both.
  void startEmulator() {
    const emu::SigningKey key = emu::SigningKey::generate();
    const fs::path keyFile = dir_ / "tablet.key";
    std::ofstream(keyFile) << emu::hexLower(key.seed) << "\n";
    fs::permissions(keyFile, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    id_ = key.id();
    ASSERT_TRUE(QCoro::waitFor(fixture_->trust->remember(qs(id_), e2e_test::qb(key.pk), QStringLiteral("Emu Tab"))));
    photoOut_ = dir_ / "tablet-photo.jpg";
    fs::create_directories(dir_ / "emu");
    emulator_ = testing_support::StartCaptured(
        DriverHostTest::BinDir() / "qel-device-emulator",
        {"--port", std::to_string(fixture_->port()), "--known", "--key-file", keyFile.string(), "--camera",
         "--camera-size", "640x360", "--camera-fps", "30", "--photo-out", photoOut_.string(), "--send",
         "CAMERA_SAVE_TARGET:both", "--wait-ms", "300000"},
        dir_ / "emu");
    ASSERT_GT(emulator_, 0);
    ASSERT_TRUE(pump([&] { return c().cameraActive() && c().cameraModes() && c().cameraLenses().size() == 2; }))
        << ReadFile(dir_ / "emu" / "err");
  }
  // The texts of the commands the tablet received (its JSON lines on standard output).
  std::vector<std::string> tabletCommands() const {
    std::vector<std::string> out;
    std::istringstream lines(ReadFile(dir_ / "emu" / "out"));
    for (std::string line; std::getline(lines, line);) {
      try {
        const auto j = nlohmann::json::parse(line);
        if (j.value("event", "") == "command") out.push_back(j.value("text", ""));
      } catch (const std::exception&) {
      }
    }
    return out;
  }
  bool tabletGot(const std::string& command) {
    return pump([&] {
      for (const auto& c : tabletCommands())
        if (c.rfind(command, 0) == 0) return true;
      return false;
    });
  }
  int tabletCount(const std::string& prefix) const {
    int n = 0;
    for (const auto& c : tabletCommands()) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  void openCameraTab() {
    shell_ = std::make_unique<HostShell>(c());
    shell_->resize(1280, 800);
    shell_->show();
    shell_->setMode(app::ui::QelMode::camera);
    shell_->setActiveDevice(qs(id_));
    // The notice banner lies over the workspace's top: the picture is read without it.
    if (shell_->noticeBanner()->isVisible()) QTest::mouseClick(shell_->noticeBanner()->closeButton(), Qt::LeftButton);
    testing_support::spin();
  }
  CameraWorkspace* workspace() const { return qobject_cast<CameraWorkspace*>(shell_->workspace()->content()); }
  template <typename W = QWidget>
  W* find(const QString& name) const {
    return shell_->findChild<W*>(name);
  }
  void click(QWidget* w) {
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    testing_support::spin();
  }

  // The screen as the user sees it, and the frame number in the preview's picture box.
  std::optional<CounterReading> screenshot(const char* name, std::optional<PatternPlacement> only = std::nullopt) {
    auto* ws = workspace();
    if (!ws || ws->preview()->frame().isNull()) return std::nullopt;
    const QImage shot = shell_->grab().toImage().convertToFormat(QImage::Format_RGB32);
    if (const char* dir = std::getenv("QEL_SCREENSHOT_DIR")) {
      QDir().mkpath(QString::fromUtf8(dir));
      shot.save(QString::fromUtf8(dir) + QLatin1Char('/') + QLatin1String(name) + ".png");
    }
    shot.save(QString::fromStdString((dir_ / (std::string(name) + ".png")).string()));
    const QRectF box = ws->preview()->pictureBox().translated(ws->preview()->mapTo(shell_.get(), QPoint(0, 0)));
    // Inside the rounded corners' reach.
    const QImage picture = shot.copy(box.toAlignedRect().adjusted(2, 2, -2, -2));
    return emu::media::ReadCounter(picture.constBits(), picture.width(), picture.height(),
                                   static_cast<int>(picture.bytesPerLine()), 4, only);
  }
  // Two screenshots with rising frame numbers in that placement.
  bool screenLive(const char* name, std::optional<PatternPlacement> only = std::nullopt) {
    std::optional<uint32_t> first;
    return pump([&] {
      const auto r = screenshot(name, only);
      if (!r) return false;
      if (!first) first = r->counter;
      return r->counter > *first;
    });
  }

  pid_t emulator_ = -1;
  std::string id_;
  fs::path photoOut_;
  std::unique_ptr<HostShell> shell_;
};

TEST_F(CameraUiE2E, TheCameraTabShowsTheTabletLiveAndEachControlReachesIt) {
  startEmulator();
  if (HasFatalFailure()) return;
  openCameraTab();
  ASSERT_NE(workspace(), nullptr);
  ASSERT_TRUE(screenLive("camera-tab", PatternPlacement{})) << "the counter goes on in the screenshot";

  // Turning and mirroring the preview stay on the PC: the picture turns, the tablet hears nothing.
  const size_t before = tabletCommands().size();
  click(find(QStringLiteral("cam-orient-rotr")));
  ASSERT_TRUE(screenLive("camera-tab-turned", PatternPlacement{true, true, false})) << "turned a quarter clockwise";
  click(find(QStringLiteral("cam-orient-fliph")));
  ASSERT_TRUE(pump([&] {
    const auto r = screenshot("camera-tab-mirrored");
    return r && r->placement.swap && !(r->placement == PatternPlacement{true, true, false});
  })) << "then mirrored";
  click(find(QStringLiteral("cam-orient-reset")));
  ASSERT_TRUE(screenLive("camera-tab-reset", PatternPlacement{}));
  // (Control sends carry the focus region in the sensor's own terms; nothing else goes out.)
  const auto sent = tabletCommands();
  for (size_t i = before; i < sent.size(); ++i) {
    if (sent[i].rfind("CAMERA_CTRL:", 0) != 0) {
      EXPECT_NE(sent[i].rfind("CAMERA_", 0), 0u) << sent[i];
    }
  }

  // The lens, the facing and the frame rate are the tablet's.
  auto* lens = find<app::ui::SegmentedToggle>(QStringLiteral("camera-lens"));
  ASSERT_NE(lens, nullptr);
  QWidget* wide = nullptr;
  for (auto* w : lens->findChildren<QWidget*>())
    if (w->accessibleName() == QStringLiteral("0.6×")) wide = w;
  click(wide);
  EXPECT_TRUE(tabletGot("CAMERA_LENS:2"));
  click(workspace()->facingButton());
  EXPECT_TRUE(tabletGot("CAMERA_FACING:front"));
  ASSERT_TRUE(pump([&] { return c().cameraModes() && c().cameraModes()->facing == QStringLiteral("front"); }));
  auto* fps = find<app::ui::QelDropdown>(QStringLiteral("cam-fps"));
  ASSERT_NE(fps, nullptr);
  fps->options().onChanged(15);
  EXPECT_TRUE(tabletGot(R"(CAMERA_RECONFIG:{"w":640,"h":360,"fps":15})"));

  // A photo: saved in Pictures/QEL and sent to the tablet, which writes the same bytes.
  click(workspace()->modePill()->segment(app::ui::CamMode::photo));
  click(workspace()->shutter());
  ASSERT_TRUE(tabletGot("CAMERA_SHOT_RESULT:ok:"));
  // The program reports the photo once its file is written.
  ASSERT_TRUE(pump([&] { return ReadFile(dir_ / "emu" / "out").find(R"("event":"photo")") != std::string::npos; }));
  std::string saved;
  for (const auto& e : fs::directory_iterator(picturesDir() / "QEL")) saved = ReadFile(e.path());
  EXPECT_FALSE(saved.empty());
  const std::string atTablet = ReadFile(photoOut_);
  EXPECT_EQ(atTablet.size(), saved.size());
  EXPECT_TRUE(atTablet == saved) << "the tablet wrote the same JPEG";

  // A recording, paused and stopped from the workspace.
  click(workspace()->modePill()->segment(app::ui::CamMode::video));
  click(workspace()->shutter());
  EXPECT_TRUE(tabletGot("CAMERA_RECORD_STATE:recording:both:QEL_"));
  pumpFor(1000);
  click(workspace()->recInfo()->pauseButton());
  EXPECT_TRUE(tabletGot("CAMERA_RECORD_STATE:paused:both:QEL_"));
  click(workspace()->shutter());
  EXPECT_TRUE(tabletGot("CAMERA_RECORD_STATE:idle:both:QEL_"));
  EXPECT_TRUE(tabletGot("CAMERA_RECORD_RESULT:ok:"));
  EXPECT_EQ(tabletCount("CAMERA_RECORD_RESULT:"), 1);
  // The front camera's picture is mirrored, as its mode says.
  ASSERT_TRUE(screenLive("camera-tab-front", PatternPlacement{false, true, false})) << "the picture goes on";
}

}  // namespace
