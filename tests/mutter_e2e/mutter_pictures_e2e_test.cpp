// The tablet's pictures on a private headless mutter: a fullscreen window (GTK 4) on the tablet's
// monitor changes its whole picture many times, each change standing still until the next, and
// every change reaches the tablet (mutter sends a picture only on damage: one lost is never made
// good by a later one).
#include <array>
#include <cstdio>

#include "tests/emulator/media/screen_reports.h"
#include "tests/mutter_e2e/mutter_e2e_fixture.h"
#include "tests/support/gtk_probe.h"

namespace {

using namespace mutter_e2e;
namespace fs = std::filesystem;

class MutterPicturesE2E : public MutterScreenE2E {
 protected:
  void TearDown() override {
    if (window_.running()) {
      window_.Stop();
      if (HasFailure()) std::cerr << "window's output:\n" << window_.Out() << "\n" << window_.Err() << "\n";
    }
    MutterScreenE2E::TearDown();
  }

  bool Drawn(int i) const { return window_.Out().find("colour " + std::to_string(i) + "\n") != std::string::npos; }

  testing_support::GtkProbe window_;
};

TEST_F(MutterPicturesE2E, EveryChangeOfAFullscreenWindowReachesTheTablet) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3 for the GTK window";
  constexpr int kChanges = 40;
  std::vector<std::string> colours;
  std::vector<std::array<int, 3>> rgb;
  for (int i = 0; i <= kChanges; ++i) {
    // Neighbours far apart in every channel, well apart from the encoder's error.
    const std::array<int, 3> c{40 + (i * 67) % 176, 40 + (i * 113 + 88) % 176, 40 + (i * 29 + 44) % 176};
    char text[8];
    std::snprintf(text, sizeof text, "%02x%02x%02x", c[0], c[1], c[2]);
    colours.push_back(text);
    rgb.push_back(c);
  }
  DeviceEmulator dev(TrustedTablet());
  const auto m = TakeScreen(dev);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(m) << Describe(ListMonitors());
  auto ro = e2e_test::ScreenReceiverOptions(dev, MediaPorts(dev));
  ASSERT_TRUE(ro);
  auto receiver = std::make_unique<emu::media::ScreenReceiver>(*ro);
  auto reports = std::make_unique<emu::media::ScreenReports>(dev, *receiver);
  EachSecond reporting(*this, [&] {
    if (reports) reports->report();
  });
  ASSERT_TRUE(window_.StartColours(gnome_, m->connector, colours, dir_ / "window"));
  ASSERT_TRUE(pump([&] { return Drawn(0); }, 30'000)) << window_.Out() << window_.Err();

  // The tablet's latest picture is colour i at its middle and near two corners.
  const auto shows = [&](int i) {
    const auto s = receiver->stats();
    if (!s.lastPicture || s.lastPicture->width != kPanelW || s.lastPicture->height != kPanelH) return false;
    for (const auto& [x, y] : {std::pair{kPanelW / 2, kPanelH / 2}, std::pair{40, 40}, std::pair{kPanelW - 40, kPanelH - 40}}) {
      const size_t at = (size_t(y) * kPanelW + x) * 3;
      for (int c = 0; c < 3; ++c)
        if (std::abs(int(s.lastPicture->rgb[at + c]) - rgb[i][c]) > 12) return false;
    }
    return true;
  };
  ASSERT_TRUE(pump([&] { return shows(0); }, 30'000));
  std::vector<int> missed;
  for (int i = 1; i <= kChanges; ++i) {
    window_.Next();
    ASSERT_TRUE(pump([&] { return Drawn(i); }, 10'000)) << i << "\n" << window_.Err();
    // A lost picture never comes: the bound is for a busy machine only.
    if (!pump([&] { return shows(i); }, 5'000)) missed.push_back(i);
  }
  EXPECT_TRUE(missed.empty()) << missed.size() << " of " << kChanges << " changes never reached the tablet, the first "
                              << missed.front();
  EXPECT_EQ(receiver->stats().decodeErrors, 0);
  reports.reset();
  receiver.reset();
}

}  // namespace
