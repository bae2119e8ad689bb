#include "platform/sync/shm_object.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

namespace platform::shm {
namespace {

constexpr const char* kShmFolder = "/dev/shm";

std::string PathOf(const std::string& shmName) { return std::string(kShmFolder) + shmName; }

}  // namespace

std::unique_ptr<Region> Region::MapFd(int fd, size_t size) {
  void* addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) {
    int e = errno;
    ::close(fd);
    errno = e;
    return nullptr;
  }
  return std::unique_ptr<Region>(new Region(fd, addr, size));
}

Region::~Region() {
  ::munmap(addr_, size_);
  ::close(fd_);
}

std::unique_ptr<Region> Region::CreateUnnamed(size_t size) {
  int fd = ::open(kShmFolder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return nullptr;
  }
  return MapFd(fd, size);
}

std::unique_ptr<Region> Region::Open(const std::string& shmName) {
  int fd = ::shm_open(shmName.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) {
    ::close(fd);
    errno = EINVAL;
    return nullptr;
  }
  return MapFd(fd, static_cast<size_t>(st.st_size));
}

int Region::Publish(const std::string& shmName) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, PathOf(shmName).c_str(), AT_SYMLINK_FOLLOW) != 0) return errno;
  return 0;
}

bool Region::IsPublishedAs(const std::string& shmName) const {
  struct stat mine {}, named {};
  if (::fstat(fd_, &mine) != 0 || ::stat(PathOf(shmName).c_str(), &named) != 0) return false;
  return mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

void Region::Unpublish(const std::string& shmName) {
  if (IsPublishedAs(shmName)) ::unlink(PathOf(shmName).c_str());
}

void UnlinkName(const std::string& shmName) { ::unlink(PathOf(shmName).c_str()); }

uint64_t ProcessStartTime(pid_t pid) {
  if (pid <= 0) return 0;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!f || !std::getline(f, line)) return 0;
  size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  // Fields after the name: state is the first, the start time the twentieth.
  for (int i = 0; i < 20; ++i) {
    if (!(rest >> field)) return 0;
    if (i == 0 && (field == "Z" || field == "X" || field == "x")) return 0;
  }
  try {
    return std::stoull(field);
  } catch (...) {
    return 0;
  }
}

uint64_t SelfStartTime() {
  // Cached per pid: a forked child reads its own.
  static std::atomic<uint64_t> cached{0};
  static std::atomic<pid_t> cachedPid{0};
  const pid_t me = ::getpid();
  if (cachedPid.load(std::memory_order_acquire) != me) {
    cached.store(ProcessStartTime(me), std::memory_order_relaxed);
    cachedPid.store(me, std::memory_order_release);
  }
  return cached.load(std::memory_order_relaxed);
}

bool ProcessAlive(pid_t pid, uint64_t startTime) {
  uint64_t now = ProcessStartTime(pid);
  return now != 0 && now == startTime;
}

void InitMutex(pthread_mutex_t* m, bool pshared) {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setpshared(&a, pshared ? PTHREAD_PROCESS_SHARED : PTHREAD_PROCESS_PRIVATE);
  pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(m, &a);
  pthread_mutexattr_destroy(&a);
}

void InitCond(pthread_cond_t* c, bool pshared) {
  pthread_condattr_t a;
  pthread_condattr_init(&a);
  pthread_condattr_setpshared(&a, pshared ? PTHREAD_PROCESS_SHARED : PTHREAD_PROCESS_PRIVATE);
  pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
  pthread_cond_init(c, &a);
  pthread_condattr_destroy(&a);
}

void Lock(pthread_mutex_t* m) {
  int r = pthread_mutex_lock(m);
  if (r == EOWNERDEAD) pthread_mutex_consistent(m);
}

void TimedWait(pthread_cond_t* c, pthread_mutex_t* m, uint32_t ms) {
  timespec t {};
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += static_cast<time_t>(ms / 1000);
  t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  int r = pthread_cond_timedwait(c, m, &t);
  if (r == EOWNERDEAD) pthread_mutex_consistent(m);
}

}  // namespace platform::shm
