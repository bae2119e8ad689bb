#include "tests/support/private_mutter.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "tests/support/child_process.h"

namespace testing_support {
namespace {

// The desktop comes up with mutter's interfaces on its own bus and goes with Stop, its folder too.
TEST(PrivateMutterTest, ComesUpOnItsOwnBusAndGoes) {
  PrivateMutter gnome;
  std::string why;
  if (!gnome.Start(&why)) {
    if (gnome.missing()) GTEST_SKIP() << why;
    FAIL() << why;
  }
  const std::string bus = gnome.busAddress();
  const std::filesystem::path run = gnome.runtimeDir();
  const pid_t mutter = gnome.mutterPid();
  EXPECT_TRUE(BusNameHasOwner(bus, "org.gnome.Mutter.RemoteDesktop"));
  EXPECT_TRUE(std::filesystem::exists(run / "pipewire-0"));
  EXPECT_TRUE(std::filesystem::exists(run / "wayland-0"));
  gnome.Stop();
  EXPECT_FALSE(Running(mutter));
  EXPECT_FALSE(BusNameHasOwner(bus, "org.gnome.Mutter.DisplayConfig"));
  EXPECT_FALSE(std::filesystem::exists(run));
}

}  // namespace
}  // namespace testing_support
