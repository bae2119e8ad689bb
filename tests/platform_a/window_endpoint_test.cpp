/*
 * Publishes windows through WindowEndpoint and reaches them again with FindWindow, ShowWindow,
 * SetForegroundWindow and IsIconic. A request travels through a socket file under the root's
 * windows folder to the owner's two callbacks, one returning the window's state and one taking
 * commands. The tests follow an endpoint through renaming, destruction, a killed owner and an
 * owner that does not answer.
 */
#include "platform/desktop/windows/window_endpoint.h"

#include "tests/support/temp_root.h"

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace platform;

namespace {

const std::string kClass = "HOST_MAIN_WIN32_WINDOW";

// What the owner of a window sees through its endpoint.
struct FakeWindow {
  // Guards state and commands, since the endpoint can run the callbacks on another thread than the
  // test's.
  std::mutex mu;
  WindowState state{true, true, false, false};
  std::vector<WindowCommand> commands;

  // The callbacks keep a pointer to this object, so a FakeWindow is declared before its endpoint
  // and outlives it.
  std::function<WindowState()> Query() {
    return [this] {
      std::lock_guard<std::mutex> lock(mu);
      return state;
    };
  }
  std::function<void(WindowCommand)> Command() {
    return [this](WindowCommand c) {
      std::lock_guard<std::mutex> lock(mu);
      commands.push_back(c);
    };
  }
};

// With the error code overload a missing windows folder gives an empty iteration, hence 0 instead
// of an exception.
size_t SocketCount(const std::filesystem::path& root) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(root / "windows", ec))
    n += e.path().extension() == ".sock";
  return n;
}

}  // namespace

using WindowEndpointTest = TempRootTest;

TEST_F(WindowEndpointTest, FindQueryAndCommand) {
  FakeWindow win;
  win.state.minimized = true;
  auto endpoint = std::make_unique<WindowEndpoint>(kClass, "QEL", win.Query(), win.Command());
  ASSERT_TRUE(endpoint->Published());

  // Class and title must both match; one matching half is not enough.
  EXPECT_FALSE(FindWindow(kClass, "qel_windows").has_value());
  EXPECT_FALSE(FindWindow("OTHER_CLASS", "QEL").has_value());
  auto ref = FindWindow("host_main_win32_window", "qel");  // letter case does not matter
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(ref->title, "QEL");

  EXPECT_TRUE(IsIconic(*ref));
  EXPECT_TRUE(ShowWindow(*ref, WindowCommand::Restore));
  EXPECT_TRUE(SetForegroundWindow(*ref));
  {
    std::lock_guard<std::mutex> lock(win.mu);
    win.state.minimized = false;
    // State queries such as IsIconic leave no entry here, so the list holds just the two commands
    // in the order they were sent.
    EXPECT_EQ(win.commands, (std::vector<WindowCommand>{WindowCommand::Restore, WindowCommand::Foreground}));
  }
  EXPECT_FALSE(IsIconic(*ref));

  ASSERT_TRUE(endpoint->SetTitle("qel_windows"));
  EXPECT_FALSE(FindWindow(kClass, "QEL").has_value());
  EXPECT_TRUE(FindWindow(kClass, "qel_windows").has_value());

  // An owner whose window does not exist (yet) is not found.
  {
    std::lock_guard<std::mutex> lock(win.mu);
    win.state.exists = false;
  }
  EXPECT_FALSE(FindWindow(kClass, "qel_windows").has_value());

  endpoint.reset();
  EXPECT_EQ(SocketCount(root_), 0u);
  // The reference outlives its window, and using it then fails instead of reaching anything.
  EXPECT_FALSE(ShowWindow(*ref, WindowCommand::Show));
}

TEST_F(WindowEndpointTest, TwoWindowsWithTheSameTitle) {
  FakeWindow gone, live;
  // Both endpoints are published under one title, so the lookup has to ask for the state and pass
  // over the one that does not exist.
  gone.state.exists = false;
  WindowEndpoint a(kClass, "QEL", gone.Query(), gone.Command());
  WindowEndpoint b(kClass, "QEL", live.Query(), live.Command());
  auto ref = FindWindow(kClass, "QEL");
  ASSERT_TRUE(ref.has_value());
  EXPECT_TRUE(ShowWindow(*ref, WindowCommand::Show));
  std::lock_guard<std::mutex> lock(live.mu);
  EXPECT_EQ(live.commands.size(), 1u);
}

TEST_F(WindowEndpointTest, SocketOfAKilledOwnerIsNotFoundAndRemoved) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    FakeWindow win;
    WindowEndpoint endpoint(kClass, "QEL", win.Query(), win.Command());
    // This byte tells the parent that publishing is over, so that it does not search too early.
    char c = endpoint.Published() ? 'y' : 'n';
    [[maybe_unused]] auto n = ::write(fds[1], &c, 1);
    // The child stays here until SIGKILL, which runs no destructors, so its socket file remains on
    // disk.
    for (;;) ::pause();
  }
  ::close(fds[1]);
  char c = 0;
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  ::close(fds[0]);
  ASSERT_EQ(c, 'y');
  ASSERT_TRUE(FindWindow(kClass, "QEL").has_value());

  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_EQ(SocketCount(root_), 1u);  // left behind
  // The failed lookup is also what deletes the dead socket, as the count after it shows.
  EXPECT_FALSE(FindWindow(kClass, "QEL").has_value());
  EXPECT_EQ(SocketCount(root_), 0u);

  FakeWindow win;
  WindowEndpoint endpoint(kClass, "QEL", win.Query(), win.Command());
  EXPECT_TRUE(FindWindow(kClass, "QEL").has_value());
}

TEST_F(WindowEndpointTest, HungOwnerDoesNotHangTheCaller) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  WindowEndpoint endpoint(
      kClass, "QEL",
      [&] {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return release; });
        return WindowState{true, true, false, false};
      },
      [](WindowCommand) {});
  // The query callback is blocked at this point, so the lookup can return only by giving up after
  // its 50 ms limit.
  EXPECT_FALSE(FindWindow(kClass, "QEL", 50).has_value());
  {
    std::lock_guard<std::mutex> lock(mu);
    // The blocked callback must be let go before the endpoint is destroyed at the end of the test.
    release = true;
  }
  cv.notify_all();
}

TEST_F(WindowEndpointTest, WorksUnderARootLongerThanASocketPath) {
  // The 120-character name alone exceeds the 108 bytes that Linux allows for a socket path.
  root_ = dir_ / std::string(120, 'r');
  ::setenv("QEL_SYSTEM_ROOT", root_.c_str(), 1);
  FakeWindow win;
  WindowEndpoint endpoint(kClass, "QEL", win.Query(), win.Command());
  ASSERT_TRUE(endpoint.Published());
  auto ref = FindWindow(kClass, "QEL");
  ASSERT_TRUE(ref.has_value());
  EXPECT_TRUE(ShowWindow(*ref, WindowCommand::Show));
}
