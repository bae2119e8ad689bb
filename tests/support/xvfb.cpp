/*
 * Runs Xvfb as a child process on a claimed display number. Start forks the server and waits on a
 * pipe for the number it writes when ready; every failure leaves its reason in error_. Stop ends
 * and reaps the process before it gives the number back, and runs first in Start, so one object
 * can be started again.
 */
#include "tests/support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "tests/support/child_process.h"

namespace testing_support {

// Empty PATH entries are passed over here, so the current folder is not searched through them.
bool PrivateXvfb::Installed() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && ::access((dir + "/Xvfb").c_str(), X_OK) == 0) return true;
  return false;
}

PrivateXvfb::~PrivateXvfb() { Stop(); }

bool PrivateXvfb::Start(const std::string& screen) {
  Stop();
  if (!Installed()) {
    error_ = "Xvfb is not installed (scripts/deps.sh installs it)";
    return false;
  }
  if (!claim_.Claim(&error_)) return false;
  const std::string display = claim_.Display();
  int fds[2];
  // Both ends close by themselves at exec. The child's dup makes a copy without that flag, and
  // this copy is the one the server writes to.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "no pipe";
    return false;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    DieWithParent(parent);
    // The display number comes back on the pipe's write end, kept open across exec.
    const int out = ::dup(fds[1]);
    const int null = ::open("/dev/null", O_WRONLY);
    // Leaving here closes the pipe, so the parent reads end of file and reports that the server
    // did not come up.
    if (out < 0 || null < 0) ::_exit(127);
    ::dup2(null, 1);
    ::dup2(null, 2);
    const std::string fd = std::to_string(out);
    // Never reset: a server whose last client left resets, and a client connecting meanwhile
    // (a window manager starting) is refused.
    ::execlp("Xvfb", "Xvfb", display.c_str(), "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-noreset", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    error_ = "fork failed";
    return false;
  }
  pid_ = pid;
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  // The 30 s limit holds for each wait, so it starts anew after a piece without the newline.
  while (number.find('\n') == std::string::npos && ::poll(&p, 1, 30000) == 1) {
    char buf[16];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, size_t(n));
  }
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    Stop();
    error_ = "Xvfb did not come up";
    return false;
  }
  // atoi stops at the newline: "7\n" gives ":7".
  display_ = ":" + std::to_string(std::atoi(number.c_str()));
  return true;
}

void PrivateXvfb::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    bool gone = false;
    // 500 looks 10 ms apart, about 5 s, before SIGKILL.
    for (int i = 0; i < 500 && !gone; ++i) {
      gone = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!gone) ::usleep(10000);
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  // The number is free once its server has gone.
  claim_.Release();
}

}  // namespace testing_support
