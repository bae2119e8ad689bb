#include "tests/support/program_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>

#include "tests/support/child_process.h"

namespace testing_support {

std::optional<std::filesystem::path> FindTool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

ProgramFixture::ProgramFixture() : program(InstallProgramCopy(env.dir() / "prog")), work(env.dir() / "work") {
  std::filesystem::create_directories(work);
}

// Ended in order, so that their exit-time checks (leaks under the sanitizers) run.
ProgramFixture::~ProgramFixture() { EndAllWithEnv("QEL_SYSTEM_ROOT", env.systemRoot().string()); }

std::string ProgramFixture::Log() const { return ReadAll(work / "qel_screencast.log"); }

pid_t ProgramFixture::StartOnDisplay(const std::string& display, const std::vector<std::string>& arguments) const {
  std::vector<std::string> args = {"-c", "d=$0; exec env DISPLAY=\"$d\" \"$@\"", display, program.string()};
  args.insert(args.end(), arguments.begin(), arguments.end());
  return Spawn("/bin/sh", args, work);
}

std::pair<std::optional<int>, std::string> ProgramFixture::RunX(const std::string& display,
                                                                const std::vector<std::string>& args) const {
  std::vector<std::string> full = {"-c", "d=$0; exec env DISPLAY=\"$d\" \"$@\" >x.out 2>&1", display};
  full.insert(full.end(), args.begin(), args.end());
  const pid_t pid = Spawn("/bin/sh", full, work);
  const auto rc = WaitExit(pid, 20000);
  return {rc, ReadAll(work / "x.out")};
}

std::optional<int> ProgramFixture::ListeningPort() const {
  static const std::regex line("Host transport lắng nghe port ([0-9]{1,5})\\.");
  const std::string log = Log();
  std::smatch m;
  if (!std::regex_search(log, m, line)) return std::nullopt;
  return std::stoi(m[1].str());
}

}  // namespace testing_support
