/*
 * Runs an X server as a child process and points tests and tools at it. Both public start methods
 * only find a program and choose its arguments; Start then makes a folder, claims a display
 * number, forks, and waits on a pipe until the server writes its number. Stop takes this apart in
 * a fixed order: process, claim, folder. The fixture wraps that in saved environment variables,
 * and drops the desktop back-end before the server it talks to.
 */
#include "tests/support/xorg_dummy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/display/desktop_backend.h"
#include "tests/support/child_process.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

// An unset variable gives nullopt and one set to nothing gives an empty string, so Restore can
// bring back either state. The value is copied because a later setenv may invalidate getenv's
// pointer.
std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void Restore(const char* name, const std::optional<std::string>& v) {
  if (v)
    ::setenv(name, v->c_str(), 1);
  else
    ::unsetenv(name);
}

// The paths in first win over PATH and are tried in their order. An empty PATH entry leaves the
// bare name, which is looked up in the current folder.
std::optional<fs::path> FindProgram(const std::string& name, const std::vector<fs::path>& first = {}) {
  for (const auto& p : first)
    if (::access(p.c_str(), X_OK) == 0) return p;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string d;
  while (std::getline(dirs, d, ':')) {
    const fs::path p = fs::path(d) / name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

// A file that is missing or cannot be opened reads as empty text, so Log works before the server
// has written anything.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The last lines of a log, for a failure's message.
std::string Tail(const std::string& text, size_t lines = 15) {
  size_t pos = text.size();
  for (size_t n = 0; n <= lines && pos > 0; ++n) pos = text.rfind('\n', pos - 1);
  return pos == std::string::npos ? text : text.substr(pos + 1);
}

}  // namespace

bool PrivateXServer::StartXorgDummy(std::string* why) {
  // The server itself, not the wrapper that may want a console.
  const auto exe = FindProgram("Xorg", {"/usr/lib/xorg/Xorg"});
  // The driver is a module, not a program on the PATH, so the known module folders are tried; one
  // readable copy is enough.
  bool driver = false;
  for (const char* d : {"/usr/lib/xorg/modules/drivers/dummy_drv.so",
                        "/usr/lib/x86_64-linux-gnu/xorg/modules/drivers/dummy_drv.so",
                        "/usr/lib64/xorg/modules/drivers/dummy_drv.so"})
    driver = driver || ::access(d, R_OK) == 0;
  if (!exe || !driver) {
    missing_ = true;
    *why = !exe ? "Xorg is not installed (xserver-xorg-core)" : "the dummy video driver is not installed (xserver-xorg-video-dummy)";
    return false;
  }
  // The "@dir" arguments stand for a folder that does not exist yet; Start fills in its path.
  return Start(*exe,
               {"-config", QEL_TEST_X11_DIR "/dummy.conf", "-configdir", "@dir/conf.d", "-noreset", "-nolisten", "tcp",
                "-logfile", "@dir/Xorg.log"},
               why);
}

bool PrivateXServer::StartXvfb(std::string* why) {
  const auto exe = FindProgram("Xvfb");
  if (!exe) {
    missing_ = true;
    *why = "Xvfb is not installed (xvfb)";
    return false;
  }
  return Start(*exe, {"-screen", "0", "1280x1024x24", "-noreset", "-nolisten", "tcp"}, why);
}

// Shared by both kinds of server. A return before the fork leaves the folder and the claim in
// place; the next Stop, at the latest the destructor's, clears them.
bool PrivateXServer::Start(const fs::path& exe, const std::vector<std::string>& given, std::string* why) {
  Stop();
  missing_ = false;
  // mkdtemp writes the final name over the X's in this buffer.
  std::string tmpl = "/tmp/qel-x-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    *why = "no temporary folder";
    return false;
  }
  dir_ = tmpl;
  fs::create_directories(dir_ / "conf.d");
  if (!claim_.Claim(why)) return false;
  int fds[2];
  if (::pipe(fds) != 0) {
    *why = "no pipe";
    return false;
  }
  // A plain pipe is used so that the write end stays open across exec: the server gets its
  // descriptor number as text here.
  std::vector<std::string> args{exe.string(), claim_.Display(), "-displayfd", std::to_string(fds[1])};
  for (std::string a : given) {
    // Only a leading "@dir" is replaced: "@dir/Xorg.log" becomes the folder's path followed by
    // "/Xorg.log".
    if (a.rfind("@dir", 0) == 0) a = dir_.string() + a.substr(4);
    args.push_back(a);
  }
  const std::string err = (dir_ / "stderr").string();
  // Taken before the fork, so the child can tell whether its parent is still the same process.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(fds[0]);
    // Standard error goes to the file that Log reads, which also catches messages from before the
    // server opens its own log.
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = ::open("/dev/null", O_RDWR);
    if (e >= 0) ::dup2(e, 2);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
    }
    // Its own session: no terminal signals from the test's.
    ::setsid();
    // A test killed outright (a timeout) takes its server with it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the test died between the fork and the prctl call, no death signal will come any more;
    // the changed parent shows it and the child leaves.
    if (::getppid() != parent) ::_exit(127);
    // execv wants writable pointers ended by a null. They point into args, which must not change
    // from here on.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid_ < 0) {
    ::close(fds[0]);
    *why = "fork failed";
    return false;
  }
  // The server writes its display number once it takes connections.
  std::string number;
  // A steady clock, so a change of the system time neither cuts the wait short nor stretches it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool ended = false;
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    // Waiting in slices of 100 ms lets the loop look at its deadline even when the server stays
    // silent.
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[32];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      // The parent has closed its own write end, so end of file means that the child's is closed
      // too, as when exec failed or the server exited. There is no point in waiting out the 30 s.
      if (n <= 0) {
        ended = true;
        break;
      }
      // The number may come in pieces, such as "1" and then "2\n"; only the newline shows that it
      // is whole.
      number.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fds[0]);
  // The log's tail goes into the message before Stop, which deletes the folder the log is in.
  if (number.find('\n') == std::string::npos) {
    *why = std::string(ended ? "the X server ended at start" : "the X server did not come up") + ": " + Tail(Log());
    Stop();
    return false;
  }
  number.erase(number.find('\n'));
  display_ = ":" + number;
  return true;
}

// May be called at any time and more than once: each step checks for, or tolerates, having nothing
// to undo.
void PrivateXServer::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool gone = false;
    // Up to 250 looks 20 ms apart give the server about 5 s to end by itself. waitpid with WNOHANG
    // returns 0 while it runs and its pid once it is reaped.
    for (int i = 0; i < 250 && !gone; ++i) {
      gone = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    // A reaped pid may be given to another process, so it must not be signalled again.
    pid_ = -1;
  }
  // The number is free once its server has gone.
  claim_.Release();
  display_.clear();
  if (!dir_.empty()) {
    // With an error code a failed removal does not throw, which matters because the destructor
    // comes through here.
    std::error_code ec;
    fs::remove_all(dir_, ec);
    dir_.clear();
  }
}

// Empty once Stop has removed the folder. For Xvfb, which is given no log file here, the text is
// its standard error.
std::string PrivateXServer::Log() const {
  if (dir_.empty()) return {};
  return ReadFile(dir_ / "Xorg.log") + ReadFile(dir_ / "stderr");
}

// The code stays -1 when the tool is not found or no temporary folder can be made; only the first
// of these fills err.
XToolRun RunXTool(const std::string& tool, const std::vector<std::string>& args) {
  XToolRun run;
  const auto exe = FindProgram(tool);
  if (!exe) {
    run.err = tool + " is not installed";
    return run;
  }
  std::string tmpl = (fs::temp_directory_path() / "qel-xtool-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return run;
  const ToolRun r = RunCaptured(*exe, args, tmpl, 30000);
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  run.code = r.code;
  run.out = r.out;
  run.err = r.err;
  return run;
}

void XorgDummyTest::SetUp() {
  std::string tmpl = (fs::temp_directory_path() / "qel-root-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  dir_ = tmpl;
  root_ = dir_ / "root";
  // Saved before the first setenv below, or TearDown would put the test's own values back.
  savedRoot_ = Env("QEL_SYSTEM_ROOT");
  savedDisplay_ = Env("DISPLAY");
  savedDesktop_ = Env("QEL_DESKTOP");
  ::setenv("QEL_SYSTEM_ROOT", root_.c_str(), 1);
  std::string why;
  // A skip ends SetUp here, but TearDown still runs and restores the variables.
  if (!xorg_.StartXorgDummy(&why)) GTEST_SKIP() << "no private Xorg with the dummy driver: " << why;
  ::setenv("DISPLAY", xorg_.display().c_str(), 1);
  ::setenv("QEL_DESKTOP", "x11", 1);
  platform::display::ResetDesktopBackendForTest();
}

void XorgDummyTest::TearDown() {
  // The connection goes before its server.
  platform::display::ResetDesktopBackendForTest();
  xorg_.Stop();
  Restore("QEL_SYSTEM_ROOT", savedRoot_);
  Restore("DISPLAY", savedDisplay_);
  Restore("QEL_DESKTOP", savedDesktop_);
  // Once more with the old variables back, so that no back-end chosen under the test's values
  // lives on into the next test.
  platform::display::ResetDesktopBackendForTest();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

}  // namespace testing_support
