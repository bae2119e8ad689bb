/*
 * Runs the GPU watchdog on simulated adapters and the power lock on a simulated wireless
 * interface, reading the outcome back from the process log. FakeTime supplies the watchdog's clock
 * and sleep, so its loops finish at once and their timing can be checked exactly. Adapter changes
 * are made from the sleep hook, which places them between two passes. The log must be open before
 * the code under test runs, since LogToTemp points the process-wide log at the test's folder.
 */
#include <gtest/gtest.h>

#include "host/gpu_watchdog.h"
#include "host/process_log.h"
#include "platform/gpu/adapters.h"
#include "platform/net/wlan.h"
#include "tests/support/temp_env.h"

using testing_support::ReadAll;
using testing_support::TempEnv;

namespace {

// The process log of these tests goes to the test's folder.
struct LogToTemp {
  explicit LogToTemp(const TempEnv& env) : path(env.dir() / "qel_screencast.log") { host::Log().OpenAt(path); }
  ~LogToTemp() { host::Log().CloseForTest(); }
  std::string text() const { return ReadAll(path); }
  std::filesystem::path path;
};

// Time moves only when the watchdog sleeps.
struct FakeTime {
  int64_t now = 0;
  std::vector<int> sleeps;
  // The returned functions keep a pointer to this object, so it must outlive every use of them.
  // The hook runs after the sleep has been recorded, so a size of 3 seen there means that the
  // third sleep has just ended.
  host::WatchdogEnv env(std::function<std::shared_ptr<platform::GpuDevice>()> create,
                        std::function<void()> onSleep = {}) {
    host::WatchdogEnv e;
    e.createDevice = std::move(create);
    e.sleepMs = [this, onSleep](int ms) {
      sleeps.push_back(ms);
      now += ms;
      if (onSleep) onSleep();
    };
    e.nowMs = [this] { return now; };
    return e;
  }
};

// An id of 0 stands for a failed device creation.
std::shared_ptr<platform::GpuDevice> Device(uint64_t luid) {
  if (luid == 0) return nullptr;
  return std::make_shared<platform::GpuDevice>(platform::AdapterInfo{luid, "GPU " + std::to_string(luid), 0x10DE, 0}, 0);
}

}  // namespace

TEST(GpuWatchdog, HardwareAdapterIsStableAfterFiveEqualProbes) {
  TempEnv env;
  LogToTemp log(env);
  std::vector<uint64_t> ids = {0, 7, 7, 7, 7, 7};
  size_t next = 0;
  FakeTime t;
  // The index stops at the last entry, so extra probes would see adapter 7 again instead of
  // reading past the end. The count of six below shows that there were none.
  auto e = t.env([&] { return Device(ids[std::min(next++, ids.size() - 1)]); });
  EXPECT_TRUE(host::GpuWatchdog::WaitForHardwareAdapter(30000, e));
  EXPECT_EQ(next, 6u);
  // Six probes have five waits between them, and 2500 ms over five waits is 500 ms each. The first
  // probe finds no device and does not count towards the five equal ones.
  EXPECT_EQ(t.now, 2500);
  EXPECT_NE(log.text().find("[gpu] adapter mac dinh phan cung on dinh: GPU 7 (sau 2500 ms)"), std::string::npos);
}

// Each probe differs from the one before, so the run of equal results starts over every time and
// the wait ends only at the time limit.
TEST(GpuWatchdog, AlternatingAdaptersNeverSettle) {
  TempEnv env;
  LogToTemp log(env);
  size_t n = 0;
  FakeTime t;
  auto e = t.env([&] { return Device(++n % 2 ? 1 : 2); });
  EXPECT_FALSE(host::GpuWatchdog::WaitForHardwareAdapter(30000, e));
  EXPECT_EQ(t.now, 30000);
  EXPECT_NE(log.text().find("[gpu] het 30000 ms van chua co adapter phan cung on dinh (GPU "), std::string::npos);
}

TEST(GpuWatchdog, RestartsWhenHardwareComesBackAfterStartingOnSoftware) {
  TempEnv env;
  LogToTemp log(env);
  platform::gpu::SetOnlySoftwareAdapter();
  FakeTime t;
  int passes = 0;
  auto e = t.env(
      [] {
        int hr = 0;
        return platform::CreateDevice(&hr);
      },
      [&] {
        // The real adapter appears during the third sleep, so the fourth pass is the first to see
        // it. That accounts for three sleeps and four passes.
        if (t.sleeps.size() == 3) {
          platform::gpu::SetAdapters({{0x42, "Real GPU", 0x10DE, 0, 0}}, 0);
        }
      });
  std::optional<uint32_t> reason;
  host::GpuWatchdog::Run([&](uint32_t r) { reason = r; }, [&] { ++passes; }, e);
  // Reason 0 marks a restart because hardware came back. A lost device passes its own removal code
  // instead.
  ASSERT_EQ(reason, 0u);
  EXPECT_EQ(t.sleeps, (std::vector<int>{2000, 2000, 2000}));
  EXPECT_EQ(passes, 4);
  const std::string text = log.text();
  EXPECT_EQ(text.find("phan mem"), text.rfind("phan mem")) << "the software line is written once";
  EXPECT_NE(text.find("[gpu-watchdog] GPU phan cung da ve (Real GPU) ma app dang ve bang WARP -> khoi dong lai de dung GPU"),
            std::string::npos);
}

TEST(GpuWatchdog, RestartsWithTheRemovalReasonWhenTheDeviceIsLost) {
  TempEnv env;
  LogToTemp log(env);
  FakeTime t;
  auto e = t.env(
      [] {
        int hr = 0;
        return platform::CreateDevice(&hr);
      },
      [&] {
        // The device is lost during the second sleep and the next check finds it. On hardware the
        // interval is 1000 ms, against 2000 ms on the software adapter.
        if (t.sleeps.size() == 2) platform::gpu::LoseDevice(0x887A0006);
      });
  std::optional<uint32_t> reason;
  host::GpuWatchdog::Run([&](uint32_t r) { reason = r; }, {}, e);
  EXPECT_EQ(reason, 0x887A0006u);
  EXPECT_EQ(t.sleeps, (std::vector<int>{1000, 1000}));
  const std::string text = log.text();
  EXPECT_NE(text.find("[gpu-watchdog] theo doi device tren adapter mac dinh: "), std::string::npos);
  EXPECT_NE(text.find("[gpu-watchdog] device adapter mac dinh MAT (reason 0x887a0006)"), std::string::npos);
}

// The program path is quoted, and --minimized is added when the last argument is false.
TEST(GpuWatchdog, RestartCommandLine) {
  EXPECT_EQ(host::RestartCommandLine("/opt/q/QEL", false, true), "\"/opt/q/QEL\" --gpu-restart");
  EXPECT_EQ(host::RestartCommandLine("/opt/q/QEL", false, false), "\"/opt/q/QEL\" --gpu-restart --minimized");
  EXPECT_EQ(host::RestartCommandLine("/opt/q/QEL", true, false), "\"/opt/q/QEL\" --gpu-restart --side --minimized");
}

TEST(PowerLock, WirelessSettingsLastFromAcquireToRelease) {
  TempEnv env;
  LogToTemp log(env);
  const std::string guid = "{11111111-2222-3333-4444-555555555555}";
  platform::WlanAddInterface({guid, "wlan0", 1});
  host::PowerLock::Acquire();
  // A second acquire does not nest: one release is enough to restore the wireless settings, and
  // another one after it does nothing.
  host::PowerLock::Acquire();
  ASSERT_TRUE(host::PowerLock::Held());
  auto s = platform::WlanSettings(guid);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->mediaStreaming);
  EXPECT_FALSE(s->backgroundScan);
  host::PowerLock::Release();
  s = platform::WlanSettings(guid);
  EXPECT_FALSE(s->mediaStreaming);
  EXPECT_TRUE(s->backgroundScan);
  host::PowerLock::Release();  // nothing more
  const std::string text = log.text();
  EXPECT_NE(text.find("[powerlock] intf 0 state=1 media-streaming ON err=0 | tat quet nen OK err=0"), std::string::npos);
  EXPECT_EQ(text.find("[powerlock] intf 0"), text.rfind("[powerlock] intf 0")) << "settings are made once";
  EXPECT_EQ(text.find("[powerlock] released"), text.rfind("[powerlock] released"));
}

TEST(PowerLock, NoWirelessServiceIsSaidOnceForTheRunAndAtEveryCastOnTheTraceLevel) {
  const std::string line = "[powerlock] WlanOpenHandle fail (may khong co Wi-Fi?)";
  for (const bool trace : {false, true}) {
    TempEnv env;
    // Must come before LogToTemp, because the trace setting is read when the log opens.
    testing_support::EnvGuard setting("QEL_TRACE_LOG", trace ? "1" : nullptr);
    LogToTemp log(env);
    // At start, then at every cast.
    host::PowerLock::CheckWlan();
    for (int cast = 0; cast < 3; ++cast) {
      host::PowerLock::Acquire();
      EXPECT_FALSE(host::PowerLock::Held());
      host::PowerLock::Release();
    }
    const std::string text = log.text();
    size_t said = 0;
    // Counts the occurrences by searching on from one character after each hit.
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++said;
    if (trace) {
      EXPECT_GE(said, 3u) << text;  // every cast; the start's too unless an earlier test said it
    } else {
      EXPECT_LE(said, 1u) << text;  // an earlier test of this program may have said it already
    }
    EXPECT_EQ(text.find("may nay khong co Wi-Fi"), std::string::npos);
  }
}
