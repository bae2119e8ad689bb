// Libraries opened on their first call: the call reaches the library's own function, the
// library comes into the process only then, and one that cannot be had ends the program as the
// loader does at start.
#include <gtest/gtest.h>

#include <string>

#include "platform/base/lazy_library.h"
#include "tests/platform_a/fake_runtime/lazy_probe.h"

namespace {

platform::LazyLibrary& Probe() {
  static platform::LazyLibrary lib(QEL_LAZY_PROBE_PATH);
  return lib;
}

}  // namespace

QEL_LAZY_FUNCTION(Probe(), int, qel_lazy_probe_scale, (int value, int factor), (value, factor))

TEST(LazyLibraryTest, FirstCallOpensTheLibraryAndReachesItsFunction) {
  EXPECT_FALSE(Probe().InProcess()) << "opened before its first use";
  EXPECT_EQ(qel_lazy_probe_scale(6, 7), 42);
  EXPECT_TRUE(Probe().InProcess());
  EXPECT_EQ(qel_lazy_probe_scale(-3, 5), -15) << "later calls go the same way";
}

TEST(LazyLibraryTest, AMissingLibraryOrSymbolEndsTheProgramWithTheLoadersText) {
  platform::LazyLibrary missing("libqel-no-such-library.so.1");
  std::string error;
  EXPECT_FALSE(missing.Load(&error));
  EXPECT_NE(error.find("libqel-no-such-library.so.1"), std::string::npos) << error;
  EXPECT_FALSE(missing.InProcess());
  EXPECT_EXIT(missing.Symbol("anything"), ::testing::ExitedWithCode(127),
              "error while loading shared libraries: .*libqel-no-such-library\\.so\\.1");
  EXPECT_EXIT(Probe().Symbol("qel_lazy_probe_missing"), ::testing::ExitedWithCode(127),
              "undefined symbol: qel_lazy_probe_missing");
}
