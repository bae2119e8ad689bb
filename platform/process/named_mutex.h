#pragma once
// Named mutex with the create-or-open semantics of the Windows kernel object:
// the object exists while any handle to it is open, in any process.
// Handles are flock locks on a file below SystemRoot()/named/, so a process
// that dies (even killed) drops its handle; stale lock files do not matter.
#include <memory>
#include <string>

namespace platform {

class NamedMutex {
 public:
  // Opens a handle to the mutex called name, creating it when no handle is
  // open anywhere. *alreadyExisted is true when another handle was open
  // before this call. Returns nullptr only when no handle can be made; then
  // *error holds a Win32 error number (otherwise 0). The mutex is not owned
  // by the caller; the handle is not inherited by started processes.
  static std::unique_ptr<NamedMutex> Create(const std::string& name, bool* alreadyExisted,
                                            int* error);

  ~NamedMutex();  // closes the handle
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  const std::string& name() const { return name_; }

  // The lock file's name for a mutex name: characters other than letters,
  // digits, '.', '-' and '_' become '_', then ".lock" ("Local\A" -> "Local_A.lock").
  static std::string LockFileName(const std::string& name);

 private:
  NamedMutex(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  std::string name_;
  int fd_;
};

}  // namespace platform
