// The station frequency (wlan_freq) and the card tuning while the PC's group runs, on the
// stand-in WLAN service.
#include <filesystem>
#include <thread>

#include "host/links/wifi_direct/wlan/wlan_tuning.h"
#include "platform/base/system_root.h"
#include "platform/net/wlan.h"
#include "tests/wfd_owner/owner_fixture.h"

namespace wfd_owner_test {
namespace {

using host::wfd::ChannelFrequencyMhz;
using host::wfd::TuneWlan;

constexpr const char* kA = "{6B29FC40-CA47-1067-B31D-00DD010662DA}";
constexpr const char* kB = "{7C39FD51-DB58-2178-C42E-11EE121773EB}";

// Shares the first five BSSID bytes with Bss(), so a connection and a BSS entry have the same
// address exactly when their `last` values are equal.
platform::WlanConnection Connection(const std::string& ssid, uint8_t last) {
  platform::WlanConnection c;
  c.profileName = ssid;
  c.ssid = ssid;
  c.bssid = {0x02, 0x11, 0x22, 0x33, 0x44, last};
  c.securityEnabled = true;
  return c;
}

// No wireless service until an interface is added.
void ResetWlan() {
  std::error_code ec;
  std::filesystem::remove_all(platform::SystemPath("wlan"), ec);
}

platform::WlanBssEntry Bss(const std::string& ssid, uint8_t last, uint32_t khz) {
  return platform::WlanBssEntry{ssid, {0x02, 0x11, 0x22, 0x33, 0x44, last}, khz};
}

TEST(WlanChannels, ChannelNumbersGiveTheirFrequencies) {
  // The rows sit at the edges of the ranges. 1 to 13 give 2407 + 5n (6: 2437) and 14 is the
  // exception at 2484. 15 to 31 and 178 to 233 give 5950 + 5n (20: 6050, 233: 7115), and 32 to 177
  // give 5000 + 5n (36: 5180). 0 and whatever lies above 233 give 0.
  const std::pair<uint32_t, int32_t> table[] = {
      {1, 2412},   {6, 2437},   {13, 2472},  {14, 2484}, {15, 6025}, {20, 6050}, {31, 6105}, {32, 5160},
      {36, 5180},  {177, 5885}, {178, 6840}, {200, 6950}, {233, 7115}, {0, 0},    {234, 0},   {240, 0},
      {0xFFFFFFFFu, 0},
  };
  for (const auto& [channel, mhz] : table) EXPECT_EQ(ChannelFrequencyMhz(channel), mhz) << "channel " << channel;
}

using WlanFreq = OwnerTest;

TEST_F(WlanFreq, NoServiceGivesZeroWithoutALogLine) {
  ResetWlan();
  const MethodReply reply = Call("wlan_freq");
  ASSERT_TRUE(reply.ok());
  // Without the service the answer is 0, as for a PC that isn't connected, but that case logs a
  // line and this one doesn't.
  EXPECT_EQ(reply.value, EncodableValue(int32_t{0}));
  EXPECT_TRUE(LogLines("wlan_freq").empty());
}

TEST_F(WlanFreq, StationCasesThroughTheChannel) {
  struct Case {
    const char* what;
    std::function<void()> setUp;
    int32_t mhz;
  } cases[] = {
      {"not connected", [] { AddStation(kA, "Intel AX211", false); }, 0},
      {"BSS entry of the connected network",
       [] {
         AddStation(kA, "Intel AX211", true);
         // The first entry has another BSSID and the second matches but carries no frequency, so
         // the third decides: 5180000 kHz is 5180 MHz. Channel 6 would have given 2437, so the
         // entry goes before the channel.
         platform::WlanSetConnection(kA, Connection("home", 7), 6,
                                     {Bss("home", 9, 5745000), Bss("home", 7, 0), Bss("home", 7, 5180000)});
       },
       5180},
      {"no matching BSS entry: the channel",
       [] {
         AddStation(kA, "Intel AX211", true);
         // Same SSID but another access point: its 2412 MHz must not be taken. Channel 6 gives
         // 2407 + 30 = 2437.
         platform::WlanSetConnection(kA, Connection("home", 7), 6, {Bss("home", 8, 2412000)});
       },
       2437},
      {"channel query fails",
       [] {
         AddStation(kA, "Intel AX211", true);
         // Channel 0 plays the failed query. With no BSS entry either, nothing is left to derive a
         // frequency from.
         platform::WlanSetConnection(kA, Connection("home", 7), 0, {});
       },
       0},
      {"two connected: the first in list order",
       [] {
         AddStation(kA, "First", true);
         AddStation(kB, "Second", true);
         // Channel 1 gives 2412; had the second interface been used, its channel 36 would have
         // given 5180.
         platform::WlanSetConnection(kA, Connection("home", 7), 1, {});
         platform::WlanSetConnection(kB, Connection("office", 1), 36, {});
       },
       2412},
      {"the first connected interface in list order",
       [] {
         AddStation(kA, "Disconnected one", false);
         AddStation(kB, "Second", true);
         platform::WlanSetConnection(kB, Connection("office", 1), 36, {});
       },
       5180},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Interfaces added by an earlier case would otherwise stay in the list and could be picked
    // first.
    ResetWlan();
    c.setUp();
    const size_t mark = LogMark();
    const MethodReply reply = Call("wlan_freq");
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply.value, EncodableValue(c.mhz));
    const auto lines = LinesSince(mark, "wlan_freq: STA PC ");
    // One line for each call, also when the frequency is 0.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("] wlan_freq: STA PC " + std::to_string(c.mhz) + " MHz"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].rfind("[p2p ", 0), 0u);
  }
}

using WlanTune = OwnerTest;

TEST_F(WlanTune, ConnectedInterfacesAreTunedAndEachNoteLoggedOnce) {
  AddStation(kA, "Intel AX211", true);
  AddStation(kB, "USB dongle", false);
  // Stands for a running group. While it is false, TuneWlan(true) leaves the card alone.
  host::State().keepTuned = true;
  TuneWlan(true);
  auto a = platform::WlanSettings(kA);
  auto b = platform::WlanSettings(kB);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->mediaStreaming);
  EXPECT_FALSE(a->backgroundScan);
  // The unconnected interface keeps the values it started with, and its note says so.
  EXPECT_FALSE(b->mediaStreaming);
  EXPECT_TRUE(b->backgroundScan);
  EXPECT_EQ(LogLines("] khong quet nen (STA dang noi) Intel AX211: media_streaming rc=0 bg_scan rc=0").size(), 1u);
  EXPECT_EQ(
      LogLines("] STA khong noi mang nao USB dongle: de nguyen (khong dung toi WLAN AutoConfig)").size(), 1u);
  EXPECT_EQ(LogLines("[p2p wgo ").size(), 2u);

  // Unchanged every 10 s: nothing new. A return code that changes: its note again.
  TuneWlan(true);
  TuneWlan(true);
  EXPECT_EQ(LogLines("[p2p wgo ").size(), 2u);
  // Only the background scan setting fails from here on. The note's text changes from bg_scan rc=0
  // to rc=50, so it is logged again, as the third line; the dongle's note is unchanged and stays
  // silent.
  platform::WlanFailSetting(kA, platform::kWlanOpcodeBackgroundScanEnabled, platform::ERROR_NOT_SUPPORTED);
  TuneWlan(true);
  EXPECT_EQ(LogLines("media_streaming rc=0 bg_scan rc=50").size(), 1u);
  EXPECT_EQ(LastEvent(), "khong quet nen (STA dang noi) Intel AX211: media_streaming rc=0 bg_scan rc=50");

  // Off: both settings back on every interface, the notes forgotten.
  host::State().keepTuned = false;
  // Takes the failure away, so that the background scan can be switched back on.
  platform::WlanFailSetting(kA, platform::kWlanOpcodeBackgroundScanEnabled, 0);
  TuneWlan(false);
  a = platform::WlanSettings(kA);
  EXPECT_FALSE(a->mediaStreaming);
  EXPECT_TRUE(a->backgroundScan);
  // Still three: switching off logs nothing.
  EXPECT_EQ(LogLines("[p2p wgo ").size(), 3u);
  host::State().keepTuned = true;
  TuneWlan(true);
  // 3 + 2: with the notes forgotten, both interfaces are logged again.
  EXPECT_EQ(LogLines("[p2p wgo ").size(), 5u);
}

TEST_F(WlanTune, DisablingSetsBothBackOnAnInterfaceNeverTuned) {
  AddStation(kA, "Intel AX211", false);
  platform::WlanHandle other = 0;
  ASSERT_EQ(platform::WlanOpen(2, &other), 0);
  // The tuned values are set through a handle of the test's own, so TuneWlan has no tuning of its
  // own to undo. It must still write both settings, even on an interface that isn't connected.
  platform::WlanSetInterface(other, kA, platform::kWlanOpcodeMediaStreamingMode, true);
  platform::WlanSetInterface(other, kA, platform::kWlanOpcodeBackgroundScanEnabled, false);
  TuneWlan(false);
  const auto a = platform::WlanSettings(kA);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->mediaStreaming);
  EXPECT_TRUE(a->backgroundScan);
  EXPECT_TRUE(LogLines("[p2p wgo ").empty());
  platform::WlanClose(other);
}

TEST_F(WlanTune, FollowsTheGroupAndDoesNothingWithoutTheService) {
  AddStation(kA, "Intel AX211", true);
  // The group is not running: enabling leaves the card alone.
  TuneWlan(true);
  EXPECT_FALSE(platform::WlanSettings(kA)->mediaStreaming);
  EXPECT_TRUE(LogLines("[p2p wgo ").empty());
  // It runs: disabling is left to its stop.
  host::State().keepTuned = true;
  TuneWlan(true);
  TuneWlan(false);
  EXPECT_TRUE(platform::WlanSettings(kA)->mediaStreaming);

  ResetWlan();
  {
    // Forgets the handle opened while the service was there, so the next call can't go on using
    // it. The block ends before TuneWlan is called, which leaves wlanLock free.
    std::lock_guard lock(host::State().wlanLock);
    host::State().wlanHandle = 0;
  }
  const size_t mark = LogMark();
  // Enabling is tried with the group running and disabling with it stopped, the two combinations
  // in which TuneWlan would otherwise act.
  TuneWlan(true);
  host::State().keepTuned = false;
  TuneWlan(false);
  EXPECT_TRUE(LinesSince(mark, "[p2p").empty());
}

TEST_F(WlanTune, OverlappingCallsShareOneHandle) {
  AddStation(kA, "Intel AX211", true);
  AddStation(kB, "USB dongle", true);
  host::State().keepTuned = true;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([] {
      // 8 threads with 20 calls each make 160 overlapping calls on the same state.
      for (int k = 0; k < 20; ++k) TuneWlan(true);
    });
  for (auto& t : threads) t.join();
  const auto a = platform::WlanSettings(kA);
  const auto b = platform::WlanSettings(kB);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->mediaStreaming && b->mediaStreaming);
  // mediaStreamingBy names the handle that made the setting. Both interfaces must show the one
  // kept in the state; a second handle opened in a race could show up here.
  EXPECT_EQ(a->mediaStreamingBy, b->mediaStreamingBy);
  EXPECT_EQ(a->mediaStreamingBy, host::State().wlanHandle);
  // Each interface's note once, however the calls overlapped.
  EXPECT_EQ(LogLines("[p2p wgo ").size(), 2u);
}

}  // namespace
}  // namespace wfd_owner_test
