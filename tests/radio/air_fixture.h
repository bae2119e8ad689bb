#pragma once
// A fresh simulated air for each test, and small helpers to wait for what the air's threads do.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/radio/wifi_direct.h"
#include "platform/radio/wifi_direct_air.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_root.h"

namespace radio_test {

namespace wfd = platform::wfd;
namespace air = platform::wfd::air;

inline constexpr int kLimitMs = 20000;  // an event that never comes fails the test after this

class WifiDirectAirTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    air::Reset();
  }
  void TearDown() override {
    air::SetSynchronousDelivery(false);
    TempRootTest::TearDown();
  }
};

// Texts the air's threads hand over, in order.
class Inbox {
 public:
  void Put(std::string s) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(s));
    cv_.notify_all();
  }
  // The next item; empty when none came within the limit.
  std::string Next(int limitMs = kLimitMs) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::milliseconds(limitMs), [&] { return !items_.empty(); })) return {};
    std::string s = std::move(items_.front());
    items_.pop_front();
    return s;
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return {items_.begin(), items_.end()};
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> items_;
};

template <class T>
bool Ended(const wfd::AsyncOp<T>& op) {
  return testing_support::WaitFor([&] { return op.Status() != wfd::AsyncStatus::Started; }, kLimitMs);
}

template <class T>
T Result(const wfd::AsyncOp<T>& op) {
  EXPECT_TRUE(Ended(op));
  return op.GetResults();
}

inline bool Contains(const std::vector<std::string>& list, const std::string& item) {
  for (const auto& s : list)
    if (s == item) return true;
  return false;
}

}  // namespace radio_test
