#pragma once
// A private X server for one test: Xorg with the dummy video driver (tests/x11/dummy.conf:
// DUMMY0 connected, DUMMY1..15 free outputs, a framebuffer of 8192 x 4096), or Xvfb (one
// output, nothing free), on a display number claimed for it (it says when ready, -displayfd), keeps
// its log and configuration folder in a folder of its own, and never listens on TCP.
// Lifetime: the object owns the server process; Stop (or the destructor) ends and reaps it.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/x_display_claim.h"

namespace testing_support {

class PrivateXServer {
 public:
  PrivateXServer() = default;
  ~PrivateXServer() { Stop(); }
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  // False with why when the server is not installed (missing() then) or did not come up.
  bool StartXorgDummy(std::string* why);
  bool StartXvfb(std::string* why);
  void Stop();

  const std::string& display() const { return display_; }  // ":N"
  pid_t pid() const { return pid_; }
  bool missing() const { return missing_; }
  // What the server logged (its log file and standard error).
  std::string Log() const;

 private:
  bool Start(const std::filesystem::path& exe, const std::vector<std::string>& args, std::string* why);

  std::filesystem::path dir_;
  std::string display_;
  pid_t pid_ = -1;
  XDisplayClaim claim_;
  bool missing_ = false;
};

// Runs a tool (xrandr) against the display in DISPLAY; its exit code and output.
struct XToolRun {
  int code = -1;
  std::string out;
  std::string err;
};
XToolRun RunXTool(const std::string& tool, const std::vector<std::string>& args);

// Each test on a private Xorg with the dummy driver and a system root of its own, with the
// desktop calls on that server (DISPLAY, QEL_DESKTOP=x11, the back-end chosen afresh). Skips,
// saying why, where Xorg cannot run.
class XorgDummyTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  PrivateXServer xorg_;
  std::filesystem::path dir_;   // scratch space
  std::filesystem::path root_;  // the system root

 private:
  std::optional<std::string> savedRoot_, savedDisplay_, savedDesktop_;
};

}  // namespace testing_support
