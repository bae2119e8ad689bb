#pragma once
// The input injector on a manual clock and tick, against a scripted virtual HID device: an
// endpoint on the HID control interface that records GET_INFO, SET_LEASE and SUBMIT and can
// refuse them.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/cast/cast_settings.h"
#include "host/input/input_injector_plugin.h"
#include "platform/desktop/pointer/input_injection.h"
#include "platform/devices/device_io.h"
#include "platform/devices/qel_devices.h"
#include "platform/display/topology.h"
#include "tests/support/temp_env.h"
#include "tests/support/temp_root.h"

namespace input_test {

struct HidRequest {
  uint32_t code = 0;
  std::vector<uint8_t> input;
};

// One decoded SUBMIT record.
struct Contact {
  int id = 0;
  bool touching = false, cancelled = false;
  int x = 0, y = 0;
  bool operator==(const Contact&) const = default;
};
struct Report {
  uint32_t kind = 0;  // 1 touch, 2 pen
  std::vector<Contact> contacts;
  uint32_t penFlags = 0;
  int penX = 0, penY = 0, pressure = 0, tiltX = 0, tiltY = 0;
};

inline uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
inline uint16_t Le16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

inline Report Decode(const std::vector<uint8_t>& b) {
  Report r;
  EXPECT_EQ(b.size(), 98u);
  EXPECT_EQ(Le32(b, 0), 1u);
  EXPECT_EQ(Le32(b, 4), 1u);
  r.kind = Le32(b, 8);
  const uint32_t n = Le32(b, 12);
  for (uint32_t k = 0; k < n && k < 10; ++k) {
    const size_t at = 16 + 6 * k;
    r.contacts.push_back({b[at], (b[at + 1] & 1) != 0, (b[at + 1] & 2) != 0, Le16(b, at + 2), Le16(b, at + 4)});
  }
  r.penFlags = Le32(b, 76);
  r.penX = Le16(b, 80);
  r.penY = Le16(b, 82);
  r.pressure = Le16(b, 84);
  r.tiltX = static_cast<int16_t>(Le16(b, 86));
  r.tiltY = static_cast<int16_t>(Le16(b, 88));
  return r;
}

class HidPeer {
 public:
  HidPeer()
      : endpoint_([this](const platform::IoRequest& r) { return Handle(r); }) {
    std::string error;
    EXPECT_TRUE(endpoint_.PublishInterface(platform::kHidInterfaceGuid, &error)) << error;
  }

  std::vector<HidRequest> Take() {
    std::lock_guard lock(mu_);
    std::vector<HidRequest> out;
    out.swap(requests_);
    return out;
  }
  // The SUBMIT records since the last call, decoded (other requests are dropped).
  std::vector<Report> TakeReports() {
    std::vector<Report> out;
    for (const auto& r : Take())
      if (r.code == platform::kIoctlHidSubmit) out.push_back(Decode(r.input));
    return out;
  }
  void Remove() { endpoint_.Remove(); }
  // A hung host: the device takes the next request and answers nothing until released.
  void Hang(bool on) {
    {
      std::lock_guard lock(mu_);
      hung_ = on;
    }
    released_.notify_all();
  }
  ~HidPeer() {
    Hang(false);
    endpoint_.Remove();
  }

  std::atomic<bool> failSubmit{false};
  std::atomic<bool> notReady{false};

 private:
  platform::IoReply Handle(const platform::IoRequest& r) {
    {
      std::unique_lock lock(mu_);
      requests_.push_back({r.code, r.input});
      released_.wait(lock, [this] { return !hung_; });
    }
    platform::IoReply reply;
    if (r.code == platform::kIoctlHidGetInfo) {
      reply.output.assign(40, 0);
      reply.output[0] = 7;                        // caps
      reply.output[4] = notReady.load() ? 0 : 1;  // ready
      reply.output[8] = 10;                       // contacts
    } else if (r.code == platform::kIoctlHidSubmit && failSubmit.load()) {
      reply.status = platform::STATUS_INVALID_PARAMETER;
    }
    return reply;
  }

  std::mutex mu_;
  std::condition_variable released_;
  bool hung_ = false;
  std::vector<HidRequest> requests_;
  platform::DeviceEndpoint endpoint_;
};

class ManualTimer : public host::InjectorTimer {
 public:
  explicit ManualTimer(bool* running) : running_(running) {}
  void Start(uint32_t periodMs, std::function<void()>) override {
    EXPECT_EQ(periodMs, 16u);
    *running_ = true;
  }
  void Stop() override { *running_ = false; }
  bool Running() const override { return *running_; }

 private:
  bool* running_;
};

class InjectorTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    host::InputResetRequest.store(false);
    platform::desktop::ResetInjection();
    platform::desktop::RecordInjectedInput(true);
  }
  void TearDown() override {
    injector_.reset();
    peer_.reset();
    host::InputResetRequest.store(false);
    platform::desktop::ResetInjection();
    TempRootTest::TearDown();
  }

  // Settings are read when the injector is made: set env_ first.
  host::InputInjectorPlugin& Make() {
    host::InjectorOptions o;
    o.nowMs = [this] { return now_; };
    o.timer = std::make_unique<ManualTimer>(&timerRunning_);
    o.log = [this](const std::string& l) { log_.push_back(l); };
    injector_ = std::make_unique<host::InputInjectorPlugin>(nullptr, std::move(o));
    return *injector_;
  }
  HidPeer& Peer() {
    if (!peer_) peer_ = std::make_unique<HidPeer>();
    return *peer_;
  }
  void Inject(const std::string& text) { injector_->Inject(text); }
  // Advances the clock by one tick and runs it when the timer runs.
  void Tick(int64_t ms = 16) {
    now_ += ms;
    if (timerRunning_) injector_->Tick();
  }
  bool Logged(const std::string& part) const {
    for (const auto& l : log_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  // A desktop of displays placed where they are given.
  void Displays(std::vector<platform::display::Display> displays) {
    platform::display::ChangeTopology([&](platform::display::Topology& t) {
      t.displays.clear();
      return true;
    });
    for (auto& d : displays) platform::display::AddDisplay(d, true);
  }

  testing_support::EnvGuard env_;
  int64_t now_ = 100000;
  bool timerRunning_ = false;
  std::vector<std::string> log_;
  std::unique_ptr<HidPeer> peer_;
  std::unique_ptr<host::InputInjectorPlugin> injector_;
};

// A display at (x, y) of w x h pixels whose EDID gives its width in millimetres.
inline platform::display::Display MonitorAt(int32_t x, int32_t y, uint32_t w, uint32_t h, int widthMm,
                                            bool primary = false) {
  platform::display::Display d;
  d.adapterId = "PCI\\VEN_1234&DEV_0001";
  d.monitorId = "MONITOR\\SIM0001\\{d00d}";
  d.x = x;
  d.y = y;
  d.mode = {w, h, 60};
  d.modes = {d.mode};
  d.primary = primary;
  d.edid.assign(128, 0);
  const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::copy(header, header + 8, d.edid.begin());
  d.edid[21] = static_cast<uint8_t>(widthMm / 10);
  d.edid[54] = 0x01;  // a detailed timing with the image size in mm
  d.edid[66] = static_cast<uint8_t>(widthMm & 0xFF);
  d.edid[68] = static_cast<uint8_t>((widthMm >> 8) << 4);
  return d;
}

}  // namespace input_test
