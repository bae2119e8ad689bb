#pragma once
// Runs the built touchctl (from QEL_BIN_DIR) as its own process in a test's
// folder, with its standard output and error kept in files there.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"

extern char** environ;

namespace touchctl_test {

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline pid_t StartTouchctl(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  const char* bin = std::getenv("QEL_BIN_DIR");
  EXPECT_NE(bin, nullptr);
  const std::string exe = std::string(bin ? bin : ".") + "/touchctl";
  const std::string outPath = (dir / "out").string(), errPath = (dir / "err").string();
  std::vector<std::string> all{exe};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << exe;
    return -1;
  }
  return pid;
}

inline RunResult FinishTouchctl(const std::filesystem::path& dir, pid_t pid) {
  RunResult result;
  if (pid <= 0) return result;
  auto code = testing_support::WaitExit(pid, 60000);
  if (!code) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ADD_FAILURE() << "touchctl did not end";
  }
  result.code = code.value_or(-1);
  result.out = ReadFile(dir / "out");
  result.err = ReadFile(dir / "err");
  return result;
}

inline RunResult RunTouchctl(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  return FinishTouchctl(dir, StartTouchctl(dir, args));
}

}  // namespace touchctl_test
