#include "tests/support/x_display_claim.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace testing_support {
namespace {

std::string LockOf(int n) { return "/tmp/.X" + std::to_string(n) + "-lock"; }

}  // namespace

bool XDisplayClaim::Claim(std::string* why) {
  Release();
  // Programs of one run start from numbers apart, so that they rarely try the same ones.
  const int first = 100 + int(::getpid() % 800);
  for (int i = 0; i < 900; ++i) {
    const int n = 100 + (first - 100 + i) % 900;
    const int fd = ::open(LockOf(n).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
    if (fd < 0) continue;
    std::error_code ec;
    if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n), ec)) {
      // A server that took no lock runs there.
      ::close(fd);
      ::unlink(LockOf(n).c_str());
      continue;
    }
    // The X servers' own format: the holder's pid, ten characters and a line feed.
    char text[16];
    const int len = std::snprintf(text, sizeof text, "%10d\n", int(::getpid()));
    const bool written = ::write(fd, text, size_t(len)) == len;
    ::close(fd);
    if (!written) {
      ::unlink(LockOf(n).c_str());
      continue;
    }
    number_ = n;
    return true;
  }
  *why = "no free X display number";
  return false;
}

void XDisplayClaim::Release() {
  if (number_ < 0) return;
  ::unlink(LockOf(number_).c_str());
  number_ = -1;
}

}  // namespace testing_support
