#pragma once
// Real processes for tests: start, wait, and clean up everything a test started.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// In a forked child before exec: the child gets SIGTERM once the thread that forked it ends (a
// test program killed outright takes its children with it); it exits at once when parent
// already ended. Async-signal-safe.
void DieWithParent(pid_t parent);
// Starts exe with args in cwd; the child inherits this process's environment. Its output goes to
// output (added to) when named, else nowhere.
pid_t Spawn(const std::filesystem::path& exe, const std::vector<std::string>& args, const std::filesystem::path& cwd,
            const std::filesystem::path& output = {});
// A console tool's run: its exit code (-1 when it could not start or did not end within the
// limit, then killed) and what it wrote on standard output and error (kept in the files
// "out" and "err" of dir).
struct ToolRun {
  int code = -1;
  std::string out;
  std::string err;
};
ToolRun RunCaptured(const std::filesystem::path& exe, const std::vector<std::string>& args,
                    const std::filesystem::path& dir, int limitMs = 60000);
// The same in two steps, for a run that a test acts on while it lasts. The child gets this
// process's environment with env's names set; this process's own is left as it is (its threads
// may be reading it).
pid_t StartCaptured(const std::filesystem::path& exe, const std::vector<std::string>& args,
                    const std::filesystem::path& dir,
                    const std::vector<std::pair<std::string, std::string>>& env = {});
ToolRun FinishCaptured(pid_t pid, const std::filesystem::path& dir, int limitMs = 60000);
// The exit code once the child ended within the limit; none otherwise (or when killed).
std::optional<int> WaitExit(pid_t pid, int limitMs);
bool Running(pid_t pid);
// Polls cond every 25 ms (no event loop) until it holds or the limit passes; returns cond().
bool WaitFor(const std::function<bool()>& cond, int limitMs);
// Live processes (not zombies) whose environment has name=value.
std::vector<pid_t> ProcessesWithEnv(const std::string& name, const std::string& value);
// Kills every process whose environment has name=value (children of children included).
void KillAllWithEnv(const std::string& name, const std::string& value);
// Asks them to end (SIGTERM), so they exit in order and their exit-time checks run; whatever is
// still there after graceMs is killed. A comm limits it to processes of that command name.
void EndAllWithEnv(const std::string& name, const std::string& value, int graceMs = 5000,
                   const std::string& comm = "");

// A private copy of the main program (with its libraries and data folder) in dir, so its
// program folder is the test's own.
std::filesystem::path InstallProgramCopy(const std::filesystem::path& dir);

}  // namespace testing_support
