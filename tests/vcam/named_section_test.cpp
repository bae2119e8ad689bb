// Named sections: create-or-open, open only, access by descriptor, lifetime by handles and views,
// and holders that are killed.
#include "platform/sync/named_section.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <random>
#include <thread>
#include <vector>

#include "platform/base/perf_counter.h"
#include "platform/base/win_error.h"
#include "platform/security/identity.h"
#include "platform/sync/event.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_root.h"

namespace {

using platform::NamedSection;
using platform::security::kGenericRead;
using platform::security::kGenericWrite;

// The tests of this fixture share this name, so each must let go of its handles and views before
// the next begins; TearDown looks for exactly this name.
constexpr const char* kName = "Global\\QEL_Test_Section";
// A protected DACL: full access for the system and local service accounts, read and write for
// interactive users. An identity that matches none of the three entries is refused.
constexpr const char* kCameraSddl = "D:P(A;;GA;;;SY)(A;;GA;;;LS)(A;;GRGW;;;IU)";

// Names of this root's objects in the shared-memory folder.
size_t ShmNamesOf(const std::string& objectName) {
  // The result is appended directly to "/dev/shm", so it has to bring its own leading slash. The
  // function answers 0 or 1, not a true count, because one object name maps to one file.
  const std::string shm = platform::ShmNameFor(objectName);
  return std::filesystem::exists("/dev/shm" + shm) ? 1 : 0;
}

// Puts QEL_IDENTITY back after tests that switch identity, and checks after each test that the
// section's name is gone. The variable belongs to the whole process, so a value left behind would
// decide the access checks of later tests.
class NamedSectionTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    if (const char* id = std::getenv("QEL_IDENTITY")) savedId_ = id;
  }
  void TearDown() override {
    // An empty savedId_ stands for "was not set", so the variable is removed rather than set to an
    // empty string.
    if (savedId_.empty()) ::unsetenv("QEL_IDENTITY");
    else ::setenv("QEL_IDENTITY", savedId_.c_str(), 1);
    // The test body's locals are already destroyed here, so a name still present means that
    // dropping the last handle or view did not remove it.
    EXPECT_EQ(ShmNamesOf(kName), 0u) << "a section outlived its handles";
    TempRootTest::TearDown();
  }
  std::string savedId_;
};

TEST_F(NamedSectionTest, CreateOpensAnExistingSectionAndTheLastHandleRemovesIt) {
  // Starts at -1, so the later comparison with ERROR_SUCCESS also proves that Create wrote the
  // code on success.
  int err = -1;
  auto a = NamedSection::Create(kName, kCameraSddl, 9000, &err);
  ASSERT_TRUE(a);
  EXPECT_EQ(err, platform::ERROR_SUCCESS);
  EXPECT_EQ(a->Size(), 9000u);
  auto va = a->Map(0, true, &err);
  ASSERT_TRUE(va);
  ASSERT_EQ(va->size(), 9000u);
  for (size_t i = 0; i < va->size(); ++i) ASSERT_EQ(va->data()[i], 0) << i;
  // Fills the section to its last byte, so that byte 8999 read through the second handle proves b
  // sees all 9000 bytes and not just the 120 it asked for.
  std::memset(va->data(), 0x5A, va->size());

  // A second creation opens it: its size, not the one asked for.
  auto b = NamedSection::Create(kName, kCameraSddl, 120, &err);
  ASSERT_TRUE(b);
  EXPECT_EQ(err, platform::ERROR_ALREADY_EXISTS);
  EXPECT_EQ(b->Size(), 9000u);
  auto vb = b->Map(0, true);
  ASSERT_TRUE(vb);
  EXPECT_EQ(vb->data()[8999], 0x5A);
  // The two views are the same memory: a write through one must show in the other without any
  // further call.
  vb->data()[0] = 1;
  EXPECT_EQ(va->data()[0], 1);

  // The view keeps the section after its handle went.
  a.reset();
  // Once a, b and vb are gone, va alone holds the section. The read-only handle c then comes and
  // goes as well, which leaves va as the last holder again before it is released.
  b.reset();
  vb.reset();
  auto c = NamedSection::Open(kName, kGenericRead, &err);
  ASSERT_TRUE(c) << err;
  c.reset();
  va.reset();

  EXPECT_FALSE(NamedSection::Open(kName, kGenericRead, &err));
  EXPECT_EQ(err, platform::ERROR_FILE_NOT_FOUND);
  // ERROR_SUCCESS instead of ERROR_ALREADY_EXISTS marks a real creation, and the zeros at both
  // ends show that neither the 1 nor the 0x5A fill was carried over.
  auto fresh = NamedSection::Create(kName, kCameraSddl, 9000, &err);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(err, platform::ERROR_SUCCESS);
  auto vf = fresh->Map(0, false);
  ASSERT_TRUE(vf);
  EXPECT_EQ(vf->data()[0], 0);
  EXPECT_EQ(vf->data()[8999], 0);
}

TEST_F(NamedSectionTest, ViewsMapAPrefixAndFollowTheHandlesAccess) {
  int err = -1;
  // 120 + 3 * 3110400 = 9331320, the size the shared-frame tests expect of the camera's section.
  // The 120-byte views below therefore cover just what remains beside the three slots.
  auto owner = NamedSection::Create(kName, kCameraSddl, 9331320, &err);
  ASSERT_TRUE(owner);
  auto w = owner->Map(0, true);
  ASSERT_TRUE(w);
  // Offset 119 is the last byte of a 120-byte view, so reading it below checks the prefix up to
  // its edge.
  w->data()[119] = 7;

  auto ro = NamedSection::Open(kName, kGenericRead, &err);
  ASSERT_TRUE(ro);
  EXPECT_FALSE(ro->Writable());
  // The length is fine and only the access is not: a handle opened for reading gives no writable
  // view, and the code is ERROR_ACCESS_DENIED rather than ERROR_INVALID_PARAMETER.
  EXPECT_FALSE(ro->Map(120, true, &err));
  EXPECT_EQ(err, platform::ERROR_ACCESS_DENIED);
  auto head = ro->Map(120, false, &err);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->size(), 120u);
  EXPECT_EQ(head->data()[119], 7);
  // One byte more than the section holds. A view that is too long is refused, not cut down to fit.
  EXPECT_FALSE(ro->Map(9331321, false, &err));
  EXPECT_EQ(err, platform::ERROR_INVALID_PARAMETER);

  auto rw = NamedSection::Open(kName, kGenericRead | kGenericWrite, &err);
  ASSERT_TRUE(rw);
  EXPECT_TRUE(rw->Map(0, true));
}

TEST_F(NamedSectionTest, TheCreatorsDescriptorDecidesWhoOpens) {
  int err = -1;
  ::setenv("QEL_IDENTITY", "service", 1);
  // This handle stays open through the whole loop, so the name exists for each case and a refusal
  // can only come from the descriptor.
  auto camera = NamedSection::Create(kName, kCameraSddl, 4096, &err);
  ASSERT_TRUE(camera);

  struct Case {
    const char* identity;
    uint32_t access;
    bool allowed;
  };
  const Case cases[] = {
      {"user", kGenericRead | kGenericWrite, true},
      {"admin", kGenericRead, true},  // an interactive user too
      {"system", kGenericRead | kGenericWrite, true},
      {"service", kGenericRead | kGenericWrite, true},
      {"nobody-knows-this", kGenericRead, false},
  };
  for (const auto& c : cases) {
    ::setenv("QEL_IDENTITY", c.identity, 1);
    // The identity is switched through the environment just before each open, and s is dropped at
    // the end of each pass, so no case depends on a handle from the one before.
    auto s = NamedSection::Open(kName, c.access, &err);
    EXPECT_EQ(bool(s), c.allowed) << c.identity;
    if (!c.allowed) {
      EXPECT_EQ(err, platform::ERROR_ACCESS_DENIED) << c.identity;
    }
  }

  // An interactive user may not create-open a section only the system may use.
  ::setenv("QEL_IDENTITY", "system", 1);
  // The handle must live to the end of the test. Without it, the user's Create below would find no
  // section to be refused by.
  auto system = NamedSection::Create("Global\\QEL_Test_SystemOnly", "D:P(A;;GA;;;SY)", 4096, &err);
  ASSERT_TRUE(system);
  ::setenv("QEL_IDENTITY", "user", 1);
  EXPECT_FALSE(NamedSection::Create("Global\\QEL_Test_SystemOnly", "D:P(A;;GA;;;SY)", 4096, &err));
  EXPECT_EQ(err, platform::ERROR_ACCESS_DENIED);
  EXPECT_FALSE(NamedSection::Open("Global\\QEL_Test_SystemOnly", kGenericRead, &err));
  EXPECT_EQ(err, platform::ERROR_ACCESS_DENIED);
}

TEST_F(NamedSectionTest, BadArgumentsAreRefused) {
  int err = -1;
  // The name has a space in it, and the code differs from the one for a bad descriptor or size.
  EXPECT_FALSE(NamedSection::Create("Global\\bad name", kCameraSddl, 10, &err));
  EXPECT_EQ(err, platform::ERROR_INVALID_NAME);
  // XX is not an SDDL access right, so the descriptor cannot be parsed. The size of 10 is valid,
  // which leaves the descriptor as the only reason to refuse.
  EXPECT_FALSE(NamedSection::Create(kName, "D:P(A;;XX;;;SY)", 10, &err));
  EXPECT_EQ(err, platform::ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(NamedSection::Create(kName, kCameraSddl, 0, &err));
  EXPECT_EQ(err, platform::ERROR_INVALID_PARAMETER);
  // A name that another kind of object holds is not a section.
  auto ev = platform::NamedEvent::Create(kName, "", false, false, &err);
  ASSERT_TRUE(ev);
  // Sections and events share one namespace. The name is found but has the wrong type, hence
  // ERROR_INVALID_HANDLE and not ERROR_FILE_NOT_FOUND.
  EXPECT_FALSE(NamedSection::Open(kName, kGenericRead, &err));
  EXPECT_EQ(err, platform::ERROR_INVALID_HANDLE);
  EXPECT_FALSE(NamedSection::Create(kName, kCameraSddl, 10, &err));
}

TEST_F(NamedSectionTest, RacingCreatorsShareOneSection) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    std::vector<std::unique_ptr<NamedSection>> got(kThreads);
    std::vector<int> errs(kThreads, -1);
    // A starting gate: the threads spin until all eight have been started, so their Create calls
    // overlap as closely as possible.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        // Each thread writes only its own elements of got and errs, and the main thread reads them
        // after join, so no lock is needed.
        got[i] = NamedSection::Create(kName, kCameraSddl, 4096, &errs[i]);
      });
    go = true;
    for (auto& t : threads) t.join();
    int created = 0;
    std::vector<std::unique_ptr<platform::SectionView>> views;
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_TRUE(got[i]) << errs[i];
      // Adds 1 for each thread that got ERROR_SUCCESS. Exactly one may be the creator; the other
      // seven must have opened its section.
      created += errs[i] == platform::ERROR_SUCCESS;
      views.push_back(got[i]->Map(0, true));
      ASSERT_TRUE(views.back());
    }
    EXPECT_EQ(created, 1);
    // A byte written through the first view has to appear in all eight, which rules out several
    // sections under one name. The value changes with each round, from 1 to 20.
    views[0]->data()[0] = static_cast<uint8_t>(round + 1);
    for (auto& v : views) EXPECT_EQ(v->data()[0], round + 1);
  }
}

// A child that holds the section until killed: it writes a byte, then tells the parent.
pid_t HoldInChild(const char* name, bool create) {
  // The pipe carries one byte, the child's report. Without it the parent could open or kill before
  // the section exists.
  int p[2];
  if (::pipe(p) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    int err = 0;
    auto s = create ? NamedSection::Create(name, kCameraSddl, 4096, &err)
                    : NamedSection::Open(name, kGenericRead | kGenericWrite, &err);
    auto v = s ? s->Map(0, true) : nullptr;
    if (v) v->data()[0] = 0x42;
    const char ok = v ? 1 : 0;
    (void)!::write(p[1], &ok, 1);
    // The child never leaves this loop, so s and v are never destroyed. Only the kill ends its
    // hold, which is the case these tests need.
    for (;;) ::pause();
  }
  ::close(p[1]);
  char ok = 0;
  // The parent has closed its own write end, so a child that dies before reporting ends this read
  // with 0 bytes instead of blocking it. A child that could not map reports 0 and still has to be
  // killed.
  const bool ready = ::read(p[0], &ok, 1) == 1 && ok == 1;
  ::close(p[0]);
  if (!ready) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

// Whether /proc/locks lists a lock of the process.
bool HoldsLocks(pid_t pid) {
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream f(line);
    std::string n, kind, mode, access;
    pid_t owner = 0;
    // In a line such as "1: POSIX ADVISORY WRITE 4242 ..." the fifth field is the owner. A
    // waiter's line has an extra "->" near the front, so a word stands where the number should be,
    // the parse fails and the waiter is not counted.
    if (f >> n >> kind >> mode >> access >> owner && owner == pid) return true;
  }
  return false;
}

// Killed and reaped; and its locks gone, which may take a moment more: the kernel lets go of a
// mapped file later when another task was looking at the process's memory as it died.
void Kill(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  testing_support::WaitFor([&] { return !HoldsLocks(pid); }, 2000);
}

TEST_F(NamedSectionTest, AKilledLastHolderLeavesNoSection) {
  const pid_t child = HoldInChild(kName, true);
  ASSERT_GT(child, 0);
  int err = -1;
  {
    // The inner scope drops the parent's handle before the kill; otherwise the child would not be
    // the last holder.
    auto s = NamedSection::Open(kName, kGenericRead, &err);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Map(0, false)->data()[0], 0x42);
  }
  Kill(child);
  // The name is still there, but nobody holds it: it counts as gone and the next creation is fresh.
  EXPECT_FALSE(NamedSection::Open(kName, kGenericRead, &err));
  EXPECT_EQ(err, platform::ERROR_FILE_NOT_FOUND);

  // This time no Open comes between the kill and the next Create, so Create itself meets the
  // abandoned name and must still report a fresh, zeroed section.
  const pid_t again = HoldInChild(kName, true);
  ASSERT_GT(again, 0);
  Kill(again);
  auto fresh = NamedSection::Create(kName, kCameraSddl, 4096, &err);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(err, platform::ERROR_SUCCESS);
  EXPECT_EQ(fresh->Map(0, false)->data()[0], 0);
  // Released so that the third child creates the section and is its only holder.
  fresh.reset();

  // The driver host's sweep removes such a name too.
  const pid_t third = HoldInChild(kName, true);
  ASSERT_GT(third, 0);
  Kill(third);
  // The kill alone does not remove the file. The sweep then reports one removed name, and the file
  // is gone.
  EXPECT_EQ(ShmNamesOf(kName), 1u);
  EXPECT_EQ(platform::RemoveOrphanedNamedObjects(), 1u);
  EXPECT_EQ(ShmNamesOf(kName), 0u);
}

TEST_F(NamedSectionTest, AKilledHolderBesideALiveOneKeepsTheSection) {
  int err = -1;
  auto mine = NamedSection::Create(kName, kCameraSddl, 4096, &err);
  ASSERT_TRUE(mine);
  const pid_t child = HoldInChild(kName, false);
  ASSERT_GT(child, 0);
  Kill(child);
  // The sweep must go by live holders, not by the fact that some holder died: mine is still open,
  // so it removes nothing.
  EXPECT_EQ(platform::RemoveOrphanedNamedObjects(), 0u);
  auto other = NamedSection::Open(kName, kGenericRead, &err);
  ASSERT_TRUE(other);
  // The dead child's write is still there, since the section it opened is the one this process
  // created.
  EXPECT_EQ(other->Map(0, false)->data()[0], 0x42);
  other.reset();
  mine.reset();  // the last live holder removes the name (checked in TearDown)
}

TEST_F(NamedSectionTest, HoldersKilledAtAnyMomentNeverWedgeTheOthers) {
  // Children create, map and close in a loop and are killed at random moments, also inside
  // the calls; the parent keeps opening and creating and must always get an answer.
  std::mt19937 rng(7);
  for (int round = 0; round < 12; ++round) {
    std::vector<pid_t> kids;
    for (int k = 0; k < 3; ++k) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        // The child stays in this loop until it is killed and so never returns into the test
        // runner. Handle and view are dropped on each pass, so a kill can fall into creating,
        // mapping or removing.
        for (;;) {
          int err = 0;
          auto s = NamedSection::Create(kName, kCameraSddl, 65536, &err);
          if (s) {
            auto v = s->Map(0, true);
            if (v) v->data()[100] = 1;
          }
        }
      }
      ASSERT_GT(pid, 0);
      kids.push_back(pid);
    }
    ::usleep(std::uniform_int_distribution<int>(1000, 20000)(rng));
    int err = -1;
    auto s = NamedSection::Create(kName, kCameraSddl, 65536, &err);
    // Only an answer is required. Depending on the moment, the parent creates the section or opens
    // one that a child holds.
    EXPECT_TRUE(s) << err;
    // The parent still holds s while the children die. After s.reset() nobody is left, so the Open
    // below must find nothing, whatever state the killed children left.
    for (pid_t pid : kids) Kill(pid);
    s.reset();
    auto after = NamedSection::Open(kName, kGenericRead, &err);
    EXPECT_FALSE(after);
    EXPECT_EQ(err, platform::ERROR_FILE_NOT_FOUND);
  }
}

TEST(PerformanceCounter, IsTheMonotonicClockInNanosecondsInEveryProcess) {
  EXPECT_EQ(platform::QueryPerformanceFrequency(), 1000000000LL);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const int64_t before = platform::QueryPerformanceCounter();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int64_t t = platform::QueryPerformanceCounter();
    (void)!::write(p[1], &t, sizeof t);
    ::_exit(0);
  }
  int64_t theirs = 0;
  // The blocking read puts the child's sample in order: before was taken ahead of the fork, and
  // after follows once the value has arrived. That makes before <= theirs <= after a fair check
  // across processes.
  ASSERT_EQ(::read(p[0], &theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs));
  ::waitpid(pid, nullptr, 0);
  const int64_t after = platform::QueryPerformanceCounter();
  ::close(p[0]);
  ::close(p[1]);
  EXPECT_LE(before, theirs);
  EXPECT_LE(theirs, after);
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // CLOCK_MONOTONIC read directly, after the last counter sample. If the counter is that clock in
  // nanoseconds, after cannot be larger.
  const int64_t mono = int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  EXPECT_LE(after, mono);
}

}  // namespace
