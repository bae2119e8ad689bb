// The host screen in the camera mode, light and dark: idle, live with a test picture, and
// recording, with a long and a right-to-left device name. Every text stays inside its box. With
// QEL_SCREENSHOT_DIR set, each view is also written there as a PNG for a person to look at.
#include "app/ui/camera/panel/camera_panel.h"
#include "app/ui/camera/workspace/camera_workspace.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/surfaces/advanced_section.h"
#include "app/ui/shell/host/control_panel.h"
#include "app/ui/shell/host/host_shell.h"
#include "app/ui/theme/qel_colors.h"
#include "tests/support/screenshots.h"
#include "tests/ui_camera/camera_fixture.h"

#include <gtest/gtest.h>

namespace camera_ui_test {
namespace {

const QString kLong = QStringLiteral("tab-long");
const QString kRtl = QStringLiteral("tab-rtl");

class CameraScreenshot : public CameraUiFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    CameraUiFixture::SetUp();
    testing_support::useBundledFonts();
    app::QelColors::use(GetParam());
  }
  void TearDown() override {
    shell.reset();
    app::QelColors::use(false);
    CameraUiFixture::TearDown();
  }

  void shoot(const char* name) { testing_support::shoot(shell.get(), QStringLiteral("camera"), name, GetParam()); }

  // Every text of the view is drawn inside the view and no line is wider than its box.
  void expectInside(QWidget* view) {
    ASSERT_NE(view, nullptr);
    const QRect box = view->rect();
    testing_support::expectTextsInside(view);
    for (auto* b : view->findChildren<app::ui::QelButton*>()) {
      if (!b->isVisibleTo(view)) continue;
      const QRect r(b->mapTo(view, QPoint(0, 0)), b->size());
      EXPECT_GE(r.left(), box.left()) << b->label().toStdString();
      EXPECT_LE(r.right(), box.right()) << b->label().toStdString();
    }
  }

  std::unique_ptr<app::ui::HostShell> shell;
};

TEST_P(CameraScreenshot, IdleLiveAndRecordingWithLongAndRightToLeftNames) {
  addTablet(kLong, QStringLiteral("Galaxy Tab S9 Ultra of the design studio on the third floor by the window"));
  addTablet(kRtl, QStringLiteral("جهاز لوحي للمكتب في الطابق الثالث"));
  shell = std::make_unique<app::ui::HostShell>(*controller);
  shell->resize(1180, 980);
  shell->show();
  shell->setMode(app::ui::QelMode::camera);
  refresh();
  auto* workspace = shell->findChild<app::ui::CameraWorkspace*>();
  auto* panel = shell->findChild<app::ui::CameraPanel*>();
  ASSERT_NE(workspace, nullptr);
  ASSERT_NE(panel, nullptr);
  ASSERT_NE(workspace->emptyState(), nullptr);
  EXPECT_TRUE(workspace->emptyState()->line().contains(QStringLiteral("Galaxy Tab S9 Ultra")));
  expectInside(workspace);
  expectInside(panel);
  shoot("idle");
  // A narrower window wraps the long name.
  shell->resize(900, 700);
  refresh();
  expectInside(workspace);
  shoot("idle_narrow");
  shell->resize(1180, 980);

  shell->setActiveDevice(kRtl);
  refresh();
  ASSERT_NE(workspace->emptyState(), nullptr);
  EXPECT_TRUE(workspace->emptyState()->line().contains(QStringLiteral("جهاز")));
  expectInside(workspace);
  shoot("idle_rtl");

  // Live: the picture, lenses, the webcam in use and the advanced settings open.
  startCamera(kLong);
  command(kLong, QStringLiteral(R"(CAMERA_LENSES:{"lenses":[{"key":"uw","zoom":0.5},{"key":"main","zoom":1.0},{"key":"tele","zoom":3.0}]})"));
  vcam(true, true, 1280, 720);
  run(controller->setCameraQuality(QStringLiteral("custom")));
  run(ctx().capture->refreshCaptureDirs());
  controller->updateCameraControls(controller->cameraControls().copyWith({.zoom = 2.0, .panX = 0.5, .panY = -0.3}));
  shell->setActiveDevice(kLong);
  refresh();
  expectInside(panel);
  shoot("live_top");
  auto* advanced = panel->findChild<app::ui::QelAdvancedSection*>(QStringLiteral("camera-advanced"));
  ASSERT_NE(advanced, nullptr);
  if (!advanced->isOpen()) advanced->toggle();
  refresh();
  EXPECT_EQ(workspace->emptyState(), nullptr);
  EXPECT_FALSE(workspace->preview()->frame().isNull());
  expectInside(workspace);
  expectInside(panel);
  shoot("live");

  // Recording for 1 min 15 s.
  app::spawn(controller->toggleRecording());
  testing_support::runUntil([&] { return controller->recordState() == app::RecordState::recording; });
  advance(75'000);
  refresh();
  EXPECT_TRUE(workspace->recInfo()->isVisible());
  expectInside(workspace);
  shoot("recording");
  app::spawn(controller->toggleRecording());
  testing_support::runUntil([&] { return controller->recordState() == app::RecordState::idle; });
  testing_support::spin(40);
}

INSTANTIATE_TEST_SUITE_P(Themes, CameraScreenshot, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "light" : "dark"; });

}  // namespace
}  // namespace camera_ui_test
