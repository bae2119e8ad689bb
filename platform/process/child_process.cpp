/*
 * Starts a program with its output and error streams on pipes and reports its end through a
 * descriptor and an exit code. Start sets up the descriptors, spawns the child and hands its
 * process id to a detached thread. That thread notes the end without reaping, then waits until the
 * object is destroyed before it frees the id. The object and the thread share one
 * reference-counted state, so either may outlive the other.
 */
#include "platform/process/child_process.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace platform {

// What the waiting thread and the object share: the child's end and the release to reap it.
struct ChildProcess::Shared {
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  // Empty until the end has been seen.
  std::optional<int> code;
  int exitFd = -1;
  // Runs when the last holder lets go, so the thread's write cannot reach a descriptor number
  // already closed and reused.
  ~Shared() {
    if (exitFd >= 0) ::close(exitFd);
  }
};

namespace {

// The -1 makes a repeated call harmless; closing the old number again could hit an unrelated
// descriptor.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// This process's environment with the extra entries put in.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    for (const auto& x : extra) {
      // An inherited PATH=/bin is dropped when extra holds PATH=/opt, so the child does not see
      // two values for one name.
      if (nameOf(x) == nameOf(entry)) replaced = true;
    }
    if (!replaced) out.push_back(entry);
  }
  for (const auto& x : extra) out.push_back(x);
  return out;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const ChildStart& start, std::string* error) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<ChildProcess> {
    if (error) *error = start.program + ": " + why;
    return nullptr;
  };
  if (start.program.empty()) return fail("no program");
  for (const auto& x : start.env) {
    // An empty entry has no '=', so the first test catches it before front() is called.
    if (x.find('=') == std::string::npos || x.front() == '=') return fail("bad environment entry");
  }

  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  // Close-on-exec keeps these ends out of other programs this process starts; a stray copy of a
  // write end would hold back the end of the stream.
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    // Saved first, as closing may change errno.
    const int e = errno;
    closeFd(out[0]);
    closeFd(out[1]);
    return fail(std::strerror(e));
  }
  auto shared = std::make_shared<Shared>();
  shared->exitFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shared->exitFd < 0) {
    const int e = errno;
    for (int* fd : {&out[0], &out[1], &err[0], &err[1]}) closeFd(*fd);
    return fail(std::strerror(e));
  }
  ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);
  ::fcntl(err[0], F_SETFL, ::fcntl(err[0], F_GETFL) | O_NONBLOCK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(start.program.c_str()));
  for (const auto& a : start.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // envp and argv hold bare pointers, so these strings and start must stay unchanged until the
  // spawn returns.
  std::vector<std::string> envStrings = environmentWith(start.env);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The actions run in this order in the child. Closing from 3 upwards comes last because it also
  // closes the pipe ends just copied to 1 and 2.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  // Blocked and ignored signals would otherwise pass through exec, so the child gets an empty mask
  // and default handling.
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // Both branches make the child leader of a group whose id is its process id, which Kill relies
  // on. Detaching also gives it a session of its own.
  if (start.detach) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, start.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // While the parent holds a write end, reading would never report the end of the stream.
  closeFd(out[1]);
  closeFd(err[1]);
  if (rc != 0) {
    closeFd(out[0]);
    closeFd(err[0]);
    // posix_spawnp returns its error number, so rc is used and not errno.
    return fail(std::strerror(rc));
  }
  try {
    std::thread(WaitForEnd, pid, shared).detach();
  } catch (const std::system_error& e) {
    // Nobody could ever learn of its end: take it back at once.
    ::kill(-pid, SIGKILL);
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    closeFd(out[0]);
    closeFd(err[0]);
    return fail(e.what());
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, out[0], err[0], std::move(shared), start.detach));
}

void ChildProcess::WaitForEnd(pid_t pid, std::shared_ptr<Shared> shared) {
  siginfo_t info{};
  int rc;
  // Seen without reaping: the process id stays taken until the object lets go.
  while ((rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT)) < 0 && errno == EINTR) {
  }
  // Stays -1 if waiting fails. Exit status 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
  int code = -1;
  if (rc == 0) code = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  {
    std::unique_lock<std::mutex> lock(shared->mutex);
    // Stored before the descriptor is signalled, so whoever wakes on it finds the code in
    // ExitCode.
    shared->code = code;
    const std::uint64_t one = 1;
    (void)!::write(shared->exitFd, &one, sizeof one);
    // The wait gives up the mutex, so ExitCode can still read. If the object has already gone,
    // released is true and reaping follows at once.
    shared->cv.wait(lock, [&] { return shared->released; });
  }
  int st;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

ChildProcess::ChildProcess(pid_t pid, int out, int err, std::shared_ptr<Shared> shared, bool detach)
    : pid_(pid), out_(out), err_(err), shared_(std::move(shared)), detach_(detach) {}

ChildProcess::~ChildProcess() {
  // Must precede the release below: once the thread reaps the child, its id may belong to another
  // process.
  if (!detach_) Kill();
  closeFd(out_);
  closeFd(err_);
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->released = true;
  shared_->cv.notify_all();
}

int ChildProcess::Fd(Stream stream) const { return stream == Stream::out ? out_ : err_; }

// Does not wait for data. An empty result with *ended false means nothing has arrived yet; the
// last bytes come with *ended false, and a later call reports the end.
std::string ChildProcess::Read(Stream stream, std::size_t max, bool* ended) {
  // A reference, so that closeFd below resets the member and later calls see -1.
  int& fd = stream == Stream::out ? out_ : err_;
  if (ended) *ended = fd < 0;
  if (fd < 0 || max == 0) return {};
  std::string buf(max, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), max);
    if (n > 0) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
    // The end, or a pipe that cannot be read any more.
    closeFd(fd);
    if (ended) *ended = true;
    return {};
  }
}

// Becomes readable when the child ends. The shared state owns it, so callers must not close it.
int ChildProcess::ExitFd() const { return shared_->exitFd; }

std::optional<int> ChildProcess::ExitCode() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->code;
}

// The negative id reaches the whole group, including the child's own children that stayed in it.
// The child alone is the fallback when that fails.
void ChildProcess::Kill() {
  // The child is not reaped before the object goes, so its group id is still its own.
  if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
}

}  // namespace platform
