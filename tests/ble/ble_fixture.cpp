/*
 * Drives the plugin under a clock moved by hand, on a simulated air that is reset for each test.
 * Plugin threads that sleep on the clock enter themselves in a table, and the tests watch that
 * table to learn when a worker has reached its wait before they move time on. The helpers go
 * through the plugin's method channel, so they see what an application would see. Waiting for
 * threads is bounded by real time, while Run moves only the test clock. Teardown follows a fixed
 * order, because workers hold the state and write into the fixture's log.
 */
#include "tests/ble/ble_fixture.h"

#include <algorithm>
#include <cstdlib>

namespace ble_test {

int64_t TestBleClock::NowMs() {
  std::lock_guard lock(mu_);
  return now_;
}

bool TestBleClock::SleepMs(int64_t ms) {
  std::unique_lock lock(mu_);
  if (closed_) return false;
  // The end is fixed on entry: at 5000000 a sleep of 1000 is due at 5001000, so an advance of 999
  // leaves it asleep and 1 more wakes it. A negative length counts as 0.
  const int64_t due = now_ + std::max<int64_t>(ms, 0);
  const uint64_t id = ++next_;
  sleepers_[id] = {due, ms};
  cv_.notify_all();
  cv_.wait(lock, [&] { return closed_ || now_ >= due; });
  sleepers_.erase(id);
  cv_.notify_all();
  return !closed_;
}

void TestBleClock::Advance(int64_t ms) {
  std::lock_guard lock(mu_);
  now_ += ms;
  cv_.notify_all();
}

std::vector<int64_t> TestBleClock::Sleeps() {
  std::lock_guard lock(mu_);
  std::vector<int64_t> out;
  for (const auto& [id, s] : sleepers_)
    if (s.due > now_) out.push_back(s.ms);
  std::sort(out.begin(), out.end());
  return out;
}

bool TestBleClock::WaitSleeps(const std::function<bool(const std::vector<int64_t>&)>& pred, int limitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    // The lock is not held here, because Sleeps takes it itself. A change can slip in before the
    // wait below, so that wait is kept to 5 ms.
    if (pred(Sleeps())) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(5));
  }
}

void TestBleClock::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool WaitFor(const std::function<bool()>& cond, int limitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void BleTest::SetUp() {
  TempRootTest::SetUp();
  // The back-end is chosen once per process: every test here runs on the simulated air.
  ::setenv("QEL_BLE_BACKEND", "sim", 1);
  air::Reset();
  clock_ = std::make_shared<TestBleClock>();
  state_ = std::make_shared<host::BleServiceState>(clock_, [this](std::string_view line) {
    // Log lines come from worker threads too, hence the lock.
    std::lock_guard lock(linesMu_);
    lines_.emplace_back(line);
  });
  plugin_ = std::make_unique<host::BlePlugin>(&messenger_, state_);
}

void BleTest::TearDown() {
  // Nothing of this test may act on the next one's root: stop, let every worker end, drop
  // the provider and let the air's threads run what they hold.
  Call("stop_advertise");
  EXPECT_TRUE(WaitFor([&] { return !state_->JobsPending(); }));
  // The watchdog would otherwise sleep for ever and WaitIdle would run out. Closing comes after
  // the queued jobs, so the stop itself still has a working clock.
  clock_->Close();
  EXPECT_TRUE(state_->WaitIdle(20000));
  plugin_.reset();
  EXPECT_TRUE(air::Settle());
  state_.reset();
  TempRootTest::TearDown();
}

MethodReply BleTest::Call(const std::string& method, EncodableMap args) {
  // The reply is written through a reference to this local, so a method must answer before
  // HandleMethodCall returns.
  MethodReply out;
  plugin_->HandleMethodCall(engine::MethodCall{method, EncodableValue(std::move(args))},
                            std::make_unique<engine::MethodResult>([&](MethodReply r) { out = std::move(r); }));
  return out;
}

EncodableMap BleTest::Status() { return *Call("status").value.get_if<EncodableMap>(); }

std::string BleTest::Phase() { return *engine::GetString(Status(), "phase"); }

bool BleTest::Advertising() { return *engine::GetBool(Status(), "advertising"); }

std::vector<std::string> BleTest::Requests() {
  std::vector<std::string> out;
  const EncodableMap s = Status();
  for (const auto& v : *engine::GetList(s, "clientReqs")) out.push_back(*v.get_if<std::string>());
  return out;
}

std::vector<std::string> BleTest::Lines() {
  std::lock_guard lock(linesMu_);
  return lines_;
}

int BleTest::CountLines(const std::string& prefix) {
  std::lock_guard lock(linesMu_);
  return static_cast<int>(
      std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

void BleTest::ClearLines() {
  std::lock_guard lock(linesMu_);
  lines_.clear();
}

void BleTest::StartAndWait(const std::string& hostInfo) {
  auto started = [&] {
    const auto lines = Lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("] advertise status=2 (dang phat)") != std::string::npos;
    });
  };
  // On a repeated start the old service may still count as advertising, so one more Started line
  // than before is required.
  const auto before = started();
  ASSERT_TRUE(Call("start_advertise", {{"hostInfo", hostInfo}}).ok());
  ASSERT_TRUE(WaitFor([&] { return Advertising() && started() > before; })) << Phase();
  if (dogDue_ == 0) {
    ASSERT_TRUE(clock_->WaitSleeping(host::BlePlugin::kWatchdogPeriodMs));
    dogDue_ = clock_->NowMs() + host::BlePlugin::kWatchdogPeriodMs;
  }
}

// With the clock at 5000000, the watchdog due at 5020000 and a period above 5000, Run(25000)
// advances by 20000, waits until the watchdog sleeps again, then advances by 5000.
void BleTest::Run(int64_t ms) {
  const int64_t target = clock_->NowMs() + ms;
  while (dogDue_ != 0 && dogDue_ <= target) {
    clock_->Advance(dogDue_ - clock_->NowMs());
    dogDue_ += host::BlePlugin::kWatchdogPeriodMs;
    // The watchdog sleeps again once its turn is done.
    ASSERT_TRUE(clock_->WaitSleeping(host::BlePlugin::kWatchdogPeriodMs));
  }
  clock_->Advance(target - clock_->NowMs());
}

std::unique_ptr<air::Central> BleTest::Connect(const std::string& deviceId) {
  // The check in this function is an EXPECT because gtest's ASSERT macros return without a value
  // and fit only void functions.
  auto c = std::make_unique<air::Central>(deviceId);
  EXPECT_TRUE(c->Connect(FindService(), 5000));
  return c;
}

std::string BleTest::ReadText(air::Central& c, const char* uuid) {
  const auto r = c.Read(uuid, 10000);
  EXPECT_TRUE(r.ok) << r.error;
  return r.value;
}

int BleTest::JournalCount(const std::string& prefix) {
  int n = 0;
  for (const auto& l : air::Journal())
    if (l.rfind(prefix, 0) == 0) ++n;
  return n;
}

air::Advertisement BleTest::FindService() {
  std::vector<air::Advertisement> found;
  EXPECT_TRUE(WaitFor([&] {
    found = air::Scan(host::BlePlugin::kServiceUuid);
    return !found.empty();
  }));
  return found.empty() ? air::Advertisement{} : found.front();
}

}  // namespace ble_test
