#pragma once
// Building blocks of the named objects shared between processes: POSIX
// shared-memory regions that are filled before their name appears, robust
// process-shared mutexes and monotonic condition variables, and the liveness
// of a process known by pid and start time.
#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform::shm {

class Region {
 public:
  ~Region();
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;

  // A zero-filled object without a name yet; nullptr with errno set on failure.
  static std::unique_ptr<Region> CreateUnnamed(size_t size);
  // Maps the object published under shmName ("/name"); nullptr with errno set
  // (ENOENT when absent).
  static std::unique_ptr<Region> Open(const std::string& shmName);

  // Gives the object the name at once; 0 or the errno (EEXIST when taken).
  int Publish(const std::string& shmName);
  // Removes the name if it still names this object.
  void Unpublish(const std::string& shmName);
  // True while shmName names this very object.
  bool IsPublishedAs(const std::string& shmName) const;

  uint8_t* data() const { return static_cast<uint8_t*>(addr_); }
  size_t size() const { return size_; }

 private:
  Region(int fd, void* addr, size_t size) : fd_(fd), addr_(addr), size_(size) {}
  static std::unique_ptr<Region> MapFd(int fd, size_t size);
  int fd_;
  void* addr_;
  size_t size_;
};

// Removes the name whatever it names (for a name left by a dead creator).
void UnlinkName(const std::string& shmName);

// The start time of a live process (clock ticks since boot), 0 when it is gone
// or a zombie.
uint64_t ProcessStartTime(pid_t pid);
uint64_t SelfStartTime();
bool ProcessAlive(pid_t pid, uint64_t startTime);

// Robust mutex and CLOCK_MONOTONIC condition variable, shared between
// processes when pshared.
void InitMutex(pthread_mutex_t* m, bool pshared);
void InitCond(pthread_cond_t* c, bool pshared);
// Locks; a lock left by a dead owner is made consistent again (the data it
// guards is kept as it was).
void Lock(pthread_mutex_t* m);
// Waits for the condition at most ms (spurious wake-ups allowed).
void TimedWait(pthread_cond_t* c, pthread_mutex_t* m, uint32_t ms);

class Locked {
 public:
  explicit Locked(pthread_mutex_t* m) : m_(m) { Lock(m_); }
  ~Locked() { pthread_mutex_unlock(m_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pthread_mutex_t* m_;
};

}  // namespace platform::shm
