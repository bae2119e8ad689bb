#pragma once
// A private system root with a chosen adapter table, the process log in the
// test's folder, and helpers to read the log and restore environment variables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host/process_log.h"
#include "platform/gpu/adapters.h"
#include "platform/gpu/device.h"
#include "tests/support/temp_root.h"

namespace encode_test {

inline const platform::AdapterDesc kNvidia{0x10000001ull, "GeForce Test", 0x10DE, 0, 0, 0x2204, 8ull << 30, false};
inline const platform::AdapterDesc kAmd{0x20000002ull, "Radeon Test", 0x1002, 0, 0, 0x73BF, 8ull << 30, false};
inline const platform::AdapterDesc kIntel{0x30000003ull, "Iris Test", 0x8086, 0, 0, 0x9A49, 0, false};

// Sets or unsets one environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class EncodeFixture : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    logPath_ = dir_ / "log" / host::kLogFileName;
    std::filesystem::create_directories(logPath_.parent_path());
    host::Log().OpenAt(logPath_, false);
    ASSERT_TRUE(host::Log().IsOpen());
  }
  void TearDown() override {
    host::Log().CloseForTest();
    TempRootTest::TearDown();
  }
  std::vector<std::string> LogLines() const {
    std::ifstream in(logPath_);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      lines.push_back(l);
    }
    return lines;
  }
  // Log lines containing text.
  std::vector<std::string> LinesWith(const std::string& text) const {
    std::vector<std::string> out;
    for (const auto& l : LogLines())
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
  std::shared_ptr<platform::gpu::Device> DeviceOn(uint64_t luid) {
    std::shared_ptr<platform::gpu::Device> d;
    EXPECT_EQ(platform::gpu::CreateDevice(luid, 0, &d), platform::S_OK);
    return d;
  }

  std::filesystem::path logPath_;
};

}  // namespace encode_test
