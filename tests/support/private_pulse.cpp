#include "tests/support/private_pulse.h"

#include <signal.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/audio/standin_controls.h"
#include "tests/support/child_process.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void Restore(const char* name, const std::optional<std::string>& v) {
  if (v) {
    ::setenv(name, v->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

std::optional<fs::path> FindPulseaudio() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string d;
  while (std::getline(dirs, d, ':')) {
    const fs::path p = fs::path(d) / "pulseaudio";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

bool SocketAnswers(const fs::path& socketPath) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool PrivatePulse::Start(std::string* why) { return Start(Options{}, why); }

bool PrivatePulse::Start(const Options& o, std::string* why) {
  Stop();
  const auto exe = FindPulseaudio();
  missing_ = !exe;
  if (!exe) {
    *why = "pulseaudio is not installed";
    return false;
  }
  // A short folder name: the socket path must fit a Unix address.
  std::string tmpl = "/tmp/qel-pa-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    *why = "no temporary folder";
    return false;
  }
  dir_ = tmpl;
  const fs::path run = dir_ / "run";
  fs::create_directories(run);
  ::chmod(run.c_str(), 0700);
  const fs::path socketPath = dir_ / "native";
  {
    std::ofstream script(dir_ / "server.pa");
    script << "load-module module-native-protocol-unix socket=" << socketPath.string() << " auth-anonymous=1\n";
    for (const auto& s : o.sinks)
      script << "load-module module-null-sink sink_name=" << s.name << " rate=" << s.rate
             << " channels=2 format=float32le sink_properties='device.description=\"" << s.description << "\"'\n";
    if (o.sineSource)
      script << "load-module module-sine-source source_name=test_in rate=48000 frequency=440"
                " source_properties='device.description=\"Test Microphone\"'\n";
    if (!o.defaultSink.empty()) script << "set-default-sink " << o.defaultSink << "\n";
    if (o.sineSource) script << "set-default-source test_in\n";
  }
  const fs::path log = dir_ / "server.log";
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    DieWithParent(parent);
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::setenv("PULSE_STATE_PATH", (dir_ / "state").c_str(), 1);
    ::setenv("PULSE_RUNTIME_PATH", (run / "pulse").c_str(), 1);
    ::unsetenv("PULSE_SERVER");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    const std::string script = (dir_ / "server.pa").string();
    ::execl(exe->c_str(), "pulseaudio", "--daemonize=no", "-n", "-F", script.c_str(), "--exit-idle-time=-1",
            "--system=false", "--use-pid-file=false", "--realtime=false", "--high-priority=false",
            "--log-target=stderr", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid_ < 0) {
    *why = "fork failed";
    return false;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!SocketAnswers(socketPath)) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      *why = "pulseaudio ended at start: " + Log();
      return false;
    }
    if (std::chrono::steady_clock::now() > until) {
      *why = "pulseaudio did not answer: " + Log();
      Stop();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  server_ = "unix:" + socketPath.string();
  savedServer_ = Env("PULSE_SERVER");
  savedBackend_ = Env("QEL_AUDIO_BACKEND");
  ::setenv("PULSE_SERVER", server_.c_str(), 1);
  ::setenv("QEL_AUDIO_BACKEND", "pulse", 1);
  active_ = true;
  platform::audio::ResetAudioBackendForTest();
  return true;
}

void PrivatePulse::Stop() {
  if (active_) {
    Restore("PULSE_SERVER", savedServer_);
    Restore("QEL_AUDIO_BACKEND", savedBackend_);
    active_ = false;
    platform::audio::ResetAudioBackendForTest();
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool gone = false;
    for (int i = 0; i < 250 && !gone; ++i) {
      gone = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    dir_.clear();
  }
}

std::vector<std::string> PrivatePulse::env() const {
  return {"PULSE_SERVER=" + server_, "QEL_AUDIO_BACKEND=pulse"};
}

std::string PrivatePulse::Log() const {
  std::ifstream in(dir_ / "server.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void PrivatePulseTest::SetUp() {
  std::string tmpl = (fs::temp_directory_path() / "qel-root-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  dir_ = tmpl;
  root_ = dir_ / "root";
  savedRoot_ = Env("QEL_SYSTEM_ROOT");
  ::setenv("QEL_SYSTEM_ROOT", root_.c_str(), 1);
  std::string why;
  if (pulse_.Start(ServerOptions(), &why)) return;
  if (pulse_.missing()) GTEST_SKIP() << "no private PulseAudio server: " << why;
  FAIL() << why;
}

void PrivatePulseTest::TearDown() {
  pulse_.Stop();
  Restore("QEL_SYSTEM_ROOT", savedRoot_);
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

}  // namespace testing_support
