/*
 * Starts programs with posix_spawn, ends the own process and changes its working folder.
 * StartProcess returns once the spawn is settled and leaves the child's exit status to a detached
 * thread. Failures come back as Win32 numbers converted from errno values.
 */
#include "platform/process/process.h"

#include "platform/base/atomic_file.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <spawn.h>
#include <system_error>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace platform {

bool StartProcess(const std::filesystem::path& exe, const std::vector<std::string>& args,
                  int* error) {
  if (error) *error = ERROR_SUCCESS;
  if (exe.empty()) {
    if (error) *error = ERROR_INVALID_PARAMETER;
    return false;
  }
  const std::string program = exe.string();
  // Holds pointers into program and args, not copies, so both must stay unchanged until
  // posix_spawn returns.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Closes every descriptor from 3 up in the child, including those opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A fresh process: no blocked signals, default handlers.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // The mask and the default-signal set take effect only with these flags.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // posix_spawn returns its error number, so rc is converted here and not errno.
    if (error) *error = Win32ErrorFromErrno(rc);
    return false;
  }
  // Nobody waits for the child; collect its exit status so it leaves no zombie.
  try {
    // Captures pid by value, because the thread outlives this call.
    std::thread([pid] {
      int st;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child stays a zombie until this process ends.
  }
  return true;
}

void TerminateSelf(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  // _exit skips the stdio flush that exit would do, so buffered output would be lost without this.
  std::fflush(nullptr);
  ::_exit(code);
}

bool SetWorkingFolder(const std::filesystem::path& folder, int* error) {
  if (::chdir(folder.c_str()) != 0) {
    if (error) *error = Win32ErrorFromErrno(errno);
    return false;
  }
  if (error) *error = ERROR_SUCCESS;
  return true;
}

}  // namespace platform
