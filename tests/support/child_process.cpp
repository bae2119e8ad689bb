/*
 * Starts child processes for tests, collects their exit codes and output, and finds or ends
 * processes by a variable in their environment. Spawn and StartCaptured build the argument list
 * before the fork, and their child exits with 127 when its setup or exec fails, so such a failure
 * shows up as an exit code while the caller still gets a valid pid. FinishCaptured must be given
 * the folder StartCaptured used, since it reads the files out and err from there. The search by
 * environment walks /proc, so it also reaches descendants that inherited the variable and are not
 * direct children.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <ios>
#include <iterator>
#include <thread>

#include "platform/base/known_folders.h"

namespace fs = std::filesystem;

namespace testing_support {

// Runs in the child between fork and exec; the parent's pid has to be taken before the fork.
void DieWithParent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // If the parent ended before the prctl call, no signal will come any more, but the child already
  // has another parent and ends itself here.
  if (::getppid() != parent) ::_exit(127);
}

pid_t Spawn(const fs::path& exe, const std::vector<std::string>& args, const fs::path& cwd, const fs::path& output) {
  std::vector<std::string> all{exe.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken once the list is complete, because a growing vector could move its
  // strings.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    DieWithParent(parent);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);  // unless the test chose a platform
    // Quiet children: their own log is what tests read.
    int null = output.empty() ? open("/dev/null", O_WRONLY) : open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // If the output cannot be opened, the child keeps the descriptors it inherited and still runs.
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execv(exe.c_str(), argv.data());
    // Reached only when execv failed. _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  return pid;
}

pid_t StartCaptured(const fs::path& exe, const std::vector<std::string>& args, const fs::path& dir,
                    const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> all{exe.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child's environment, made before the fork.
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    const std::string name = v.substr(0, v.find('='));
    // An inherited variable that env also sets is left out, so the child sees one value for it.
    // The whole name must match: an entry for HOME does not drop HOMEDIR.
    if (std::none_of(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; })) vars.push_back(v);
  }
  for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  const std::string out = (dir / "out").string(), err = (dir / "err").string();
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    DieWithParent(parent);
    // Truncated, unlike the appended file in Spawn, so a rerun in the same folder does not show
    // old output. The folder must exist, or the child exits with 127.
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

ToolRun FinishCaptured(pid_t pid, const fs::path& dir, int limitMs) {
  ToolRun run;
  // A failed fork leaves a pid of -1, and passing that to kill or waitpid would address more than
  // one process.
  if (pid <= 0) return run;
  auto code = WaitExit(pid, limitMs);
  if (!code) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // -1 means there was no exit code: the time ran out or a signal ended the child.
  run.code = code.value_or(-1);
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  run.out = read(dir / "out");
  run.err = read(dir / "err");
  return run;
}

ToolRun RunCaptured(const fs::path& exe, const std::vector<std::string>& args, const fs::path& dir, int limitMs) {
  return FinishCaptured(StartCaptured(exe, args, dir), dir, limitMs);
}

// Polls without blocking and checks at least once, even with a limit of 0. An empty result has
// three causes: a signal ended the child, waitpid failed because the pid is not a child or was
// already reaped, or the limit passed. In the last case the child is still running and has not
// been reaped.
std::optional<int> WaitExit(pid_t pid, int limitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::nullopt;
    }
    if (r < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// This reaps a child that has ended, so a later WaitExit on the same pid gets no exit code.
bool Running(pid_t pid) {
  int status = 0;
  const pid_t r = waitpid(pid, &status, WNOHANG);
  if (r == 0) return true;
  // Signal 0 only probes the pid. A process this user may not signal reads as not running.
  if (r < 0) return kill(pid, 0) == 0;  // not our child
  return false;
}

namespace {

// Live processes (not zombies) whose environment holds name=value (and, when given, whose
// command name is comm).
std::vector<pid_t> FindWithEnv(const std::string& name, const std::string& value, const std::string& comm) {
  const std::string needle = name + "=" + value;
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pidText = entry.path().filename().string();
    if (pidText.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(pidText);
    // The test process may carry the variable itself and must not be ended by the callers below.
    if (pid == getpid()) continue;
    std::string statLine;
    try {
      std::ifstream stat(entry.path() / "stat");
      std::getline(stat, statLine);
    } catch (const std::ios_base::failure&) {
      continue;
    }
    // The command name may contain spaces and parentheses, so the last ')' marks its end: in "42
    // (a) b) Z 1" the state Z stands two characters after it.
    const size_t paren = statLine.rfind(')');
    if (paren != std::string::npos && paren + 2 < statLine.size() && statLine[paren + 2] == 'Z') {
      // Reaps the zombie if it is a child of this process; for others the call just fails.
      waitpid(pid, nullptr, WNOHANG);
      continue;
    }
    if (!comm.empty()) {
      const size_t open = statLine.find('(');
      // The kernel cuts the name in stat to 15 characters, so a longer comm matches nothing.
      if (open == std::string::npos || paren == std::string::npos || statLine.substr(open + 1, paren - open - 1) != comm)
        continue;
    }
    std::string env;
    try {
      std::ifstream in(entry.path() / "environ", std::ios::binary);
      env.assign(std::istreambuf_iterator<char>(in), {});
    } catch (const std::ios_base::failure&) {
      continue;  // it ended while being read (libstdc++ throws on the read's error)
    }
    size_t pos = 0;
    while (pos < env.size()) {
      const size_t end = env.find('\0', pos);
      // Entries are separated by NUL and compared whole, so A=1 does not match A=12.
      if (env.compare(pos, (end == std::string::npos ? env.size() : end) - pos, needle) == 0) {
        found.push_back(pid);
        break;
      }
      if (end == std::string::npos) break;
      pos = end + 1;
    }
  }
  return found;
}

}  // namespace

std::vector<pid_t> ProcessesWithEnv(const std::string& name, const std::string& value) {
  return FindWithEnv(name, value, std::string());
}

void KillAllWithEnv(const std::string& name, const std::string& value) {
  for (pid_t pid : FindWithEnv(name, value, std::string())) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, WNOHANG);
  }
}

void EndAllWithEnv(const std::string& name, const std::string& value, int graceMs, const std::string& comm) {
  for (pid_t pid : FindWithEnv(name, value, comm)) kill(pid, SIGTERM);
  // The outcome is not needed: the search below runs afresh and finds whatever is left after the
  // grace time.
  WaitFor([&] { return FindWithEnv(name, value, comm).empty(); }, graceMs);
  for (pid_t pid : FindWithEnv(name, value, comm)) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, WNOHANG);
  }
}

fs::path InstallProgramCopy(const fs::path& dir) {
  const fs::path bin = platform::ProgramFolder().value();
  fs::create_directories(dir);
  // The program file may be overwritten, but creating the links below throws if they already
  // exist, so dir should not hold an earlier copy.
  fs::copy_file(bin / "QEL", dir / "QEL", fs::copy_options::overwrite_existing);
  for (const auto& entry : fs::directory_iterator(bin)) {
    const auto name = entry.path().filename().string();
    // Only names ending in .so are linked; for libx.so.1 the extension is .1.
    if (name.rfind("lib", 0) == 0 && entry.path().extension() == ".so") {
      fs::create_symlink(entry.path(), dir / name);
    }
  }
  fs::create_directory_symlink(bin / "data", dir / "data");
  return dir / "QEL";
}

bool WaitFor(const std::function<bool()>& cond, int limitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!cond()) {
    // A last check after the limit, so a condition that came true during the final sleep still
    // counts.
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return true;
}

}  // namespace testing_support
