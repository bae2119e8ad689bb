#pragma once
// Events with the kernel's semantics, inside one process (Event) and between
// processes by name (NamedEvent). Waits return the kernel's codes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/win_error.h"

namespace platform {

inline constexpr uint32_t WAIT_OBJECT_0 = 0;
inline constexpr uint32_t WAIT_ABANDONED = 0x80;
inline constexpr uint32_t WAIT_TIMEOUT = 0x102;
inline constexpr uint32_t WAIT_FAILED = 0xFFFFFFFFu;
inline constexpr uint32_t INFINITE = 0xFFFFFFFFu;

// Anything WaitAny can wait on.
class Waitable {
 public:
  virtual ~Waitable() = default;
  // Non-blocking: true when the object is signalled, consuming an
  // auto-reset signal.
  virtual bool TryConsume() = 0;
  // Blocks until the object may be signalled or ms pass (spurious wake-ups allowed).
  virtual void WaitHint(uint32_t ms) = 0;
  // A futex word that moves on whenever the object may have been signalled, and is woken
  // then; shared tells that it lies in memory shared between processes. Null without one.
  virtual uint32_t* WakeWord(bool* shared) { return nullptr; }
  // Told around a wait on the word (a signal then wakes it).
  virtual void Waiting(bool) {}
};

class Event : public Waitable {
 public:
  Event(bool manualReset, bool initialState);
  ~Event() override;
  void Set();
  void Reset();
  // WAIT_OBJECT_0 or WAIT_TIMEOUT.
  uint32_t Wait(uint32_t ms);
  bool TryConsume() override;
  void WaitHint(uint32_t ms) override;
  uint32_t* WakeWord(bool* shared) override;
  void Waiting(bool on) override;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// The index of the first signalled object (WAIT_OBJECT_0 + i), WAIT_TIMEOUT,
// or WAIT_FAILED for an empty or null entry. Earlier entries win when several
// are signalled.
uint32_t WaitAny(const std::vector<Waitable*>& objects, uint32_t ms);

// A named auto-reset or manual-reset event shared between processes (POSIX
// shared memory below the system's name space, e.g. "Global\QelVddCursor_1A2B3C4D").
// The creator's security descriptor is kept with the object and checked
// against the opener's identity (platform/security/identity.h).
class NamedEvent : public Waitable {
 public:
  // Fails with ERROR_ALREADY_EXISTS when the name is taken, ERROR_INVALID_PARAMETER
  // for a bad descriptor or name. The name lives until the creator's object is destroyed.
  static std::unique_ptr<NamedEvent> Create(const std::string& name, const std::string& sddl, bool manualReset,
                                            bool initialState, int* win32Error);
  // desiredAccess: security::kGeneric* bits; waiting needs execute (synchronise),
  // Set needs write. ERROR_FILE_NOT_FOUND when absent, ERROR_ACCESS_DENIED when refused.
  static std::unique_ptr<NamedEvent> Open(const std::string& name, uint32_t desiredAccess, int* win32Error);
  ~NamedEvent() override;
  bool Set();
  uint32_t Wait(uint32_t ms);
  bool TryConsume() override;
  void WaitHint(uint32_t ms) override;
  uint32_t* WakeWord(bool* shared) override;
  const std::string& Name() const { return name_; }

 private:
  NamedEvent() = default;
  struct Mapping;
  std::unique_ptr<Mapping> m_;
  std::string name_;
  bool creator_ = false;
};

// Maps a kernel object name to a POSIX shared-memory name under the current
// system root ("Global\Foo_1" -> "/qel.<root hash>.Global.Foo_1"); empty for
// names that cannot be mapped.
std::string ShmNameFor(const std::string& objectName);

// Removes the names under the current system root that a creator which died
// left behind (textures, events), and sections no process holds; mappings processes hold stay valid. Returns
// how many names went.
size_t RemoveOrphanedNamedObjects();

}  // namespace platform
