// The microphone end to end on the stand-in system: the device emulator's microphone sends its
// sealed tone to the receiver's port, the receiver injects it through the virtual audio driver
// (run by the driver host), and a program recording "QEL Mic" finds it at the sent level, 6 dB
// louder with the gain, silent when muted; the emulator's faults get the receiver's answers; a
// stop while the emulator has stopped sending returns; a refusing driver falls back to the
// monitor.
#include <gtest/gtest.h>

#include <thread>

#include "platform/audio/standin_controls.h"
#include "platform/devices/qel_devices.h"
#include "platform/setup/device_nodes.h"
#include "platform/stores/registry.h"
#include "platform/wdf/driver_host.h"
#include "tests/emulator/media/audio/mic_sender.h"
#include "tests/mic_receiver/mic_plugin_fixture.h"
#include "tests/support/driver_host_fixture.h"

namespace {

using namespace mic_test;
using emu::media::MicFault;
using emu::media::MicSender;
using emu::media::TestSignal;
using platform::audio::StreamKind;

class MicDriverTest : public MicChannel<DriverHostTest> {
 protected:
  void SetUp() override {
    DriverHostTest::SetUp();
    if (HasFatalFailure()) return;
    driver_.reset();  // the scripted one of the fixture's own root
    platform::audio::SetStandInArrivalDelayMs(20);
    ASSERT_EQ(InstallDriver("QelAudio.inf", "Root\\QelAudio"), 0);
    ASSERT_TRUE(testing_support::runUntil([] {
      int e = 0;
      return platform::OpenDevice(platform::kAudioControlDevicePath, &e) != nullptr;
    }, 10000));
  }
  void TearDown() override {
    sender_.reset();
    plugin_.reset();
    DriverHostTest::TearDown();
  }
  void StartSender(TestSignal signal = TestSignal(TestSignal::Kind::tone, 440, -12)) {
    emu::media::MicRoute route;
    route.tcpPort = uint16_t(port_);
    sender_ = std::make_unique<MicSender>(key_, route, std::move(signal));
    sender_->Start();
  }
  std::string WaitMic() {
    std::string id;
    testing_support::runUntil([&] { return !(id = host::FindMicEndpointId()).empty(); }, 10000);
    return id;
  }
  // `seconds` of "QEL Mic" recorded from now, as a program would.
  audio_apps::Recording RecordMic(double seconds) {
    audio_apps::Recorder rec;
    EXPECT_TRUE(rec.Start(WaitMic(), StreamKind::Capture)) << rec.error();
    EXPECT_TRUE(rec.WaitFor(seconds));
    return rec.Stop();
  }
  // The recording's second half: what was sent after a setting changed.
  static audio_apps::Recording LaterHalf(audio_apps::Recording r) {
    const size_t half = r.samples.size() / 2 / size_t(r.format.channels) * size_t(r.format.channels);
    r.samples.erase(r.samples.begin(), r.samples.begin() + std::ptrdiff_t(half));
    return r;
  }

  std::unique_ptr<MicSender> sender_;
};

TEST_F(MicDriverTest, EmulatorToneOnQelMic) {
  const Started s = StartTcp();
  ASSERT_TRUE(s.ok) << s.status;
  EXPECT_EQ(s.status, std::string(kInjectOk) + "  [QEL Mic: endpoint hien]");
  StartSender();
  const Played plain = PlayedTone(RecordMic(0.8), 0, 440);
  EXPECT_NEAR(plain.peak, -12.0, 0.5);
  EXPECT_GE(plain.above, 20.0);

  EXPECT_TRUE(Call("setGain", Args({{"db", EncodableValue(6.0)}})).ok());
  const Played louder = PlayedTone(LaterHalf(RecordMic(1.0)), 0, 440);
  EXPECT_NEAR(louder.peak - plain.peak, 6.0, 0.3);
  EXPECT_GE(louder.above, 20.0);

  EXPECT_TRUE(Call("setGain", Args({{"db", EncodableValue(-100.0)}})).ok());
  const uint64_t sent = sender_->stats().blocks;
  const audio_apps::Recording muted = LaterHalf(RecordMic(1.0));
  EXPECT_GT(sender_->stats().blocks, sent) << "the emulator kept sending";
  const std::vector<float> m = muted.Channel(0);
  EXPECT_LE(audio_apps::PeakDbfs(m.data(), m.size()), -90.0);

  EXPECT_TRUE(Call("stopReceiver").ok());
  EXPECT_TRUE(testing_support::runUntil([] { return host::FindMicEndpointId().empty(); }, 10000));
}

TEST_F(MicDriverTest, EmulatorFaults) {
  ASSERT_TRUE(StartTcp().ok);
  StartSender();
  ASSERT_TRUE(testing_support::runUntil([&] { return sender_->stats().blocks > 5; }, 10000));
  const std::string invalid = "[mic] goi ma hoa khong hop le -> dong ket noi";
  struct Case {
    MicFault fault;
    bool hostCloses;
    bool invalidLogged;
  };
  const std::vector<Case> cases = {
      {MicFault::zeroLength, false, false}, {MicFault::maxLength, false, false},
      {MicFault::oddLength, false, false},  {MicFault::wrongKey, true, true},
      {MicFault::replay, true, true},       {MicFault::oversize, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(emu::media::MicFaultName(c.fault));
    const int closes = sender_->stats().hostCloses;
    const size_t lines = Count(invalid);
    const uint64_t faults = sender_->stats().faults;
    sender_->Inject(c.fault);
    ASSERT_TRUE(testing_support::runUntil([&] { return sender_->stats().faults > faults; }, 10000));
    // Blocks after the fault: on the same connection or, where the host closed it, a new one.
    const uint64_t after = sender_->stats().blocks;
    if (c.hostCloses) {
      ASSERT_TRUE(testing_support::runUntil([&] { return sender_->stats().hostCloses > closes; }, 10000));
    }
    ASSERT_TRUE(testing_support::runUntil([&] { return sender_->stats().blocks > after + 20; }, 10000));
    if (!c.hostCloses) {
      EXPECT_EQ(sender_->stats().hostCloses, closes);
    }
    EXPECT_EQ(Count(invalid) - lines, c.invalidLogged ? 1u : 0u);
  }
  // The stream goes on into QEL Mic.
  const Played p = PlayedTone(RecordMic(0.6), 0, 440);
  EXPECT_NEAR(p.peak, -12.0, 0.5);
}

TEST_F(MicDriverTest, StopWhileTheEmulatorIsSilent) {
  ASSERT_TRUE(StartTcp().ok);
  StartSender();
  ASSERT_TRUE(testing_support::runUntil([&] { return sender_->stats().blocks > 5; }, 10000));
  sender_->SetSending(false);
  EXPECT_TRUE(Call("stopReceiver").ok());
  EXPECT_FALSE(Connection(port_).ok()) << "the port is closed";
  EXPECT_TRUE(testing_support::runUntil([&] { return sender_->stats().hostCloses >= 1; }, 10000));
}

TEST_F(MicDriverTest, ARefusingDriverFallsBackToTheMonitor) {
  // The driver refuses every open from now on.
  std::string node;
  for (const auto& n : platform::setup::ListNodes("ROOT"))
    for (const auto& id : n.hardwareIds)
      if (n.registered && id == "Root\\QelAudio") node = n.instanceId;
  ASSERT_FALSE(node.empty());
  ASSERT_TRUE(platform::WriteDword(platform::Hive::LocalMachine, platform::wdf::DeviceHardwareKeyPath(node), "TestMode", 2));
  const Started s = StartTcp();
  ASSERT_TRUE(s.ok) << s.status;
  EXPECT_EQ(s.status, "render OK (48000Hz 2ch)  [QEL Mic: driver tu choi truy cap]");
  EXPECT_NE(LogText().find("[mic] VadMicSink loi (loi: mo control device (5)) -> fallback monitor ra loa"),
            std::string::npos);
  StartSender();
  audio_apps::Recorder rec;
  ASSERT_TRUE(rec.Start("{0.0.0.00000000}.{6F1B2C3D-0001-4A5B-9C8D-000000000001}", StreamKind::Loopback));
  ASSERT_TRUE(rec.WaitFor(0.6));
  const Played p = PlayedTone(rec.Stop(), 0, 440);
  EXPECT_NEAR(p.peak, -15.0, 0.5) << "mono at the centre's mix level on the default output";
}

}  // namespace
