#pragma once
// A display number held for a private X server: its lock file (/tmp/.X<n>-lock, the X servers'
// own sign that a number is taken) made by this process for a number nothing holds, removed with
// the object. A server started with -displayfd takes no lock and picks the lowest number whose
// sockets it can make; with each test program in a network of its own, that may be the number
// another test's server runs on. Given the claimed number it runs there.
#include <string>

namespace testing_support {

class XDisplayClaim {
 public:
  XDisplayClaim() = default;
  ~XDisplayClaim() { Release(); }
  XDisplayClaim(const XDisplayClaim&) = delete;
  XDisplayClaim& operator=(const XDisplayClaim&) = delete;

  // False with why when no number was free.
  bool Claim(std::string* why);
  void Release();
  // ":N", empty before a claim.
  std::string Display() const { return number_ < 0 ? std::string() : ":" + std::to_string(number_); }

 private:
  int number_ = -1;
};

}  // namespace testing_support
