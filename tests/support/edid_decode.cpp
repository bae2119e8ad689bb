#include "tests/support/edid_decode.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace testing_support {

std::string DecodeWithEdidDecode(const std::vector<uint8_t>& edid) {
  char path[] = "/tmp/qel-edid-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return {};
  const bool written = ::write(fd, edid.data(), edid.size()) == static_cast<ssize_t>(edid.size());
  ::close(fd);
  std::string out;
  if (written) {
    FILE* f = ::popen(("edid-decode " + std::string(path) + " 2>&1").c_str(), "r");
    if (f) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      ::pclose(f);
    }
  }
  ::unlink(path);
  return out;
}

}  // namespace testing_support
