// qel_start_bench [rounds]: from the start of the program to its window shown (mapped on an X
// server of its own, Xvfb), and the resident memory after a few idle seconds, for QEL on a
// normal start (the intro plays over the window), QEL started as after an update (no intro:
// "--qel-updated") and a bare Qt window of the main window's size (qel_bare_window). The three
// start in turn, one at a time, each round in another order; each is checked to map the window
// of its own title. Every QEL start has a fresh home and system root, confined to loopback.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_figures.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "qel_start_bench: %s\n", what.c_str());
  std::exit(1);
}

pid_t Spawn(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) Fail("cannot start " + program);
  return pid;
}

// Ends a child and reaps it (killed after 10 s).
void End(pid_t pid) {
  ::kill(pid, SIGTERM);
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

double ResidentMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

// The X server and a connection that sees every top-level window mapped.
class XServer {
 public:
  XServer() {
    int fds[2];
    if (::pipe(fds) != 0) Fail("pipe");
    const std::string fd = std::to_string(fds[1]);
    // Its display number comes back on the pipe.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    char buf[16] = {};
    const ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    if (n <= 0) Fail("Xvfb did not start (scripts/deps.sh installs it)");
    display_ = ":" + std::to_string(std::atoi(buf));
    conn_ = xcb_connect(display_.c_str(), nullptr);
    if (xcb_connection_has_error(conn_)) Fail("cannot connect to Xvfb");
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(conn_, root_, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(conn_);
  }
  ~XServer() {
    xcb_disconnect(conn_);
    End(pid_);
  }
  const std::string& display() const { return display_; }

  // Waits for a top-level window to be mapped (30 s at most); its title, or none.
  std::optional<std::string> NextMapped(Clock::time_point* at) {
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < end) {
      xcb_generic_event_t* e = xcb_poll_for_event(conn_);
      if (!e) {
        if (xcb_connection_has_error(conn_)) return std::nullopt;
        ::usleep(200);
        continue;
      }
      const bool mapped = (e->response_type & 0x7f) == XCB_MAP_NOTIFY;
      xcb_window_t window = 0;
      bool redirect = false;
      if (mapped) {
        const auto* m = reinterpret_cast<xcb_map_notify_event_t*>(e);
        window = m->window;
        redirect = m->override_redirect;
      }
      std::free(e);
      if (!mapped || redirect) continue;
      *at = Clock::now();
      return Title(window);
    }
    return std::nullopt;
  }
  // Events of an earlier run, dropped.
  void Drain() {
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) std::free(e);
  }

 private:
  std::string Title(xcb_window_t w) {
    auto cookie = xcb_get_property(conn_, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256);
    xcb_get_property_reply_t* reply = xcb_get_property_reply(conn_, cookie, nullptr);
    std::string title;
    if (reply) {
      title.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                   size_t(xcb_get_property_value_length(reply)));
      std::free(reply);
    }
    return title;
  }

  pid_t pid_ = -1;
  std::string display_;
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
};

struct Side {
  const char* name;
  std::string program;
  std::vector<std::string> args;
  const char* title;
  bench::Series shown, resident;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 9;
  const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
  std::string tmpl = (fs::temp_directory_path() / "qel-start-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) Fail("temporary folder");
  const fs::path work = tmpl;
  XServer x;

  Side sides[] = {{"QEL, normal start (intro)", (bin / "QEL").string(), {}, "QEL", {}, {}},
                  {"QEL, no intro (--qel-updated)", (bin / "QEL").string(), {"--qel-updated"}, "QEL", {}, {}},
                  {"bare Qt window", (bin / "qel_bare_window").string(), {}, "Bare", {}, {}}};
  for (int r = 0; r < rounds; ++r)
    for (int k = 0; k < 3; ++k) {
      Side& side = sides[(k + r) % 3];  // each round in another order
      const fs::path home = work / ("run-" + std::to_string(r) + "-" + std::to_string(k));
      fs::create_directories(home / "runtime");
      fs::permissions(home / "runtime", fs::perms::owner_all);
      const std::vector<std::string> env = {
          "DISPLAY=" + x.display(), "QT_QPA_PLATFORM=xcb", "HOME=" + home.string(),
          "XDG_CONFIG_HOME=" + (home / "config").string(), "XDG_DATA_HOME=" + (home / "data").string(),
          "XDG_CACHE_HOME=" + (home / "cache").string(), "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
          "QEL_SYSTEM_ROOT=" + (home / "root").string(), "QEL_NET_SCOPE=loopback", "QEL_BLE_BACKEND=sim",
          "QEL_USB_BUS=none", "QEL_SECRET_BACKEND=file", "GSETTINGS_BACKEND=memory", "QEL_DESKTOP=standin",
          "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
      x.Drain();
      const auto t0 = Clock::now();
      const pid_t pid = Spawn(side.program, side.args, env);
      Clock::time_point at;
      const auto title = x.NextMapped(&at);
      if (!title || *title != side.title) {
        End(pid);
        Fail(std::string(side.name) + ": no window \"" + side.title + "\" was shown (got \"" + title.value_or("") +
             "\")");
      }
      side.shown.v.push_back(bench::Ms(t0, at));
      // Idle: the intro has ended and start-up work is done.
      ::sleep(4);
      if (::waitpid(pid, nullptr, WNOHANG) == pid) Fail(std::string(side.name) + " ended by itself");
      side.resident.v.push_back(ResidentMiB(pid));
      End(pid);
    }
  std::error_code ec;
  fs::remove_all(work, ec);

  std::printf("CPU: %s, %ld cores, load average %s; %d rounds on Xvfb\n", bench::CpuModel().c_str(),
              sysconf(_SC_NPROCESSORS_ONLN), bench::LoadAverage().c_str(), rounds);
  std::printf("%-32s %14s %10s %18s\n", "", "to shown, med", "p99", "resident idle, MiB");
  for (const Side& s : sides)
    std::printf("%-32s %11.1f ms %7.1f ms %18.1f\n", s.name, s.shown.Median(), s.shown.P99(), s.resident.Median());
  const Side& bare = sides[2];
  std::printf("ratio (bare Qt window / QEL): start %.2f with the intro, %.2f without; resident %.2f\n",
              bare.shown.Median() / sides[0].shown.Median(), bare.shown.Median() / sides[1].shown.Median(),
              bare.resident.Median() / sides[1].resident.Median());
  return 0;
}
