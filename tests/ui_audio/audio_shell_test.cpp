// The host screen's Audio mode: it shows the audio panel and workspace, and a device chosen in
// it takes over the PC audio and the microphone that another device holds.
#include "app/controller/dashboard_controller.h"
#include "app/ui/audio/panel/audio_panel.h"
#include "app/ui/audio/workspace/audio_workspace.h"
#include "app/ui/shell/host/control_panel.h"
#include "app/ui/shell/host/host_shell.h"
#include "tests/ui_audio/audio_fixture.h"

#include <gtest/gtest.h>

namespace audio_ui_test {
namespace {

const QString kOne = QStringLiteral("tab-1");
const QString kTwo = QStringLiteral("tab-2");

class AudioShellTest : public AudioUiFixture {
 protected:
  void TearDown() override {
    shell.reset();
    AudioUiFixture::TearDown();
  }
  std::unique_ptr<app::ui::HostShell> shell;
};

TEST_F(AudioShellTest, TheModeShowsItsScreensAndAChosenDeviceTakesTheHeldStreams) {
  addTablet(kOne, QStringLiteral("One"));
  addTablet(kTwo, QStringLiteral("Two"));
  shell = std::make_unique<app::ui::HostShell>(*controller);
  shell->resize(1180, 860);
  shell->show();
  shell->setMode(app::ui::QelMode::audio);
  testing_support::spin();
  EXPECT_NE(shell->findChild<app::ui::AudioPanel*>(), nullptr);
  ASSERT_NE(shell->workspace()->content(), nullptr);
  EXPECT_NE(qobject_cast<app::ui::AudioWorkspace*>(shell->workspace()->content()), nullptr);

  run(controller->setAudioDevice(kOne));
  run(controller->setMicDevice(kOne));
  shell->setActiveDevice(kTwo);
  testing_support::runUntil([&] { return controller->audioHolderId() == kTwo && controller->micHolderId() == kTwo; });
  EXPECT_EQ(controller->audioHolderId(), kTwo);
  EXPECT_EQ(controller->micHolderId(), kTwo);
  EXPECT_EQ(shell->activeDevice(), kTwo);

  // Choosing the holder again moves nothing.
  const int starts = caster.count("startCast") + receiver.count("startReceiver");
  shell->setActiveDevice(kTwo);
  testing_support::spin(40);
  EXPECT_EQ(caster.count("startCast") + receiver.count("startReceiver"), starts);

  // Leaving the mode removes its screens.
  shell->setMode(app::ui::QelMode::camera);
  testing_support::settle();
  EXPECT_EQ(shell->findChild<app::ui::AudioPanel*>(), nullptr);
  EXPECT_EQ(qobject_cast<app::ui::AudioWorkspace*>(shell->workspace()->content()), nullptr);
}

}  // namespace
}  // namespace audio_ui_test
