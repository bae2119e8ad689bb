// WLAN queries of the stand-in service (current connection, channel, BSS list), and the internet
// profile with its hotspot state: from the state file, and from NetworkManager (a scripted one,
// python3-dbusmock's template, on a private bus standing in for the system bus).
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "platform/net/network_information.h"
#include "platform/net/wlan.h"
#include "platform/radio/wifi_direct.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_env.h"
#include "tests/support/temp_root.h"

using namespace platform;

namespace {

namespace fs = std::filesystem;
// Exercises two lookups, the WLAN queries made through an open handle and the internet connection
// profile. The WLAN tests set a connection for one interface and read it back through the queries.
// The profile tests come in two fixtures: one points the system bus at a path that does not exist,
// so answers come from the state file, and the other starts a private bus with a mock
// NetworkManager and changes it through small Python steps. Once a state file is written it takes
// precedence over the bus.
constexpr const char* kGuid = "{11111111-2222-3333-4444-555555555555}";

class WlanQueries : public TempRootTest {
 protected:
  // The base fixture is set up first and torn down last, so the interface and the handle live
  // entirely within its lifetime. If opening fails, googletest skips the test body.
  void SetUp() override {
    TempRootTest::SetUp();
    WlanAddInterface({kGuid, "Wi-Fi (stand-in)", 1});
    ASSERT_EQ(WlanOpen(2, &h_), ERROR_SUCCESS);
  }
  void TearDown() override {
    WlanClose(h_);
    TempRootTest::TearDown();
  }
  // Starts at 0 because googletest runs TearDown even after a fatal failure in SetUp, and
  // WlanClose then still gets a defined value.
  WlanHandle h_ = 0;
};

TEST_F(WlanQueries, ConnectionChannelAndBssListAsSet) {
  // The length must be given: 4 + 1 + 1 + 3 = 9 bytes. Built from the literal alone, the string
  // would end at the zero byte and hold just 5.
  const std::string ssid("Home\xff\x00Net", 9);  // raw bytes, not text
  WlanConnection c;
  c.profileName = "Home Net";
  c.ssid = ssid;
  c.bssid = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  c.securityEnabled = true;
  // Two entries share the SSID and differ in the last BSSID byte, with another network between
  // them. The connected one is last: 5745000 kHz is 5745 MHz, which is 5000 + 5 * 149, the channel
  // set below.
  const std::vector<WlanBssEntry> bss{{ssid, {0x00, 0x11, 0x22, 0x33, 0x44, 0x66}, 2437000},
                                      {"Other", {1, 2, 3, 4, 5, 6}, 5180000},
                                      {ssid, c.bssid, 5745000}};
  WlanSetConnection(kGuid, c, 149, bss);

  WlanConnection got;
  ASSERT_EQ(WlanQueryCurrentConnection(h_, kGuid, &got), ERROR_SUCCESS);
  EXPECT_EQ(got.profileName, "Home Net");
  EXPECT_EQ(got.ssid, ssid);
  EXPECT_EQ(got.bssid, c.bssid);
  // The test never sets bssType on c, so this pins its default value.
  EXPECT_EQ(got.bssType, Dot11BssType::Infrastructure);
  EXPECT_TRUE(got.securityEnabled);
  uint32_t channel = 0;
  ASSERT_EQ(WlanQueryChannelNumber(h_, kGuid, &channel), ERROR_SUCCESS);
  EXPECT_EQ(channel, 149u);
  std::vector<WlanBssEntry> entries;
  ASSERT_EQ(WlanGetNetworkBssList(h_, kGuid, ssid, got.bssType, true, &entries), ERROR_SUCCESS);
  // Filtering by SSID drops "Other" and keeps the order given: first the 2437000 kHz entry, then
  // the connected one.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].centerFrequencyKhz, 2437000u);
  EXPECT_EQ(entries[1].bssid, c.bssid);
  EXPECT_EQ(entries[1].centerFrequencyKhz, 5745000u);

  // Not connected and no channel: both queries fail; the list stays.
  WlanSetConnection(kGuid, std::nullopt, 0, bss);
  EXPECT_EQ(WlanQueryCurrentConnection(h_, kGuid, &got), ERROR_INVALID_STATE);
  EXPECT_EQ(WlanQueryChannelNumber(h_, kGuid, &channel), ERROR_INVALID_STATE);
  EXPECT_EQ(WlanGetNetworkBssList(h_, kGuid, "Other", Dot11BssType::Any, false, &entries), ERROR_SUCCESS);
  // The vector still held two entries from the earlier query, so a size of 1 shows that the result
  // replaces the old content and is not appended.
  EXPECT_EQ(entries.size(), 1u);
}

// Each failing call has one thing wrong, so the error code can be tied to its cause. With the
// service stopped, even the handle opened in SetUp is refused, and no new one can be opened.
TEST_F(WlanQueries, UnknownInterfaceClosedHandleAndNoService) {
  WlanConnection c;
  uint32_t channel = 0;
  std::vector<WlanBssEntry> entries;
  EXPECT_EQ(WlanQueryCurrentConnection(h_, "{00000000-0000-0000-0000-000000000000}", &c), ERROR_NOT_FOUND);
  EXPECT_EQ(WlanQueryChannelNumber(h_ + 1000, kGuid, &channel), ERROR_INVALID_HANDLE);
  // Stays stopped for the rest of the test, so TearDown closes h_ while the service is down.
  WlanSetServiceRunning(false);
  EXPECT_EQ(WlanGetNetworkBssList(h_, kGuid, "x", Dot11BssType::Any, false, &entries), ERROR_SERVICE_NOT_ACTIVE);
  WlanHandle other = 0;
  EXPECT_EQ(WlanOpen(2, &other), ERROR_SERVICE_NOT_ACTIVE);
}

// As a member, the guard is in place before SetUp runs and is undone after TearDown, so no lookup
// in these tests can reach a real NetworkManager.
class InternetProfile : public TempRootTest {
 protected:
  // No system bus here: only the state file speaks.
  testing_support::EnvGuard noBus{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qel-test-bus"};
};

TEST_F(InternetProfile, TheStateFileGivesTheProfileOrThrows) {
  EXPECT_FALSE(GetInternetConnectionProfile());
  SetInternetConnectionProfile(ConnectionProfile{"Nhà 5G", NetworkConnectivityLevel::InternetAccess,
                                                 TetheringOperationalState::On});
  auto p = GetInternetConnectionProfile();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ProfileName, "Nhà 5G");
  EXPECT_EQ(p->ConnectivityLevel, NetworkConnectivityLevel::InternetAccess);
  EXPECT_EQ(p->Tethering, TetheringOperationalState::On);
  // A scripted failure hides the stored profile without erasing it: code 0 below clears the
  // failure, and the same profile is found again. The cast keeps the bits of 0x80070005, which as
  // a signed 32-bit value is -2147024891.
  FailInternetConnectionProfile(static_cast<int>(0x80070005u), "denied");
  try {
    GetInternetConnectionProfile();
    ADD_FAILURE() << "no throw";
  } catch (const wfd::RuntimeError& e) {
    EXPECT_EQ(e.hr(), static_cast<int32_t>(0x80070005u));
    EXPECT_STREQ(e.what(), "denied");
  }
  FailInternetConnectionProfile(0);
  EXPECT_TRUE(GetInternetConnectionProfile());
  SetInternetConnectionProfile(std::nullopt);
  EXPECT_FALSE(GetInternetConnectionProfile());
  // A damaged file reads as no file.
  std::ofstream(root_ / "net" / "internet.json") << "{\"profile\": {\"name\": 5, \"connectivity\": 99";
  // The text is cut off before its closing braces and has a number as the name. It must give an
  // empty result, not an exception, which is kept for scripted failures.
  EXPECT_FALSE(GetInternetConnectionProfile());
}

// Read once and kept while the file stays as it is: every change still shows on the next call,
// however soon, a change of the same length and one written in place by another writer too.
TEST_F(InternetProfile, EveryChangeOfTheFileShowsOnTheNextCall) {
  const fs::path file = root_ / "net" / "internet.json";
  // Even rounds write "Home B" with LocalAccess, odd rounds "Home A" with InternetAccess. Both
  // names have six characters and the rounds follow one another at once, so neither the name's
  // length nor a coarse file time is enough to notice the change.
  for (int round = 0; round < 20; ++round) {
    const std::string name = round % 2 ? "Home A" : "Home B";  // the same length each time
    const auto level = round % 2 ? NetworkConnectivityLevel::InternetAccess : NetworkConnectivityLevel::LocalAccess;
    SetInternetConnectionProfile(ConnectionProfile{name, level, TetheringOperationalState::Off});
    // The second read finds an unchanged file and must give the same answer as the first, whether
    // or not it is served from memory.
    for (int again = 0; again < 2; ++again) {
      auto p = GetInternetConnectionProfile();
      ASSERT_TRUE(p) << round;
      EXPECT_EQ(p->ProfileName, name) << round;
      EXPECT_EQ(p->ConnectivityLevel, level) << round;
    }
  }
  // Truncating rewrites the existing file instead of putting a new one in its place. The temporary
  // stream is closed at the end of this statement, so the text is on file before the next read. It
  // has no hotspot field, and the profile must still be accepted.
  std::ofstream(file, std::ios::trunc) << R"({"profile": {"name": "Written in place", "connectivity": 3}})";
  auto p = GetInternetConnectionProfile();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ProfileName, "Written in place");
  FailInternetConnectionProfile(5, "busy");
  EXPECT_THROW(GetInternetConnectionProfile(), wfd::RuntimeError);
  // Removing the file also ends the scripted failure set just before: the next call returns no
  // profile and does not throw.
  fs::remove(file);
  EXPECT_FALSE(GetInternetConnectionProfile()) << "no file, no bus: no profile";
  // The folder itself removed and made again, then the file written.
  fs::remove_all(root_ / "net");
  // This lookup runs while the folder is missing, so the write that follows must create the folder
  // again and still be noticed.
  EXPECT_FALSE(GetInternetConnectionProfile());
  SetInternetConnectionProfile(ConnectionProfile{"Again", NetworkConnectivityLevel::InternetAccess,
                                                 TetheringOperationalState::Off});
  p = GetInternetConnectionProfile();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ProfileName, "Again");
}

// NetworkManager as python3-dbusmock plays it, driven by small scripts.
constexpr const char* kScript = R"PY(
import sys, time, uuid, dbus
NM, PATH = 'org.freedesktop.NetworkManager', '/org/freedesktop/NetworkManager'
bus = None
for _ in range(400):  # the mock takes a moment to come up with its template
    try:
        bus = dbus.SystemBus()
        xml = dbus.Interface(bus.get_object(NM, '/org/freedesktop'), 'org.freedesktop.DBus.Introspectable').Introspect()
        if 'AddWiFiDevice' in xml:
            break
    except dbus.exceptions.DBusException:
        pass
    time.sleep(0.05)
mock = dbus.Interface(bus.get_object(NM, '/org/freedesktop'), 'org.freedesktop.DBus.Mock')
step = sys.argv[1]
if step == 'home':
    dev = mock.AddWiFiDevice('mock_wlan0', 'wlan0', 100)
    ap = mock.AddAccessPoint(dev, 'ap0', 'HomeNet', '00:11:22:33:44:55', 2, 2437, 54000, 90, 0)
    conn = mock.AddWiFiConnection(dev, 'home', 'HomeNet', '')
    active = mock.AddActiveConnection([dev], conn, ap, 'home', 2)
    manager = dbus.Interface(bus.get_object(NM, PATH), 'org.freedesktop.DBus.Mock')
    manager.AddProperty(NM, 'PrimaryConnection', dbus.ObjectPath(active))
    mock.SetConnectivity(4)
elif step == 'connectivity':
    mock.SetConnectivity(int(sys.argv[2]))
elif step == 'hotspot':
    settings = dbus.Interface(bus.get_object(NM, PATH + '/Settings'), NM + '.Settings')
    conn = settings.AddConnection({
        'connection': {'id': 'Hotspot', 'type': '802-11-wireless', 'uuid': str(uuid.uuid4())},
        '802-11-wireless': {'mode': 'ap', 'ssid': dbus.ByteArray(b'QEL-hotspot')},
        'ipv4': {'method': 'shared'}})
    mock.AddActiveConnection([PATH + '/Devices/mock_wlan0'], conn, '/', 'hotspot', int(sys.argv[2]))
elif step == 'hotspot-state':
    mock.SetProperty(PATH + '/ActiveConnection/hotspot', NM + '.Connection.Active', 'State',
                     dbus.UInt32(int(sys.argv[2]), variant_level=1))
elif step == 'offline':
    mock.SetProperty(PATH, NM, 'PrimaryConnection', dbus.ObjectPath('/', variant_level=1))
)PY";

// Runs a private message bus and a mock NetworkManager for each test. SetUp does not wait for them
// to be ready; the script run by Step does, trying up to 400 times with 0.05 s between tries,
// about 20 s of waiting.
class NetworkManagerProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    address_ = "unix:path=" + (env_.dir() / "system_bus").string();
    // Set before the mock is spawned: its arguments say --system but give no address, so it has to
    // find the bus through this variable, as the code under test does.
    busAddress_.Set("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str());
    // With --nofork the spawned pid is the daemon itself, which TearDown needs in order to stop
    // it. The session configuration lets an ordinary user own the NetworkManager name, which a
    // system bus policy would normally refuse.
    bus_ = testing_support::Spawn("/usr/bin/dbus-daemon",
                                  {"--session", "--nofork", "--nopidfile", "--address=" + address_}, env_.dir());
    mock_ = testing_support::Spawn("/usr/bin/python3", {"-m", "dbusmock", "--system", "--template", "networkmanager"},
                                   env_.dir());
  }
  void TearDown() override {
    // The mock is stopped before the bus it is connected to.
    for (pid_t p : {mock_, bus_}) {
      // Required before kill: a pid of -1 would signal every process this user may signal, and 0
      // the whole process group.
      if (p <= 0) continue;
      ::kill(p, SIGTERM);
      // Gives the process 5 s to end by itself, then kills it and waits again so that it is
      // reaped.
      if (!testing_support::WaitExit(p, 5000)) {
        ::kill(p, SIGKILL);
        testing_support::WaitExit(p, 5000);
      }
    }
  }
  // Runs the script as python3 -c, so the first argument arrives as sys.argv[1] and picks the
  // branch. A failed ASSERT here returns from Step alone; the calling test goes on.
  void Step(const std::vector<std::string>& args) {
    std::vector<std::string> all{"-c", kScript};
    all.insert(all.end(), args.begin(), args.end());
    const auto run = testing_support::RunCaptured("/usr/bin/python3", all, env_.dir());
    ASSERT_EQ(run.code, 0) << run.err;
  }

  // Declared first and so destroyed last: the folder that holds the bus socket outlives the guard
  // that names it.
  testing_support::TempEnv env_;  // its own system root: no state file
  testing_support::EnvGuard busAddress_;
  std::string address_;
  pid_t bus_ = -1;
  pid_t mock_ = -1;
};

// The steps build on each other on one mock: "home" has to come first, since it creates the Wi-Fi
// device that "hotspot" later uses.
TEST_F(NetworkManagerProfile, PrimaryConnectionConnectivityAndHotspot) {
  Step({"home"});
  auto p = GetInternetConnectionProfile();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ProfileName, "HomeNet");
  EXPECT_EQ(p->ConnectivityLevel, NetworkConnectivityLevel::InternetAccess);
  EXPECT_EQ(p->Tethering, TetheringOperationalState::Off);

  // NetworkManager's connectivity numbers against the expected level. "home" already covered 4,
  // full access; 0, unknown, also counts as internet access, so a system that does not check
  // connectivity is not taken for offline.
  const std::pair<int, NetworkConnectivityLevel> levels[] = {{2, NetworkConnectivityLevel::ConstrainedInternetAccess},
                                                             {3, NetworkConnectivityLevel::LocalAccess},
                                                             {1, NetworkConnectivityLevel::None},
                                                             {0, NetworkConnectivityLevel::InternetAccess}};
  for (const auto& [nm, level] : levels) {
    Step({"connectivity", std::to_string(nm)});
    EXPECT_EQ(GetInternetConnectionProfile()->ConnectivityLevel, level) << nm;
  }
  Step({"hotspot", "1"});
  EXPECT_EQ(GetInternetConnectionProfile()->Tethering, TetheringOperationalState::InTransition);
  // Changes the state of the hotspot connection added above from activating (1) to activated (2),
  // which moves the result from InTransition to On.
  Step({"hotspot-state", "2"});
  EXPECT_EQ(GetInternetConnectionProfile()->Tethering, TetheringOperationalState::On);

  Step({"offline"});
  // The hotspot is still active here, but without a primary connection there is no profile to
  // carry its state.
  EXPECT_FALSE(GetInternetConnectionProfile());
  // The stand-in's file, once written, speaks instead.
  SetInternetConnectionProfile(ConnectionProfile{"Scripted", NetworkConnectivityLevel::LocalAccess,
                                                 TetheringOperationalState::Off});
  EXPECT_EQ(GetInternetConnectionProfile()->ProfileName, "Scripted");
}

TEST_F(NetworkManagerProfile, WithoutNetworkManagerThereIsNoProfile) {
  ::kill(mock_, SIGTERM);
  // Waiting makes sure that the mock has left the bus before the lookup. The bus itself keeps
  // running, so this covers a missing service, not an unreachable bus.
  testing_support::WaitExit(mock_, 5000);
  // The pid has been reaped and may be given to another process, so TearDown must not signal it.
  mock_ = -1;
  EXPECT_FALSE(GetInternetConnectionProfile());
}

}  // namespace
