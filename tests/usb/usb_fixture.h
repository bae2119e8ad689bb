#pragma once
// A simulated bus installed for the process, a private system root (where the
// switch driver publishes itself) and the process log in a temporary folder.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "host/process_log.h"
#include "platform/usb/sim_bus.h"
#include "tests/support/temp_env.h"

class UsbFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<testing_support::TempEnv>();
    bus_ = std::make_shared<platform::usb::SimBus>();
    platform::usb::SetActiveBus(bus_);
    log_ = env_->dir() / "qel_screencast.log";
    host::Log().OpenAt(log_);
  }
  void TearDown() override {
    host::Log().CloseForTest();
    driver_.reset();
    platform::usb::SetActiveBus(nullptr);
    bus_.reset();
    env_.reset();
  }
  // The switch driver, present on the bus.
  platform::usb::SimSwitchDriver& Driver() {
    if (!driver_) {
      driver_ = std::make_unique<platform::usb::SimSwitchDriver>(bus_);
      std::string err;
      EXPECT_TRUE(driver_->Publish(&err)) << err;
    }
    return *driver_;
  }
  std::string LogText() const {
    std::ifstream f(log_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Control requests the phone saw, as "51", "52:3:1.0\0"... in order.
  static int Count(const std::vector<platform::usb::SimControlRecord>& log, uint8_t request) {
    int n = 0;
    for (const auto& r : log) n += r.setup.request == request;
    return n;
  }

  std::unique_ptr<testing_support::TempEnv> env_;
  std::shared_ptr<platform::usb::SimBus> bus_;
  std::unique_ptr<platform::usb::SimSwitchDriver> driver_;
  std::filesystem::path log_;
};
