#pragma once
// Runs a function in a forked child that ends with _exit (never back into the
// test runner), and a pipe to step parent and child in turn.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace gpu_test {

inline pid_t ForkChild(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = 99;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  return pid;
}

// The child's exit code; none when it was killed or did not end within limitMs.
inline std::optional<int> Reap(pid_t pid, int limitMs = 10000) {
  for (int waited = 0;; waited += 5) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
    if (r < 0 || waited >= limitMs) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    ::usleep(5000);
  }
}

// True once the process sleeps in a futex wait (where a wait on a shared object blocks);
// where the system call is not shown, once it sleeps at all.
inline bool BlockedInFutex(pid_t pid) {
  std::ifstream sys("/proc/" + std::to_string(pid) + "/syscall");
  std::string number;
  if (sys >> number) return number == std::to_string(SYS_futex);
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) return false;
  return line.compare(line.rfind(')') + 1, 3, " S ") == 0;
}

// Maps the shared-memory object behind a name as another process may write it; nullptr when absent.
struct RawMapping {
  void* data = nullptr;
  size_t size = 0;
  explicit RawMapping(const std::string& shmName) {
    int fd = ::shm_open(shmName.c_str(), O_RDWR, 0);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      if (fd >= 0) ::close(fd);
      return;
    }
    size = static_cast<size_t>(st.st_size);
    data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (data == MAP_FAILED) data = nullptr;
  }
  ~RawMapping() {
    if (data) ::munmap(data, size);
  }
  uint8_t* bytes() const { return static_cast<uint8_t*>(data); }
};

// One-way signal between processes: Post writes a byte, Await reads one (false on timeout or EOF).
struct Signal {
  int fds[2] = {-1, -1};
  Signal() { (void)::pipe(fds); }
  ~Signal() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void Post(char c = 1) { (void)::write(fds[1], &c, 1); }
  bool Await(int limitMs = 10000, char* got = nullptr) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, limitMs) != 1) return false;
    char c;
    if (::read(fds[0], &c, 1) != 1) return false;
    if (got) *got = c;
    return true;
  }
};

}  // namespace gpu_test
