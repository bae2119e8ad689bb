#pragma once
// Real processes for tests: start, wait, and clean up everything a test started.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// Starts exe with args in cwd; the child inherits this process's environment.
pid_t Spawn(const std::filesystem::path& exe, const std::vector<std::string>& args, const std::filesystem::path& cwd);
// The exit code once the child ended within the limit; none otherwise (or when killed).
std::optional<int> WaitExit(pid_t pid, int limitMs);
bool Running(pid_t pid);
// Polls cond every 25 ms (no event loop) until it holds or the limit passes; returns cond().
bool WaitFor(const std::function<bool()>& cond, int limitMs);
// Kills every process whose environment has name=value (children of children included).
void KillAllWithEnv(const std::string& name, const std::string& value);

// A private copy of the main program (with its libraries and data folder) in dir, so its
// program folder is the test's own.
std::filesystem::path InstallProgramCopy(const std::filesystem::path& dir);

}  // namespace testing_support
