/*
 * Shared objects start as nameless files in the shared-memory folder; they are sized, mapped and
 * then linked to a name, so another process can open them only after that last step. Robust
 * mutexes guard the content, and a counter word lets waiters sleep on a futex until a mutex holder
 * bumps it. A head records the creator by pid and start time, which the orphan sweep checks
 * against /proc. Stamp the creator before publishing: a head of a known kind with pid 0 counts as
 * orphaned and loses its name.
 */
#include "platform/sync/shm_object.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

namespace platform::shm {
namespace {

constexpr const char* kShmFolder = "/dev/shm";

std::string PathOf(const std::string& shmName) { return std::string(kShmFolder) + shmName; }

}  // namespace

// Takes over fd: the region closes it later, or it is closed here when the mapping fails.
std::unique_ptr<Region> Region::MapFd(int fd, size_t size) {
  void* addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) {
    // close() may overwrite errno, and callers read the reason for the failure from it.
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
  // O_TMPFILE makes an inode without a directory entry, so an object dropped before Publish leaves
  // nothing behind.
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
  // Following the /proc link reaches the open inode itself. linkat does not replace an existing
  // name, so of two racing publishers one gets EEXIST.
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, PathOf(shmName).c_str(), AT_SYMLINK_FOLLOW) != 0) return errno;
  return 0;
}

bool Region::IsPublishedAs(const std::string& shmName) const {
  struct stat mine {}, named {};
  if (::fstat(fd_, &mine) != 0 || ::stat(PathOf(shmName).c_str(), &named) != 0) return false;
  // Device and inode together identify the object; the name alone may by now belong to a
  // successor.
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
  // The process name may itself hold spaces and brackets, as in "42 (a) b) S 1", so the last
  // bracket ends it.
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
  // The pid is stored after the time with release order, so a thread that sees its pid here also
  // sees the matching time.
  if (cachedPid.load(std::memory_order_acquire) != me) {
    cached.store(ProcessStartTime(me), std::memory_order_relaxed);
    cachedPid.store(me, std::memory_order_release);
  }
  return cached.load(std::memory_order_relaxed);
}

bool ProcessAlive(pid_t pid, uint64_t startTime) {
  uint64_t now = ProcessStartTime(pid);
  // A reused pid has a different start time, so the newcomer is not taken for the old process.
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

void Lock(pthread_mutex_t* m) {
  int r = pthread_mutex_lock(m);
  // Without this call, the next unlock would make the mutex unusable for good.
  if (r == EOWNERDEAD) pthread_mutex_consistent(m);
}

void WakeAll(uint32_t* word) {
  std::atomic_ref<uint32_t>(*word).fetch_add(1, std::memory_order_release);
  ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void TimedWait(uint32_t* word, pthread_mutex_t* m, uint32_t ms) {
  // Read while m is still held: a WakeAll after the unlock changes the word, and the futex then
  // refuses to sleep on the old value.
  const uint32_t seen = std::atomic_ref<uint32_t>(*word).load(std::memory_order_acquire);
  pthread_mutex_unlock(m);
  // Relative time-out on the monotonic clock; returns at once when the word moved on.
  timespec rel{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  ::syscall(SYS_futex, word, FUTEX_WAIT, seen, &rel, nullptr, 0);
  Lock(m);
}

void StampCreator(ObjectHead* head) {
  head->creatorPid = static_cast<uint32_t>(::getpid());
  head->creatorStart = SelfStartTime();
}

bool CreatorGone(const Region& region) {
  if (region.size() < sizeof(ObjectHead)) return false;
  ObjectHead head;
  std::memcpy(&head, region.data(), sizeof head);
  if (head.magic != kEventMagic && head.magic != kTextureMagic) return false;
  return !ProcessAlive(static_cast<pid_t>(head.creatorPid), head.creatorStart);
}

size_t RemoveOrphans(const std::string& namePrefix) {
  // A bare "/" would leave an empty prefix, which matches every file in the folder.
  if (namePrefix.size() < 2 || namePrefix[0] != '/') return 0;
  const std::string filePrefix = namePrefix.substr(1);
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(kShmFolder)) {
    while (dirent* e = ::readdir(dir))
      if (std::strncmp(e->d_name, filePrefix.c_str(), filePrefix.size()) == 0) names.push_back("/" + std::string(e->d_name));
    ::closedir(dir);
  }
  size_t removed = 0;
  for (const auto& name : names) {
    auto region = Region::Open(name);
    // The name may have passed to a new object since it was opened, so it is compared again just
    // before the unlink.
    if (!region || !CreatorGone(*region) || !region->IsPublishedAs(name)) continue;
    UnlinkName(name);
    ++removed;
  }
  return removed;
}

}  // namespace platform::shm
