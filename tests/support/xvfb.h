#pragma once
// A private X server (Xvfb) for one test or benchmark, on a display number claimed for it; it is
// ready for connections once it has written that number (-displayfd). Ended with the object
// (SIGTERM, then SIGKILL after a few seconds).
#include <sys/types.h>

#include <string>

#include "tests/support/x_display_claim.h"

namespace testing_support {

class PrivateXvfb {
 public:
  PrivateXvfb() = default;
  ~PrivateXvfb();
  PrivateXvfb(const PrivateXvfb&) = delete;
  PrivateXvfb& operator=(const PrivateXvfb&) = delete;

  // screen: "WIDTHxHEIGHTxDEPTH". False, with the reason in Error(), when Xvfb is not installed
  // or does not come up within 30 s.
  bool Start(const std::string& screen = "1920x1080x24");
  void Stop();

  const std::string& Display() const { return display_; }  // ":N"
  pid_t Pid() const { return pid_; }
  const std::string& Error() const { return error_; }

  // Whether an Xvfb program is on the PATH.
  static bool Installed();

 private:
  pid_t pid_ = -1;
  XDisplayClaim claim_;
  std::string display_;
  std::string error_;
};

}  // namespace testing_support
