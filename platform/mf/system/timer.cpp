/*
 * Wraps a non-blocking timerfd on the monotonic clock: Arm sets one expiry, and Wait polls the
 * descriptor, then reads it, which clears the expiry.
 */
#include "platform/mf/system/timer.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/atomic_file.h"

namespace platform::mf {

std::unique_ptr<WaitableTimer> WaitableTimer::Create(int* error) {
  const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd < 0) {
    if (error) *error = Win32ErrorFromErrno(errno);
    return nullptr;
  }
  return std::unique_ptr<WaitableTimer>(new (std::nothrow) WaitableTimer(fd));
}

WaitableTimer::~WaitableTimer() { ::close(fd_); }

bool WaitableTimer::Arm(int64_t dueIn) {
  // A zero it_value would disarm a timerfd, so a due time of zero or less becomes one unit, 100
  // ns.
  if (dueIn < 1) dueIn = 1;
  itimerspec spec{};
  spec.it_value.tv_sec = dueIn / 10'000'000;
  spec.it_value.tv_nsec = (dueIn % 10'000'000) * 100;
  uint64_t expirations = 0;
  // Discards an expiry left from an earlier arming; being non-blocking, the read fails and ends
  // the loop once none is left.
  while (::read(fd_, &expirations, sizeof expirations) > 0) {
  }
  return ::timerfd_settime(fd_, 0, &spec, nullptr) == 0;
}

bool WaitableTimer::Wait(uint32_t timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, static_cast<int>(timeoutMs));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    uint64_t expirations = 0;
    return ::read(fd_, &expirations, sizeof expirations) == sizeof expirations;
  }
}

}  // namespace platform::mf
