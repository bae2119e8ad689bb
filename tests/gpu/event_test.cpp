#include "platform/sync/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/security/identity.h"
#include "tests/gpu/fork_child.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_env.h"
#include "tests/support/temp_root.h"

using namespace platform;

namespace {

TEST(EventTest, AutoResetWakesOneOfTwoWaiters) {
  Event ev(false, false);
  std::atomic<int> woken{0};
  auto waiter = [&] {
    if (ev.Wait(INFINITE) == WAIT_OBJECT_0) ++woken;
  };
  std::thread a(waiter), b(waiter);
  ev.Set();
  // Exactly one gets the signal; the second Set lets the other go.
  while (woken.load() == 0) std::this_thread::yield();
  EXPECT_EQ(ev.Wait(0), WAIT_TIMEOUT);  // consumed by the waiter, not left set
  EXPECT_EQ(woken.load(), 1);
  ev.Set();
  a.join();
  b.join();
  EXPECT_EQ(woken.load(), 2);
  EXPECT_EQ(ev.Wait(0), WAIT_TIMEOUT);
}

TEST(EventTest, ManualResetStaysSetUntilReset) {
  Event ev(true, true);
  EXPECT_EQ(ev.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(ev.Wait(0), WAIT_OBJECT_0);
  ev.Reset();
  EXPECT_EQ(ev.Wait(0), WAIT_TIMEOUT);
  EXPECT_EQ(ev.Wait(5), WAIT_TIMEOUT);
}

TEST(EventTest, WaitAnyPicksTheEarliestSignalled) {
  Event a(false, false), b(true, false), c(false, false);
  EXPECT_EQ(WaitAny({&a, &b, &c}, 0), WAIT_TIMEOUT);
  c.Set();
  b.Set();
  EXPECT_EQ(WaitAny({&a, &b, &c}, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitAny({&a, &b, &c}, 0), WAIT_OBJECT_0 + 1);  // manual reset: still set
  b.Reset();
  EXPECT_EQ(WaitAny({&a, &b, &c}, 0), WAIT_OBJECT_0 + 2);  // consumes c only
  EXPECT_EQ(WaitAny({&a, &b, &c}, 0), WAIT_TIMEOUT);
  a.Set();
  c.Set();
  EXPECT_EQ(WaitAny({&c, &a}, 0), WAIT_OBJECT_0);
  EXPECT_EQ(a.Wait(0), WAIT_OBJECT_0);  // a was left alone

  // A signal from another thread ends a blocked wait on a later entry.
  std::thread t([&] { c.Set(); });
  EXPECT_EQ(WaitAny({&a, &c}, INFINITE), WAIT_OBJECT_0 + 1);
  t.join();

  EXPECT_EQ(WaitAny({}, 0), WAIT_FAILED);
  EXPECT_EQ(WaitAny({&a, nullptr}, 0), WAIT_FAILED);
}

class NamedEventTest : public TempRootTest {};

TEST_F(NamedEventTest, NamesMapUnderTheSystemRoot) {
  const std::string here = ShmNameFor("Global\\QelVddCursor_1A2B3C4D");
  EXPECT_EQ(here.rfind("/qel.", 0), 0u);
  EXPECT_NE(here.find(".Global.QelVddCursor_1A2B3C4D"), std::string::npos);
  EXPECT_EQ(here.find('/', 1), std::string::npos);
  for (const char* bad : {"", "a/b", "x y", "..\\/etc"}) EXPECT_EQ(ShmNameFor(bad), "") << bad;
  EXPECT_EQ(ShmNameFor(std::string(201, 'a')), "");
  ::setenv("QEL_SYSTEM_ROOT", (dir_ / "other").c_str(), 1);
  EXPECT_NE(ShmNameFor("Global\\QelVddCursor_1A2B3C4D"), here);
}

TEST_F(NamedEventTest, CreateOpenAndAccess) {
  int err = 0;
  const std::string name = "Global\\QelTestEvent_1";
  EXPECT_FALSE(NamedEvent::Open(name, security::kGenericExecute, &err));
  EXPECT_EQ(err, ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(NamedEvent::Create(name, "D:(A;;GA;;;QQ)", false, false, &err));
  EXPECT_EQ(err, ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(NamedEvent::Create("bad/name", "D:(A;;GA;;;SY)", false, false, &err));

  const std::string sddl = "D:P(A;;GA;;;SY)(A;;GX;;;" + security::ConsoleUserSid() + ")";
  auto creator = NamedEvent::Create(name, sddl, false, false, &err);
  ASSERT_TRUE(creator) << err;
  EXPECT_EQ(creator->Name(), name);
  EXPECT_FALSE(NamedEvent::Create(name, sddl, false, false, &err));
  EXPECT_EQ(err, ERROR_ALREADY_EXISTS);

  auto waiter = NamedEvent::Open(name, security::kGenericExecute, &err);
  ASSERT_TRUE(waiter) << err;
  EXPECT_FALSE(waiter->Set());  // opened without write access
  EXPECT_FALSE(NamedEvent::Open(name, security::kGenericWrite, &err));
  EXPECT_EQ(err, ERROR_ACCESS_DENIED);
  {
    testing_support::EnvGuard other("QEL_IDENTITY", "user:other");
    EXPECT_FALSE(NamedEvent::Open(name, security::kGenericExecute, &err));
    EXPECT_EQ(err, ERROR_ACCESS_DENIED);
  }

  ASSERT_TRUE(creator->Set());
  EXPECT_EQ(waiter->Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(creator->Wait(0), WAIT_TIMEOUT);  // auto reset
  Event local(false, false);
  creator->Set();
  EXPECT_EQ(WaitAny({&local, waiter.get()}, 1000), WAIT_OBJECT_0 + 1);

  // The name goes with the creator; an open handle keeps working.
  creator.reset();
  EXPECT_FALSE(NamedEvent::Open(name, security::kGenericExecute, &err));
  EXPECT_EQ(err, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(waiter->Wait(0), WAIT_TIMEOUT);
  auto again = NamedEvent::Create(name, sddl, true, true, &err);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(again->Wait(0), WAIT_OBJECT_0);  // manual reset
}

TEST_F(NamedEventTest, SignalledFromAnotherProcess) {
  int err = 0;
  const std::string name = "Global\\QelTestEvent_2";
  auto ev = NamedEvent::Create(name, "D:(A;;GA;;;IU)", false, false, &err);
  ASSERT_TRUE(ev);
  gpu_test::Signal opened;
  pid_t child = gpu_test::ForkChild([&] {
    int e = 0;
    auto mine = NamedEvent::Open(name, security::kGenericWrite | security::kGenericExecute, &e);
    if (!mine) return 1;
    opened.Post();
    if (!mine->Set()) return 2;
    return 0;
  });
  ASSERT_TRUE(opened.Await());
  EXPECT_EQ(ev->Wait(10000), WAIT_OBJECT_0);
  EXPECT_EQ(gpu_test::Reap(child), 0);
}

// A wait on several objects sleeps until one is set, also from another process.
TEST_F(NamedEventTest, AWaitOnSeveralEndsWhenAnotherProcessSetsOne) {
  int err = 0;
  const std::string name = "Global\\QelTestEvent_7";
  auto ev = NamedEvent::Create(name, "D:(A;;GA;;;IU)", false, false, &err);
  ASSERT_TRUE(ev);
  Event local(false, false);
  gpu_test::Signal opened;
  pid_t child = gpu_test::ForkChild([&] {
    int e = 0;
    auto mine = NamedEvent::Open(name, security::kGenericWrite | security::kGenericExecute, &e);
    if (!mine) return 1;
    opened.Post();
    // Set while the parent is already asleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return mine->Set() ? 0 : 2;
  });
  ASSERT_TRUE(opened.Await());
  EXPECT_EQ(WaitAny({&local, ev.get()}, 10000), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(gpu_test::Reap(child), 0);
  EXPECT_EQ(ev->Wait(0), WAIT_TIMEOUT);  // auto reset: taken by the wait
}

TEST_F(NamedEventTest, NameOfADeadCreatorIsTakenOver) {
  const std::string name = "Global\\QelTestEvent_3";
  gpu_test::Signal created;
  pid_t child = gpu_test::ForkChild([&] {
    int e = 0;
    auto ev = NamedEvent::Create(name, "D:(A;;GA;;;WD)", false, false, &e);
    if (!ev) return 1;
    created.Post();
    ::pause();
    return 0;
  });
  ASSERT_TRUE(created.Await());
  int err = 0;
  EXPECT_FALSE(NamedEvent::Create(name, "D:(A;;GA;;;WD)", false, false, &err));
  EXPECT_EQ(err, ERROR_ALREADY_EXISTS);
  ::kill(child, SIGKILL);
  EXPECT_EQ(gpu_test::Reap(child), std::nullopt);
  auto ev = NamedEvent::Create(name, "D:(A;;GA;;;WD)", false, false, &err);
  EXPECT_TRUE(ev) << err;
}

// A waiter killed inside its wait leaves nothing behind: the next Set goes through and
// the next waiter is woken.
TEST_F(NamedEventTest, AWaiterKilledWhileWaitingDoesNotWedgeTheEvent) {
  const std::string name = "Global\\QelTestEvent_4";
  int err = 0;
  auto ev = NamedEvent::Create(name, "D:(A;;GA;;;IU)", false, false, &err);
  ASSERT_TRUE(ev) << err;
  auto waiter = [&](gpu_test::Signal& opened) {
    return gpu_test::ForkChild([&] {
      int e = 0;
      auto mine = NamedEvent::Open(name, security::kGenericExecute, &e);
      if (!mine) return 1;
      opened.Post();
      return mine->Wait(INFINITE) == WAIT_OBJECT_0 ? 0 : 2;
    });
  };
  for (int round = 0; round < 3; ++round) {
    gpu_test::Signal opened;
    pid_t victim = waiter(opened);
    ASSERT_TRUE(opened.Await());
    ASSERT_TRUE(testing_support::WaitFor([&] { return gpu_test::BlockedInFutex(victim); }, 10000));
    ::kill(victim, SIGKILL);
    EXPECT_EQ(gpu_test::Reap(victim), std::nullopt);

    gpu_test::Signal opened2;
    pid_t next = waiter(opened2);
    ASSERT_TRUE(opened2.Await());
    // Set from another process, so a wedged Set ends with that process.
    pid_t setter = gpu_test::ForkChild([&] {
      int e = 0;
      auto mine = NamedEvent::Open(name, security::kGenericWrite, &e);
      return mine && mine->Set() ? 0 : 1;
    });
    EXPECT_EQ(gpu_test::Reap(setter), 0) << "round " << round;
    EXPECT_EQ(gpu_test::Reap(next), 0) << "round " << round;
  }
}

// Another process rewrites the descriptor's length while events are opened: the length is
// read once, so an open either sees a usable object or refuses it, and never reads past it.
TEST_F(NamedEventTest, ALengthChangedWhileOpeningIsReadOnce) {
  const std::string name = "Global\\QelTestEvent_6";
  const std::string sddl = "D:(A;;GA;;;IU)";
  int err = 0;
  auto ev = NamedEvent::Create(name, sddl, false, false, &err);
  ASSERT_TRUE(ev);
  gpu_test::RawMapping raw(ShmNameFor(name));
  ASSERT_TRUE(raw.data);
  // The length is the word just before the descriptor's text.
  const std::string all(reinterpret_cast<const char*>(raw.bytes()), raw.size);
  const size_t text = all.find(sddl);
  ASSERT_NE(text, std::string::npos);
  ASSERT_GE(text, 4u);
  auto* len = reinterpret_cast<uint32_t*>(raw.bytes() + text - 4);
  ASSERT_EQ(*len, sddl.size());

  // The opener is forked before the flipping thread starts: a child forked beside a running
  // thread inherits whatever that thread held.
  pid_t opener = gpu_test::ForkChild([&] {
    // Many opens, for a few seconds at most (a loaded sanitizer build is slow).
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < end; ++i) {
      int e = 0;
      auto mine = NamedEvent::Open(name, security::kGenericExecute, &e);
      if (!mine && e != ERROR_INVALID_HANDLE) return 1;
    }
    return 0;
  });
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    std::atomic_ref<uint32_t> word(*len);
    while (!stop.load(std::memory_order_relaxed)) {
      word.store(0xFFFFFF00u, std::memory_order_relaxed);
      word.store(static_cast<uint32_t>(sddl.size()), std::memory_order_relaxed);
    }
  });
  const auto result = gpu_test::Reap(opener, 60000);
  stop = true;
  flipper.join();
  EXPECT_EQ(result, 0);
}

}  // namespace
