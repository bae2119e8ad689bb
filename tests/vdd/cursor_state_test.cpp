// The driver's cursor state in shared memory: its name from the cursor event's, whole copies
// while the driver writes, and a reader that answers false once the writer's process is gone.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/devices/vdd_cursor_state.h"
#include "platform/security/identity.h"
#include "platform/sync/named_section.h"
#include "tests/support/temp_root.h"

namespace {

using namespace platform::vdd;

std::string Sddl() { return "D:P(A;;GA;;;SY)(A;;GR;;;" + platform::security::ConsoleUserSid() + ")"; }

TEST(CursorStateName, FollowsTheEventNameExactly) {
  const struct {
    std::u16string event;
    const char* state;  // null: none
  } cases[] = {
      {u"Global\\QelVddCursor_0000ABCD", "Global\\QelVddCursorState_0000ABCD"},
      {u"Global\\QelVddCursor_FFFFFFFF", "Global\\QelVddCursorState_FFFFFFFF"},
      {u"Global\\QelVddCursor_0000abcd", nullptr},   // the driver writes upper case
      {u"Global\\QelVddCursor_ABCD", nullptr},       // too short
      {u"Global\\QelVddCursor_0000ABCD0", nullptr},  // too long
      {u"Global\\QelVddFrame_0000ABCD", nullptr},
      {u"", nullptr},
  };
  for (const auto& c : cases) {
    char16_t event[64] = {};
    std::memcpy(event, c.event.data(), c.event.size() * 2);
    const auto name = CursorStateNameForEvent(event, 64);
    if (c.state) {
      ASSERT_TRUE(name) << std::string(c.event.begin(), c.event.end());
      EXPECT_EQ(*name, c.state);
    } else {
      EXPECT_FALSE(name) << std::string(c.event.begin(), c.event.end());
    }
  }
  // No NUL within the units given.
  const std::u16string full = u"Global\\QelVddCursor_0000ABCD";
  EXPECT_FALSE(CursorStateNameForEvent(full.data(), full.size() - 1));
  EXPECT_TRUE(CursorStateNameForEvent(full.data(), full.size()));
}

class CursorStateTest : public TempRootTest {};

// Every reply read while the writer publishes is one the writer published whole.
TEST_F(CursorStateTest, ReadersGetWholeRepliesWhileTheDriverWrites) {
  auto writer = CursorStateWriter::Create(0x1234, Sddl(), nullptr);
  ASSERT_NE(writer, nullptr);
  auto reader = CursorStateReader::Open("Global\\QelVddCursorState_00001234", nullptr);
  ASSERT_NE(reader, nullptr);
  VddCursorInfo got{};
  ASSERT_TRUE(reader->Read(&got));
  EXPECT_EQ(got.flags, 0u);

  auto reply = [](uint32_t k) {
    VddCursorInfo r{};
    r.version = 1;
    r.flags = k;
    r.x = static_cast<int32_t>(k);
    r.y = -static_cast<int32_t>(k);
    r.shapeId = k;
    r.updates = uint64_t{k} << 32 | k;
    for (char16_t& c : r.event) c = static_cast<char16_t>(k);
    return r;
  };
  std::atomic<bool> done{false};
  std::thread driver([&] {
    for (uint32_t k = 1; k <= 200'000; ++k) writer->Publish(reply(k));
    done = true;
  });
  uint64_t reads = 0, torn = 0;
  uint32_t last = 0;
  while (!done || reads == 0) {
    if (!reader->Read(&got)) continue;
    ++reads;
    const VddCursorInfo want = got.flags == 0 ? VddCursorInfo{} : reply(got.flags);  // 0: none published yet
    if (std::memcmp(&got, &want, sizeof got) != 0) ++torn;
    EXPECT_GE(got.flags, last);
    last = got.flags;
  }
  driver.join();
  EXPECT_EQ(torn, 0u) << "of " << reads;
  ASSERT_TRUE(reader->Read(&got));
  EXPECT_EQ(got.flags, 200'000u);
}

// The writer's process is named in the state: once that process is gone, the reader says so.
TEST_F(CursorStateTest, AReaderAnswersFalseOnceTheWriterIsGone) {
  const std::string sddl = "D:P(A;;GA;;;SY)(A;;GA;;;" + platform::security::ConsoleUserSid() + ")";
  auto writer = CursorStateWriter::Create(0x5678, sddl, nullptr);
  ASSERT_NE(writer, nullptr);
  VddCursorInfo r{};
  r.flags = kCursorSupported | kCursorVisible;
  r.x = 7;
  writer->Publish(r);
  auto reader = CursorStateReader::Open("Global\\QelVddCursorState_00005678", nullptr);
  ASSERT_NE(reader, nullptr);
  VddCursorInfo got{};
  ASSERT_TRUE(reader->Read(&got));
  EXPECT_EQ(got.x, 7);

  // A writer that has ended: a child that is gone, as the state names it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  int err = 0;
  auto section = platform::NamedSection::Open("Global\\QelVddCursorState_00005678",
                                              platform::security::kGenericRead | platform::security::kGenericWrite, &err);
  ASSERT_NE(section, nullptr) << err;
  auto view = section->Map(sizeof(VddCursorState), true, &err);
  ASSERT_NE(view, nullptr) << err;
  reinterpret_cast<VddCursorState*>(view->data())->writerPid = static_cast<uint32_t>(child);
  // The writer's process is looked at now and then: some read after its end says so.
  bool gone = false;
  for (int i = 0; i < 10'000 && !gone; ++i) {
    gone = !reader->Read(&got);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(gone);
  EXPECT_FALSE(reader->Read(&got)) << "it stays gone";
}

TEST(CursorStateBytes, ABufferThatIsNoStateIsRefused) {
  alignas(VddCursorState) uint8_t bytes[sizeof(VddCursorState)] = {};
  EXPECT_EQ(CursorStateReader::Over(bytes, sizeof bytes - 1), nullptr);
  EXPECT_EQ(CursorStateReader::Over(bytes + 4, sizeof bytes - 4), nullptr);
  auto reader = CursorStateReader::Over(bytes, sizeof bytes);
  ASSERT_NE(reader, nullptr);
  VddCursorInfo got{};
  EXPECT_FALSE(reader->Read(&got));  // no magic
  VddCursorState s{};
  s.magic = kCursorStateMagic;
  s.sequence = 3;  // a writer that never finished
  std::memcpy(bytes, &s, sizeof s);
  EXPECT_FALSE(reader->Read(&got));
  s.sequence = 4;
  s.info.x = 9;
  std::memcpy(bytes, &s, sizeof s);
  ASSERT_TRUE(reader->Read(&got));
  EXPECT_EQ(got.x, 9);
}

}  // namespace
