// The main of every test program: each test runs against a system root of its own. The default
// root (what QEL_SYSTEM_ROOT falls back to) points into a guard folder of this process; a test
// that makes anything there fails, and the folder goes away with the process. Each test program
// runs in a network of its own (its own loopback) where the machine allows it, so the ports a
// test's QEL takes or moves to are never dialled by another test run beside it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "tests/support/temp_env.h"

namespace fs = std::filesystem;

namespace {

fs::path gGuard;

fs::path DefaultRoot() { return gGuard / "qel-system"; }

class DefaultRootGuard : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::error_code ec;
    if (!fs::exists(DefaultRoot(), ec)) return;
    std::string written;
    for (const auto& e : fs::recursive_directory_iterator(DefaultRoot(), ec)) written += " " + e.path().string();
    ADD_FAILURE() << "the test used the default system root (" << DefaultRoot().string()
                  << "); give it a root of its own; it holds:" << written;
    fs::remove_all(DefaultRoot(), ec);
  }
};

void RemoveGuard() {
  std::error_code ec;
  if (!gGuard.empty()) fs::remove_all(gGuard, ec);
}

// Qt's network thread goes on ending (its thread-local data freed) after the manager that quit it
// waited for it: the process ends once it is gone, not beside it (the heap torn down twice). One
// still running after a second is a manager left open, which the end does not wait for.
void WaitForEndingNetworkThreads() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < until) {
    bool ending = false;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/self/task", ec)) {
      std::ifstream comm(t.path() / "comm");
      std::string name;
      std::getline(comm, name);
      ending = ending || name.rfind("QNetworkAccess", 0) == 0;
    }
    if (!ending) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// A network namespace of this process with its loopback up; where the machine refuses one (no
// right to make it), the tests share the machine's loopback. Before any thread starts: a
// namespace is a thread's.
void OwnLoopback() {
  const int machine = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (machine < 0) return;
  if (::unshare(CLONE_NEWNET) != 0) {
    ::close(machine);
    return;
  }
  bool up = false;
  if (const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); fd >= 0) {
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &req) == 0) {
      req.ifr_flags = short(req.ifr_flags | IFF_UP);
      up = ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    }
    ::close(fd);
  }
  // A network without a loopback serves no test: back to the machine's.
  if (!up) (void)::setns(machine, CLONE_NEWNET);
  ::close(machine);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A test's child (a death test, the program run again as a helper) makes its folder in its
  // parent's, which goes with the parent however the child ends.
  const bool child = testing_support::InTestsChild();
  // A child shares its parent's network.
  if (!child) OwnLoopback();
  std::string tmpl = (testing_support::TempBase() / "qel-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  gGuard = tmpl;
  if (!child) {
    ::setenv("QEL_TEST_GUARD", gGuard.c_str(), 1);
    ::setenv("QEL_TEST_GUARD_PID", std::to_string(::getpid()).c_str(), 1);
  }
  ::setenv("XDG_RUNTIME_DIR", gGuard.c_str(), 1);
  // Tests never use the user's sound server; a test that wants one runs a private server.
  ::setenv("QEL_AUDIO_BACKEND", "standin", 0);
  // Nor the user's X desktop: the simulated one, unless the test runner names another.
  ::setenv("QEL_DESKTOP", "standin", 0);
  std::atexit(RemoveGuard);
  ::testing::UnitTest::GetInstance()->listeners().Append(new DefaultRootGuard);
  const int rc = RUN_ALL_TESTS();
  WaitForEndingNetworkThreads();
  RemoveGuard();
  return rc;
}
