#pragma once
// A running child program with its standard output and error on pipes. The child has a process
// group of its own (or, detached, a session of its own, so it outlives this process); kill
// ends the whole group. The pipes are non-blocking: the caller reads them when its poll or
// notifier says so. A thread of its own waits for the child's end and marks it on a descriptor
// that becomes readable then, so nothing here blocks its caller.
//
// Lifetime: while the object lives the ended child stays unreaped, so its process id and group
// id cannot be taken by another process and kill never reaches a stranger. Destroying the object
// kills the group (unless detached) and lets the waiting thread reap the child.
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ChildStart {
  // A path, or a name looked up on PATH.
  std::string program;
  std::vector<std::string> args;
  // NAME=VALUE entries added to (or replacing those of) this process's environment.
  std::vector<std::string> env;
  // A session of its own (setsid): not killed when the object goes, survives this process.
  bool detach = false;
};

class ChildProcess {
 public:
  // The started child; nullptr with the reason in *error when it could not start.
  static std::unique_ptr<ChildProcess> Start(const ChildStart& start, std::string* error);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }

  enum class Stream { out, err };
  // Read end of a stream's pipe (non-blocking), -1 once closed.
  int Fd(Stream stream) const;
  // What the stream holds now, up to max bytes: the bytes read (empty when none are there yet);
  // *ended set when the pipe reached its end (then its descriptor is closed).
  std::string Read(Stream stream, std::size_t max, bool* ended);

  // Readable once the child has ended (it stays readable).
  int ExitFd() const;
  // The child's end: its exit code, or 128 + the signal that ended it; none while it runs.
  std::optional<int> ExitCode() const;

  // Kills the child's process group (SIGKILL); nothing once the child was reaped.
  void Kill();

 private:
  struct Shared;
  // On a thread of its own: marks the child's end, then reaps it once the object lets go.
  static void WaitForEnd(pid_t pid, std::shared_ptr<Shared> shared);
  ChildProcess(pid_t pid, int out, int err, std::shared_ptr<Shared> shared, bool detach);

  pid_t pid_;
  int out_;
  int err_;
  std::shared_ptr<Shared> shared_;
  bool detach_;
};

}  // namespace platform
