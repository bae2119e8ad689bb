#pragma once
// Building blocks of the named objects shared between processes: POSIX
// shared-memory regions that are filled before their name appears, robust
// process-shared mutexes with wake-up words to wait on, the head every named
// object starts with, and the liveness of a process known by pid and start time.
//
// No wait depends on another process staying alive: a process that dies while
// holding a mutex leaves it to the next locker (robust), one that dies while
// waiting leaves nothing behind (a futex on a plain word keeps no waiter state).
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

// Robust mutex, shared between processes when pshared.
void InitMutex(pthread_mutex_t* m, bool pshared);
// Locks; a lock left by a dead owner is made consistent again (the data it
// guards is kept as it was).
void Lock(pthread_mutex_t* m);
// With m held: wakes every process and thread in TimedWait on word.
void WakeAll(uint32_t* word);
// With m held: releases m, sleeps until WakeAll on word or ms pass, and takes
// m again (spurious wake-ups allowed). A wake-up after the caller last held m
// is never missed.
void TimedWait(uint32_t* word, pthread_mutex_t* m, uint32_t ms);

// Kinds of named objects (the first word of their head).
inline constexpr uint32_t kEventMagic = 0x54564551;    // "QEVT"
inline constexpr uint32_t kTextureMagic = 0x58455451;  // "QTEX"

// The first bytes of every named object: its kind and layout version, and the
// process that created it (the name lives as long as the creator's object).
struct ObjectHead {
  uint32_t magic;
  uint32_t version;
  uint32_t creatorPid;
  uint32_t reserved;
  uint64_t creatorStart;
};
// Records this process as the creator.
void StampCreator(ObjectHead* head);
// The creator recorded in a region's head has died (false for a region without a head).
bool CreatorGone(const Region& region);
// Removes the names in the shared-memory folder that start with namePrefix
// ("/qel.<hash>.") and name an object of a known kind whose creator has died.
// Mappings that processes hold stay valid. Returns how many names went.
size_t RemoveOrphans(const std::string& namePrefix);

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
