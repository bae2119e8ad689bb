// Keyboard input through SendInput: recorded in order with its keys and flags, the count taken
// answered, refused as a whole when input injection is blocked.
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/desktop/pointer/input_injection.h"
#include "tests/support/temp_root.h"

namespace desk = platform::desktop;
using Kind = desk::InjectedInput::Kind;

namespace {

class KeyboardInputTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    desk::ResetInjection();
    desk::RecordInjectedInput(true);
  }
  void TearDown() override {
    desk::ResetInjection();
    TempRootTest::TearDown();
  }
};

TEST_F(KeyboardInputTest, KeysAreRecordedAndCountedOrRefusedAsAWhole) {
  const std::vector<desk::KeyboardInput> volume = {
      {desk::kVkVolumeUp, 0, 0, 0},
      {desk::kVkVolumeUp, 0, desk::kKeyEventKeyUp, 0},
      {desk::kVkVolumeDown, 0, 0, 0},
      {desk::kVkVolumeDown, 0, desk::kKeyEventKeyUp, 0},
  };
  EXPECT_EQ(desk::SendInput(volume), 4u);
  const std::vector<desk::KeyboardInput> scan = {{0, 0x1E, desk::kKeyEventScanCode | desk::kKeyEventExtendedKey, 7}};
  EXPECT_EQ(desk::SendInput(scan), 1u);
  EXPECT_EQ(desk::SendInput(std::vector<desk::KeyboardInput>{}), 0u);

  desk::InjectionFaults faults;
  faults.sendInputFails = true;
  desk::SetInjectionFaults(faults);
  EXPECT_EQ(desk::SendInput(volume), 0u);

  const auto record = desk::TakeInjectedInput();
  ASSERT_EQ(record.size(), 4u);
  for (const auto& r : record) EXPECT_EQ(r.kind, Kind::kKeyboard);
  EXPECT_TRUE(record[0].accepted);
  EXPECT_EQ(record[0].keys, volume);
  EXPECT_TRUE(record[1].accepted);
  EXPECT_EQ(record[1].keys, scan);
  EXPECT_FALSE(record[2].accepted) << "nothing to send";
  EXPECT_FALSE(record[3].accepted);
  EXPECT_EQ(record[3].keys, volume) << "a refused call is recorded as it was made";
  EXPECT_TRUE(desk::TakeInjectedInput().empty());
}

// The process's resident memory in bytes.
long ResidentBytes() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Input is kept only while a test asks for the record: a tablet used for hours leaves the
// process's memory where it was.
TEST_F(KeyboardInputTest, NothingIsKeptUnlessATestAsksForTheRecord) {
  desk::RecordInjectedInput(false);
  const std::vector<desk::KeyboardInput> burst(256, {desk::kVkVolumeUp, 0, 0, 0});
  const auto pens = desk::LookupSyntheticPointerFunctions();
  auto use = [&](int times) {
    for (int i = 0; i < times; ++i) {
      ASSERT_EQ(desk::SendInput(burst), burst.size());
      pens.destroy(pens.create(desk::kPointerTypePen, 1, desk::kFeedbackDefault));
    }
  };
  use(1000);
  const long before = ResidentBytes();
  // 20000 records of 4 KiB of keys each would hold 80 MiB.
  use(20000);
  if (HasFatalFailure()) return;
  // AddressSanitizer keeps freed memory aside: its resident size says nothing of what is held.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(ResidentBytes() - before, 8l << 20);
#else
  (void)before;
#endif
  EXPECT_TRUE(desk::TakeInjectedInput().empty());

  // Asked for again, the record holds what came since, and goes when it is no longer wanted.
  desk::RecordInjectedInput(true);
  use(2);
  EXPECT_EQ(desk::TakeInjectedInput().size(), 6u);
  use(1);
  desk::RecordInjectedInput(false);
  EXPECT_TRUE(desk::TakeInjectedInput().empty());
}

}  // namespace
