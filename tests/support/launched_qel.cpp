/*
 * Runs one launcher process per object and watches it from outside through /proc, its log files
 * and /dev/shm. Start fills a private copy of the programs, builds the child's environment from
 * nothing and forks; Qel, Quit and WaitExit then work on the pid kept in launcher_.
 * QEL_SYSTEM_ROOT set to root_ is the mark by which Processes, Qel and the destructor find what
 * belongs to the run, so two runs alive at once need different roots. Once WaitExit has collected
 * the exit code the pid is given up, and Qel and Quit answer nothing until the next Start.
 */
#include "tests/support/launched_qel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/sync/event.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_env.h"

namespace testing_support {
namespace fs = std::filesystem;

namespace {

// The programs' folder as the build leaves it: QEL_BIN_DIR, else the folder of this test program.
fs::path BuildBin() {
  if (const char* b = std::getenv("QEL_BIN_DIR"); b && *b) return b;
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path();
}

// The command name of a process ("QEL"), empty when it is gone.
std::string CommOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string comm;
  std::getline(in, comm);
  return comm;
}

// The command name in stat stands in parentheses and may itself hold spaces or ')', so the fields
// are counted from the last ')': "42 (a) b) S 7 ..." leaves "S 7 ...", which gives 7. A process
// that is gone yields an empty line and so -1.
pid_t ParentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const size_t paren = line.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream rest(line.substr(paren + 2));
  char state = 0;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

}  // namespace

LaunchedQel::LaunchedQel(fs::path dir, fs::path root)
    : dir_(std::move(dir)), root_(std::move(root)), bin_(dir_ / "bin"), home_(dir_ / "home") {}

LaunchedQel::~LaunchedQel() {
  if (launcher_ > 0 && Running(launcher_)) {
    ::kill(launcher_, SIGTERM);
    // The launcher gets 15 s to end what it started; after SIGKILL the blocking waitpid collects
    // it, so no zombie stays behind in the test program.
    if (!testing_support::WaitExit(launcher_, 15000)) {
      ::kill(launcher_, SIGKILL);
      ::waitpid(launcher_, nullptr, 0);
    }
  }
  // Done even when the launcher ended by itself or never started: processes that outlived it still
  // carry the root in their environment.
  EndAllWithEnv("QEL_SYSTEM_ROOT", root_.string(), 10000);
}

bool LaunchedQel::Start(const std::map<std::string, std::string>& session, std::string* why,
                        const std::vector<std::string>& arguments) {
  const fs::path build = BuildBin();
  std::error_code ec;
  if (!fs::exists(build / "qel-launch", ec)) {
    *why = "no qel-launch in " + build.string();
    return false;
  }
  // A copy of the programs' folder: QEL and the launcher themselves, the rest linked.
  if (!fs::exists(bin_ / "qel-launch", ec)) {
    // The copy is made only while its launcher is missing, so a second Start on the same folder
    // reuses it and does not pick up programs rebuilt in between.
    fs::create_directories(bin_, ec);
    for (const auto& e : fs::directory_iterator(build, ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("test_", 0) == 0) continue;
      // A copied program's /proc/<pid>/exe lies under dir_, while a linked one resolves to the
      // build folder; ListeningOn knows the run's own programs by that path.
      if (name == "QEL" || name == "qel-launch")
        fs::copy_file(e.path(), bin_ / name, fs::copy_options::overwrite_existing, ec);
      else if (e.is_directory())
        fs::create_directory_symlink(e.path(), bin_ / name, ec);
      else
        fs::create_symlink(e.path(), bin_ / name, ec);
    }
  }
  fs::create_directories(home_, ec);
  // Bytes already in the log from an earlier start with this home. Taken before the fork, so
  // nothing the new run writes is counted as old.
  logStart_ = Log().size();

  // Starts empty instead of from the test's own environment, so a DISPLAY or bus address of the
  // surrounding desktop reaches the run only when session names it.
  std::map<std::string, std::string> env;
  if (const char* p = std::getenv("PATH")) env["PATH"] = p;
  // What every test run sets, and the sanitizers' settings under --sanitize.
  for (const char* v : {"QEL_USB_BUS", "QEL_BLE_BACKEND", "LANG", "LC_ALL", "ASAN_OPTIONS", "UBSAN_OPTIONS",
                        "LSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* value = std::getenv(v)) env[v] = value;
  env["HOME"] = home_.string();
  env["USER"] = "qel-test";
  for (const auto& [v, sub] : {std::pair{"XDG_CONFIG_HOME", ".config"}, std::pair{"XDG_DATA_HOME", ".local/share"},
                               std::pair{"XDG_STATE_HOME", ".local/state"}, std::pair{"XDG_CACHE_HOME", ".cache"}})
    env[v] = (home_ / sub).string();
  env["QEL_SYSTEM_ROOT"] = root_.string();
  env["QEL_NET_SCOPE"] = "loopback";
  // Windows open straight onto the application (no splash, animations at their end).
  env["QEL_REDUCED_MOTION"] = "1";
  // Applied last, so a session variable replaces a default of the same name. It must leave
  // QEL_SYSTEM_ROOT alone, or Processes and the destructor would look for the wrong root.
  for (const auto& [k, v] : session) env[k] = v;

  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  // The pointers lead into the strings of envText, which must not grow from here on, as a
  // reallocation would leave them dangling. The same holds for args and argv below.
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{(bin_ / "qel-launch").string()};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Made before the fork: if the test has other threads, the child may not rely on the heap before
  // execve, so it only makes system calls on strings that are ready.
  const std::string out = (dir_ / "launcher.out").string(), cwd = home_.string();
  const pid_t parent = ::getpid();
  launcher_ = ::fork();
  if (launcher_ == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int null = ::open("/dev/null", O_RDONLY);
    if (o < 0 || null < 0 || ::dup2(o, 1) < 0 || ::dup2(o, 2) < 0 || ::dup2(null, 0) < 0) ::_exit(127);
    // A test killed outright takes its run with it (the launcher ends what it started).
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that dies after prctl. If it died earlier, getppid
    // already names another process, and the child quits instead of running on without an owner.
    if (::getppid() != parent || ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (launcher_ < 0) {
    *why = "fork failed";
    return false;
  }
  // True means only that the fork worked; a failed open, chdir or execve in the child shows later
  // as exit code 127 from WaitExit.
  return true;
}

std::optional<pid_t> LaunchedQel::Qel() const {
  if (launcher_ <= 0) return std::nullopt;
  // Both tests are needed: the launcher and its other children carry the same root, and a forked
  // child keeps its parent's command name until it calls exec.
  for (const pid_t p : ProcessesWithEnv("QEL_SYSTEM_ROOT", root_.string()))
    if (ParentOf(p) == launcher_ && CommOf(p) == "QEL") return p;
  return std::nullopt;
}

std::optional<int> LaunchedQel::WaitForPort(int ms) const {
  static const std::regex line("Host transport lắng nghe port ([0-9]{1,5})\\.");
  std::optional<int> port;
  WaitFor(
      [&] {
        const std::string all = Log();
        // Only text past logStart_ counts, so the port of an earlier start in the same log is not
        // taken for this one.
        const std::string fresh = all.size() > logStart_ ? all.substr(logStart_) : std::string();
        std::smatch m;
        if (std::regex_search(fresh, m, line)) port = std::stoi(m[1].str());
        // A launcher that no longer runs ends the wait too, so a failed start need not use up the
        // whole of ms.
        return port.has_value() || (launcher_ > 0 && !Running(launcher_));
      },
      ms);
  return port;
}

std::string LaunchedQel::Log() const { return ReadAll(dataDir() / "qel_screencast.log"); }
std::string LaunchedQel::DriverHostLog() const { return ReadAll(dataDir() / "qel-driverhost.log"); }
std::string LaunchedQel::LauncherOutput() const { return ReadAll(dir_ / "launcher.out"); }

std::string LaunchedQel::AllLogs() const {
  return "QEL's log:\n" + Log() + "\nThe driver host's log:\n" + DriverHostLog() + "\nThe camera service's log:\n" +
         ReadAll(dataDir() / "qel-camerasvc.log") + "\nOn the terminal:\n" + LauncherOutput();
}

std::optional<int> LaunchedQel::Quit(int ms) {
  if (launcher_ <= 0) return std::nullopt;
  // When QEL is not up yet nothing is signalled, and the launcher has to end by itself within ms.
  if (const auto qel = Qel()) ::kill(*qel, SIGTERM);
  return WaitExit(ms);
}

std::optional<int> LaunchedQel::WaitExit(int ms) {
  if (launcher_ <= 0) return std::nullopt;
  const auto code = testing_support::WaitExit(launcher_, ms);
  // The system may reuse a collected pid, and the destructor must not signal a stranger. After a
  // timeout the pid is kept, so the wait can be repeated.
  if (code) launcher_ = -1;
  return code;
}

std::vector<pid_t> LaunchedQel::Processes() const { return ProcessesWithEnv("QEL_SYSTEM_ROOT", root_.string()); }

std::vector<pid_t> LaunchedQel::ListeningOn(int port) const {
  // Listening sockets on the port, by inode (state 0A is LISTEN).
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(ReadAll(table));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;
      // The port is the hexadecimal part after the colon: "0100007F:1F90" gives 0x1F90 = 8080. The
      // stored text is exactly what a descriptor link in /proc/<pid>/fd reads for that socket.
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.push_back("socket:[" + inode + "]");
    }
  }
  std::vector<pid_t> out;
  if (inodes.empty()) return out;
  const auto mine = Processes();
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const pid_t pid = std::stoi(name);
    const fs::path exe = fs::read_symlink(proc.path() / "exe", ec);
    // A process counts by its environment or by its program's path, so one started from the copy
    // without the root variable is found as well.
    const bool ours = std::find(mine.begin(), mine.end(), pid) != mine.end() ||
                      (!ec && exe.string().rfind(dir_.string() + "/", 0) == 0);
    if (!ours) continue;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", ec)) {
      const std::string target = fs::read_symlink(fd.path(), ec).string();
      if (!ec && std::find(inodes.begin(), inodes.end(), target) != inodes.end()) {
        out.push_back(pid);
        // One match is enough; going on could list the pid twice when it listens on both IPv4 and
        // IPv6.
        break;
      }
    }
  }
  return out;
}

std::string LaunchedQel::Describe(const std::vector<pid_t>& pids) {
  std::string out;
  for (const pid_t p : pids) {
    std::string cmd = ReadAll("/proc/" + std::to_string(p) + "/cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    out += std::to_string(p) + " (parent " + std::to_string(ParentOf(p)) + "): " + cmd + "\n";
  }
  return out;
}

std::vector<std::string> LaunchedQel::SharedMemory() const {
  // Every name of the root begins as this one does.
  EnvGuard root("QEL_SYSTEM_ROOT", root_.c_str());
  const std::string probe = platform::ShmNameFor("x");
  // Cuts the leading character, which file names in /dev/shm lack, and the trailing "x": a probe
  // of "/r.x" would give "r.".
  const std::string prefix = probe.substr(1, probe.size() - 2);
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/dev/shm", ec))
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().string());
  return out;
}

std::vector<std::string> LaunchedQel::Sockets(const std::vector<fs::path>& alsoIn) const {
  std::vector<fs::path> where{root_, home_};
  where.insert(where.end(), alsoIn.begin(), alsoIn.end());
  std::vector<std::string> out;
  for (const fs::path& d : where) {
    // A folder that is missing gives the end iterator at once and adds nothing; an error while
    // stepping ends the walk of this folder only.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(d, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it->is_socket(ec)) out.push_back(it->path().string());
    }
  }
  return out;
}

}  // namespace testing_support
