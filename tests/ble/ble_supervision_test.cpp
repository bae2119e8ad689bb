// Keeping the service advertising, on scripted statuses and the test's clock: the restart
// ladder, the watchdog, the abort window with its radio bounce, and the gated recreation.
#include "tests/ble/ble_fixture.h"

namespace ble_test {
namespace {

using host::BlePlugin;
constexpr int64_t kDog = BlePlugin::kWatchdogPeriodMs;

class Supervision : public BleTest {
 protected:
  // The next start of the current provider ends Stopped.
  static void NextStartStops() { air::ScriptAdvertising({{Status::Stopped, BluetoothError::Success, 0, true}}); }
  // A Stopped status of the running advertisement; a restart is then pending.
  void StopNow(int64_t expectDelay) {
    air::AdvertisementEvent(Status::Stopped, BluetoothError::Success);
    ASSERT_TRUE(clock_->WaitSleeping(expectDelay)) << "no restart after " << expectDelay;
  }
  // Runs the pending restart of that delay (its start ending as scripted).
  void RunRestart(int64_t delay) {
    const int before = CountLines("[ble] advertise: bat lai");
    ASSERT_TRUE(clock_->WaitSleeping(delay));
    Run(delay);
    ASSERT_TRUE(WaitFor([&] { return CountLines("[ble] advertise: bat lai") > before; }));
    ASSERT_TRUE(air::Settle());
  }
  // Runs to just past the watchdog's turn, so that its next one is 15 s away (more than a
  // restart and a radio bounce take).
  void RunPastWatchdog() { Run(dogDue_ - clock_->NowMs()); }
  // Waits for the recreation that began to end with a running advertisement.
  void WaitRecreated(int creations) {
    ASSERT_TRUE(WaitFor([&] { return JournalCount("provider.create") == creations; }));
    ASSERT_TRUE(WaitFor([&] { return !state_->JobsPending() && Advertising(); })) << Phase();
    ASSERT_TRUE(air::Settle());
  }
  // Waits for the bounce's sleeps in turn and runs them.
  void RunBounce() {
    ASSERT_TRUE(clock_->WaitSleeping(BlePlugin::kRadioOffMs));
    Run(BlePlugin::kRadioOffMs);
    ASSERT_TRUE(clock_->WaitSleeping(BlePlugin::kRadioSettleMs));
    Run(BlePlugin::kRadioSettleMs);
  }
  // A failed delayed restart: the restart's StartAdvertising throws.
  void FailNextRestart(int64_t delay) {
    air::ScriptThrow(air::Call::StartAdvertising, static_cast<int32_t>(0x8007001Fu), "A device attached to the system is not functioning.");
    RunRestart(delay);
    ASSERT_TRUE(HasLine("[ble] advertise: bat lai loi -> dung lai provider"));
  }
};

TEST_F(Supervision, StoppedAdvertisingClimbsTheLadder) {
  StartAndWait();
  StopNow(1000);
  // Each restart ends Stopped again: 1, 2, 5, 10, then 30 s for every later one.
  const int64_t ladder[] = {1000, 2000, 5000, 10000, 30000, 30000, 30000};
  for (size_t i = 0; i < std::size(ladder); ++i) {
    SCOPED_TRACE(ladder[i]);
    NextStartStops();
    RunRestart(ladder[i]);
    EXPECT_TRUE(HasLine("[ble] advertise: bat lai sau " + std::to_string(ladder[i]) + "ms"));
    const int64_t next = ladder[std::min(i + 1, std::size(ladder) - 1)];
    ASSERT_TRUE(clock_->WaitSleeping(next));
  }
  // A start that works resets the ladder.
  RunRestart(30000);
  ASSERT_TRUE(WaitFor([&] { return Advertising(); }));
  StopNow(1000);
  EXPECT_TRUE(HasLine("[ble "));
  const auto lines = Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("] advertise status=1 (DUNG)") != std::string::npos; }));
}

TEST_F(Supervision, OneDelayedRestartAtATime) {
  // Started, then Stopped twice before the restart ran: one restart is pending.
  air::ScriptAdvertising({{Status::Started, BluetoothError::Success, 0, true},
                          {Status::Stopped, BluetoothError::Success, 0, true},
                          {Status::Stopped, BluetoothError::Success, 0, true}});
  ASSERT_TRUE(Call("start_advertise", {{"hostInfo", "H"}}).ok());
  ASSERT_TRUE(WaitFor([&] { return CountLines("[ble ") == 3; }));
  ASSERT_TRUE(air::Settle());
  ASSERT_TRUE(clock_->WaitSleeping(1000));
  EXPECT_EQ(clock_->Count(1000), 1);
  EXPECT_EQ(state_->restartAttempts.load(), 1);
}

TEST_F(Supervision, StatusesThatCountAsAdvertising) {
  // Created is only shown; StartedWithoutAllAdvertisementData counts as on.
  air::ScriptAdvertising({{Status::Created, BluetoothError::Success, 0, true},
                          {Status::StartedWithoutAllAdvertisementData, BluetoothError::Success, 0, true}});
  ASSERT_TRUE(Call("start_advertise", {{"hostInfo", "H"}}).ok());
  ASSERT_TRUE(WaitFor([&] { return Advertising() && CountLines("[ble ") == 2; }));
  EXPECT_EQ(Phase(), "advertise status=4");
  const auto lines = Lines();
  EXPECT_NE(lines[0].find("] advertise status=0 (DUNG)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("] advertise status=4 (dang phat)"), std::string::npos) << lines[1];
  ASSERT_TRUE(air::Settle());
  EXPECT_EQ(clock_->Count(1000), 0);
  // A Stopped with its error is scheduled like any other.
  air::AdvertisementEvent(Status::Stopped, BluetoothError::RadioNotAvailable);
  EXPECT_TRUE(clock_->WaitSleeping(1000));
}

TEST_F(Supervision, TheWatchdogFindsASilentStop) {
  StartAndWait();
  air::AdvertisementEvent(Status::Stopped, BluetoothError::Success, false);
  ASSERT_TRUE(air::Settle());
  EXPECT_EQ(clock_->Sleeps(), std::vector<int64_t>{kDog});
  EXPECT_TRUE(Advertising());  // nothing told the plugin
  Run(dogDue_ - clock_->NowMs());
  EXPECT_TRUE(HasLine("[ble] watchdog: advertise status=1 -> bat lai"));
  RunRestart(1000);
  EXPECT_TRUE(WaitFor([&] { return Advertising(); }));
  EXPECT_TRUE(HasLine("[ble] advertise: bat lai sau 1000ms"));

  // A status that cannot be read is let be until the next turn.
  air::AdvertisementEvent(Status::Aborted, BluetoothError::OtherError, false);
  air::ScriptThrow(air::Call::AdvertisementStatus, static_cast<int32_t>(0x80004005u), "Unspecified error");
  ClearLines();
  Run(dogDue_ - clock_->NowMs());
  ASSERT_TRUE(air::Settle());
  EXPECT_FALSE(HasLine("[ble] watchdog"));
  EXPECT_EQ(clock_->Count(1000), 0);
  Run(dogDue_ - clock_->NowMs());
  EXPECT_TRUE(HasLine("[ble] watchdog: advertise status=3 -> bat lai"));
  RunRestart(1000);
  EXPECT_TRUE(WaitFor([&] { return Advertising(); }));
}

TEST_F(Supervision, TwoAbortsWithinTwoMinutesBounceTheRadio) {
  StartAndWait();
  // The second abort and the bounce fall between two turns of the watchdog.
  RunPastWatchdog();
  Run(8000);
  air::AdvertisementEvent(Status::Aborted, BluetoothError::OtherError);
  ASSERT_TRUE(clock_->WaitSleeping(1000));
  EXPECT_TRUE(HasLine("[ble "));
  RunRestart(1000);
  ASSERT_TRUE(WaitFor([&] { return Advertising(); }));
  Run(118000);  // 119 s after the first abort
  air::ClearJournal();
  air::AdvertisementEvent(Status::Aborted, BluetoothError::OtherError);
  ASSERT_TRUE(WaitFor([&] { return HasLine("[ble] Aborted 2 lan trong 2 phut -> da radio Bluetooth roi dung lai"); }));
  ASSERT_TRUE(WaitFor([&] { return HasLine("[ble] radio Bluetooth: TAT -> BAT (advertise Aborted lap)"); }));
  RunBounce();
  WaitRecreated(1);
  EXPECT_TRUE(HasLine("[ble] dung lai GattServiceProvider (lan 1 lien tiep)"));
  const auto journal = air::Journal();
  EXPECT_NE(std::find(journal.begin(), journal.end(), "radio.set off"), journal.end());
  EXPECT_NE(std::find(journal.begin(), journal.end(), "radio.set on"), journal.end());
  EXPECT_EQ(air::GetRadio().state, platform::ble::RadioState::On);
  EncodableMap s = Status();
  EXPECT_EQ(engine::GetInt(s, "radioBounces"), 1);
  EXPECT_EQ(engine::GetBool(s, "radioDenied"), false);
  EXPECT_EQ(state_->abortCount.load(), 0);
  EXPECT_FALSE(state_->bouncing.load());
  const auto lines = Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("] Aborted lan 2 trong 2 phut (bouncing=0)") != std::string::npos;
  }));
}

TEST_F(Supervision, AbortsMoreThanTwoMinutesApartOnlyRestart) {
  StartAndWait();
  air::AdvertisementEvent(Status::Aborted, BluetoothError::OtherError);
  RunRestart(1000);
  ASSERT_TRUE(WaitFor([&] { return Advertising(); }));
  Run(120000);  // 121 s after the first abort
  air::AdvertisementEvent(Status::Aborted, BluetoothError::OtherError);
  ASSERT_TRUE(clock_->WaitSleeping(1000));
  RunRestart(1000);
  ASSERT_TRUE(WaitFor([&] { return Advertising(); }));
  EXPECT_FALSE(HasLine("[ble] Aborted "));
  EXPECT_EQ(state_->abortCount.load(), 1);
  EXPECT_EQ(*engine::GetInt(Status(), "radioBounces"), 0);
  const auto lines = Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("] Aborted lan 1 trong 2 phut (bouncing=0)") != std::string::npos; }),
            2);
}

TEST_F(Supervision, RecreationWaitsForThePairingAndForThirtySeconds) {
  StartAndWait("HOST");
  Call("set_state", {{"state", "{\"comparing\":true,\"nonce\":\"0011223344556677\"}"}});
  StopNow(1000);
  FailNextRestart(1000);
  ASSERT_TRUE(air::Settle());
  EXPECT_FALSE(HasLine("[ble] dung lai GattServiceProvider"));
  EXPECT_EQ(JournalCount("provider.create"), 1);

  // The cleared state lets the next failure recreate the provider (the watchdog restarts).
  Call("set_state", {{"state", "{}"}});
  Run(dogDue_ - clock_->NowMs());
  FailNextRestart(2000);
  WaitRecreated(2);
  EXPECT_TRUE(HasLine("[ble] dung lai GattServiceProvider (lan 1 lien tiep)"));
  auto c = Connect("dev-a");
  EXPECT_EQ(ReadText(*c, BlePlugin::kHostInfoUuid), "HOST");

  // Within 30 s of it, another failure does not recreate.
  ClearLines();
  StopNow(1000);
  FailNextRestart(1000);
  ASSERT_TRUE(air::Settle());
  EXPECT_FALSE(HasLine("[ble] dung lai GattServiceProvider"));
  EXPECT_EQ(JournalCount("provider.create"), 2);
}

TEST_F(Supervision, TheThirdRecreationBouncesTheRadioFirst) {
  StartAndWait("HOST");
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    Run(BlePlugin::kRecreationGapMs);
    RunPastWatchdog();
    air::ClearJournal();
    StopNow(1000);
    FailNextRestart(1000);
    ASSERT_TRUE(WaitFor([&] { return HasLine("[ble] dung lai GattServiceProvider (lan " + std::to_string(n) + " lien tiep)"); }));
    if (n == 3) {
      ASSERT_TRUE(WaitFor([&] { return HasLine("[ble] radio Bluetooth: TAT -> BAT (advertise Aborted lap)"); }));
      RunBounce();
    }
    WaitRecreated(1);
  }
  EXPECT_EQ(*engine::GetInt(Status(), "radioBounces"), 1);
  EXPECT_EQ(state_->consecutiveRecreations.load(), 0);

  // A device's request sets the count back.
  for (int round = 0; round < 2; ++round) {
    Run(BlePlugin::kRecreationGapMs);
    ClearLines();
    air::ClearJournal();
    StopNow(1000);
    FailNextRestart(1000);
    ASSERT_TRUE(WaitFor([&] { return HasLine("[ble] dung lai GattServiceProvider (lan 1 lien tiep)"); }));
    WaitRecreated(1);
    EXPECT_EQ(state_->consecutiveRecreations.load(), 1);
    auto c = Connect("dev-a");
    ASSERT_TRUE(c->Write(BlePlugin::kClientRequestUuid, "{}", true, 10000).ok);
    EXPECT_EQ(state_->consecutiveRecreations.load(), 0);
  }
}

TEST_F(Supervision, ADeniedRadioIsReportedAndTheProviderIsRecreatedAnyway) {
  StartAndWait("HOST");
  air::SetRadio({true, platform::ble::RadioState::On, platform::ble::RadioAccessStatus::DeniedBySystem});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    air::AdvertisementEvent(Status::Aborted, BluetoothError::OtherError);
    RunRestart(1000);
    ASSERT_TRUE(WaitFor([&] { return Advertising(); }));
    air::ClearJournal();
    air::AdvertisementEvent(Status::Aborted, BluetoothError::OtherError);
    WaitRecreated(1);
    EXPECT_EQ(CountLines("[ble] radio: khong duoc phep dieu khien (3) - can bat 'Cho phep app dieu khien radio' trong Privacy"),
              round + 1);
    EncodableMap s = Status();
    EXPECT_EQ(engine::GetBool(s, "radioDenied"), true);
    EXPECT_EQ(engine::GetInt(s, "radioBounces"), round + 1);
    EXPECT_EQ(JournalCount("radio.set"), 0);
    Run(BlePlugin::kAbortWindowMs);
  }
}

TEST_F(Supervision, BounceFailures) {
  struct Case {
    std::function<void()> script;
    std::string line;
    bool created;  // the forced recreation finds a radio
  };
  const Case cases[] = {
      {[] { air::ScriptThrow(air::Call::RequestAccess, static_cast<int32_t>(0x80070005u), "Access is denied."); },
       "[ble] radio bounce loi: 0x80070005", true},
      {[] { air::SetRadio({true, platform::ble::RadioState::On, platform::ble::RadioAccessStatus::Allowed, true}); },
       "[ble] radio Bluetooth: TAT -> BAT (advertise Aborted lap)", true},
      {[] { air::ScriptThrow(air::Call::GetRadios, static_cast<int32_t>(0x8007001Fu), "gone"); },
       "[ble] radio bounce loi: 0x8007001f", true},
  };
  StartAndWait("HOST");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    RunPastWatchdog();
    air::AdvertisementEvent(Status::Aborted, BluetoothError::OtherError);
    RunRestart(1000);
    ASSERT_TRUE(WaitFor([&] { return Advertising(); }));
    c.script();
    air::ClearJournal();
    ClearLines();
    air::AdvertisementEvent(Status::Aborted, BluetoothError::OtherError);
    ASSERT_TRUE(WaitFor([&] { return HasLine(c.line); }));
    if (c.line.find("TAT -> BAT") != std::string::npos) RunBounce();
    WaitRecreated(1);
    air::Reset();
    Run(BlePlugin::kAbortWindowMs);
    // A device reaches the service: the next recreation is a first one again.
    auto device = Connect("dev-a");
    ASSERT_TRUE(device->Write(BlePlugin::kClientRequestUuid, "{}", true, 10000).ok);
  }

  // The radio turned off is turned on again when turning it on fails.
  RunPastWatchdog();
  air::AdvertisementEvent(Status::Aborted, BluetoothError::OtherError);
  RunRestart(1000);
  ASSERT_TRUE(WaitFor([&] { return Advertising(); }));
  air::ScriptThrow(air::Call::SetRadioState, static_cast<int32_t>(0x80004005u), "Unspecified error", 1, 1);
  air::ClearJournal();
  ClearLines();
  air::AdvertisementEvent(Status::Aborted, BluetoothError::OtherError);
  ASSERT_TRUE(clock_->WaitSleeping(BlePlugin::kRadioOffMs));
  Run(BlePlugin::kRadioOffMs);
  ASSERT_TRUE(WaitFor([&] { return HasLine("[ble] radio bounce loi: 0x80004005"); }));
  WaitRecreated(1);
  EXPECT_EQ(air::GetRadio().state, platform::ble::RadioState::On);

  // Without a Bluetooth radio: the radio going aborts the advertisement, its restart aborts
  // again, the bounce finds no radio and the recreation reports its own error.
  Run(BlePlugin::kAbortWindowMs);
  RunPastWatchdog();
  ClearLines();
  air::ClearJournal();
  air::SetRadio({false});
  ASSERT_TRUE(clock_->WaitSleeping(1000));
  Run(1000);
  ASSERT_TRUE(WaitFor([&] { return HasLine("[ble] radio: khong thay radio Bluetooth"); }));
  ASSERT_TRUE(WaitFor([&] { return !state_->JobsPending() && Phase() == "CreateAsync lỗi (BluetoothError=1)"; }))
      << Phase();
}

}  // namespace
}  // namespace ble_test
