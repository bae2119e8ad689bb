/*
 * Checks that a named mutex is seen as existing across processes and handles for as long as
 * somebody holds it, and no longer. Holder supplies the other process: a forked child creates the
 * mutex, reports through a pipe and then sleeps until it is killed. The remaining tests use
 * several handles in one process, an unusable lock folder and the mapping from mutex name to file
 * name.
 */
#include "platform/process/named_mutex.h"

#include "platform/base/atomic_file.h"
#include "tests/support/temp_root.h"

#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace platform;

namespace {

// A child process that opens the mutex and keeps it until killed.
class Holder {
 public:
  // Returns only after the child's byte or the end of the pipe, so a ready holder already has the
  // mutex when the test goes on.
  explicit Holder(const std::string& name) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      // Starts as true so that only a Create that really reports a new mutex gives 'y'.
      bool existed = true;
      int error = 0;
      auto m = NamedMutex::Create(name, &existed, &error);
      char c = m && !existed ? 'y' : 'n';
      [[maybe_unused]] auto n = ::write(fds[1], &c, 1);
      // The child must never leave this constructor, or it would run the rest of the test a second
      // time.
      for (;;) ::pause();
    }
    ::close(fds[1]);
    char c = 0;
    // A child that dies early closes the pipe, read returns 0 and the holder is not ready. That
    // works only because the parent has closed its own write end.
    ready_ = ::read(fds[0], &c, 1) == 1 && c == 'y';
    ::close(fds[0]);
  }
  ~Holder() { Kill(); }
  bool ready() const { return ready_; }
  void Kill() {
    // The check makes a second Kill harmless and keeps -1 away from kill, where it would address
    // every process that may be signalled.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace

using NamedMutexTest = TempRootTest;

TEST_F(NamedMutexTest, HeldByAnotherProcessUntilItIsKilled) {
  const std::string name = "Local\\QelHostSingleInstance";
  Holder holder(name);
  ASSERT_TRUE(holder.ready());

  bool existed = false;
  int error = -1;
  auto second = NamedMutex::Create(name, &existed, &error);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(existed);
  EXPECT_EQ(error, 0);
  // This handle would itself keep the mutex in existence and spoil the check after the kill.
  second.reset();

  // Another name is independent.
  auto side = NamedMutex::Create("Local\\QelHostSideInstance", &existed, &error);
  ASSERT_NE(side, nullptr);
  EXPECT_FALSE(existed);

  holder.Kill();
  // The lock file outlives its holder, so the file being there does not mean that the mutex is
  // held.
  EXPECT_TRUE(std::filesystem::exists(root_ / "named" / "Local_QelHostSingleInstance.lock"));
  auto again = NamedMutex::Create(name, &existed, &error);
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(existed);
}

TEST_F(NamedMutexTest, ExistsWhileAnyHandleIsOpen) {
  bool existed = true;
  int error = 0;
  auto a = NamedMutex::Create("m", &existed, &error);
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(existed);
  auto b = NamedMutex::Create("m", &existed, &error);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(existed);
  a.reset();
  auto c = NamedMutex::Create("m", &existed, &error);
  EXPECT_TRUE(existed);  // b still open
  b.reset();
  c.reset();
  auto d = NamedMutex::Create("m", &existed, &error);
  EXPECT_FALSE(existed);
}

TEST_F(NamedMutexTest, NoHandleWhenTheLockFileCannotBeOpened) {
  std::filesystem::create_directories(root_);
  // A plain file where the lock folder belongs makes every lock path below it impossible to open.
  std::ofstream(root_ / "named") << "not a folder";
  bool existed = true;
  int error = 0;
  EXPECT_EQ(NamedMutex::Create("Local\\X", &existed, &error), nullptr);
  EXPECT_FALSE(existed);
  EXPECT_EQ(error, ERROR_PATH_NOT_FOUND);

  EXPECT_EQ(NamedMutex::Create("", &existed, &error), nullptr);
  EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
}

TEST(NamedMutexName, LockFileName) {
  EXPECT_EQ(NamedMutex::LockFileName("Local\\QelHostSingleInstance"),
            "Local_QelHostSingleInstance.lock");
  // The slash and the space turn into underscores, while dots, dashes and underscores stay, so the
  // result is a single file name.
  EXPECT_EQ(NamedMutex::LockFileName("../a b/c.d-e_f"), ".._a_b_c.d-e_f.lock");
}
