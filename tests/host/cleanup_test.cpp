/*
 * Checks the host's clean-up steps against simulated audio endpoints, a published control device
 * and real files in a temporary environment. Each test arranges the leftover state, runs one host
 * function, and then reads its result, the state it left and the text it reported. The audio
 * default is reported in the process log, which the fixture opens in the test's folder; shortcut
 * messages collect in host::Pending(), which outlives a test and is therefore cleared before each
 * call.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>

#include "host/media/audio/driver/audio_driver_client.h"
#include "host/process_log.h"
#include "host/shutdown.h"
#include "platform/audio/audio_endpoints.h"
#include "platform/process/com.h"
#include "platform/devices/device_io.h"
#include "platform/base/known_folders.h"
#include "platform/desktop/shortcut.h"
#include "tests/support/temp_env.h"

using testing_support::ReadAll;
using testing_support::TempEnv;
namespace fs = std::filesystem;

namespace {

// env is declared before log because log's path is built from it. The destructor closes the log
// while the folder still exists, since the members go only after its body has run.
struct CleanupTest : ::testing::Test {
  CleanupTest() : log(env.dir() / "qel_screencast.log") { host::Log().OpenAt(log); }
  ~CleanupTest() override { host::Log().CloseForTest(); }
  TempEnv env;
  fs::path log;
};

// Opens a COM apartment for the length of the query. No default output gives an empty string.
std::string DefaultOutput() {
  platform::ComScope com(platform::Apartment::Sta);
  return platform::GetDefaultEndpointId(platform::Flow::Render, platform::Role::Multimedia).value_or("");
}

}  // namespace

TEST_F(CleanupTest, VirtualSpeakerLeftAsDefaultIsReplacedByARealOutput) {
  using platform::Endpoint;
  using platform::Flow;
  platform::SetAudioEndpoints({{"v", "Loa QEL Speaker", Flow::Render}, {"r", "Headphones", Flow::Render}}, "v", "");
  EXPECT_TRUE(host::RestoreRealDefaultOutput());
  EXPECT_EQ(DefaultOutput(), "r");
  EXPECT_NE(ReadAll(log).find("[audio] default dang la loa ao -> chuyen sang endpoint that: OK"), std::string::npos);

  // Already real: nothing changes, nothing is logged.
  EXPECT_FALSE(host::RestoreRealDefaultOutput());

  // The name differs in case from the first one and still counts as the virtual speaker. With no
  // other output to move to, the default stays and the call returns false, this time with a log
  // line.
  platform::SetAudioEndpoints({{"v", "qel speaker", Flow::Render}}, "v", "");
  EXPECT_FALSE(host::RestoreRealDefaultOutput());
  EXPECT_NE(ReadAll(log).find("[audio] default dang la loa ao nhung KHONG co endpoint that nao khac de chuyen sang"),
            std::string::npos);
}

TEST_F(CleanupTest, EndpointVisibilityGoesToTheAudioControlDevice) {
  auto missing = host::SetSpeakerEndpointVisible(false);
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text, "driver chua cai");

  std::mutex mu;
  std::vector<std::vector<uint8_t>> inputs;
  platform::DeviceEndpoint driver([&](const platform::IoRequest& r) {
    std::lock_guard lock(mu);
    // Any other control code is refused, so an ok result also shows that the right code was sent.
    if (r.code != host::kIoctlSetEndpointVisible) return platform::IoReply{platform::STATUS_INVALID_DEVICE_REQUEST, {}};
    inputs.push_back(r.input);
    return platform::IoReply{};
  });
  ASSERT_TRUE(driver.PublishNamed("QELAudioCtl"));
  auto hidden = host::SetSpeakerEndpointVisible(false);
  EXPECT_TRUE(hidden.ok);
  EXPECT_EQ(hidden.text, "endpoint an");
  auto shown = host::SetMicEndpointVisible(true);
  EXPECT_TRUE(shown.ok);
  EXPECT_EQ(shown.text, "endpoint hien");
  std::lock_guard lock(mu);
  ASSERT_EQ(inputs.size(), 2u);
  // The input is two 32-bit little-endian values: the endpoint, 0 for the speaker and 1 for the
  // microphone, then the visibility. Hiding the speaker gives 0, 0 and showing the microphone
  // gives 1, 1.
  EXPECT_EQ(inputs[0], (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(inputs[1], (std::vector<uint8_t>{1, 0, 0, 0, 1, 0, 0, 0}));
}

TEST_F(CleanupTest, StaleShortcutIsRemovedAndOneToTheRunningProgramStays) {
  const fs::path programs = platform::ProgramsFolder(true).value();
  const fs::path file = programs / "QEL.desktop";
  ASSERT_TRUE(platform::WriteShortcut(file, "/old/Bản cũ/QEL", "QEL"));
  host::Pending().shortcut.clear();
  host::RemoveStaleToastShortcut();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(host::Pending().shortcut,
            "[toast] shortcut Start Menu tro exe cu (/old/B?n c?/QEL) -> da xoa, plugin tao lai dung exe");

  // Upper-casing the running program's own path shows that the comparison ignores case: the
  // shortcut still counts as current and stays.
  std::string upper = platform::ProgramPath()->string();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(platform::WriteShortcut(file, upper, "QEL"));
  host::Pending().shortcut.clear();
  host::RemoveStaleToastShortcut();
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(host::Pending().shortcut, "");
}

TEST_F(CleanupTest, AShortcutThatIsNoRegularFileIsLeftAndLogged) {
  const fs::path file = platform::ProgramsFolder(true).value() / "QEL.desktop";
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);  // reading it would wait for a writer
  host::Pending().shortcut.clear();
  host::RemoveStaleToastShortcut();
  EXPECT_EQ(host::Pending().shortcut, "[toast] bo qua shortcut Start Menu " + file.string() + ": is not a regular file");
  EXPECT_TRUE(fs::exists(fs::symlink_status(file)));
}
