/*
 * Carries a test's request through the messenger to the plugin and brings back what its workers
 * did, by way of Status, the log file and the air journal. The plugin's state, the clock and the
 * air belong to the whole process, so SetUp and TearDown both wait for the workers before they
 * reset them. Until waits in real time without touching the clock, while Settle moves the clock
 * until no worker runs. Helpers that end in Settle leave auto-advance on, so a test that steps by
 * hand turns it off after them.
 */
#include "tests/wfd_plugin/plugin_fixture.h"

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "host/process_log.h"
#include "platform/net/network_information.h"
#include "tests/support/qt_app.h"

namespace wfd_plugin_test {

namespace air = platform::wfd::air;

EncodableValue Args(std::initializer_list<std::pair<const char*, EncodableValue>> kv) {
  EncodableMap m;
  for (const auto& [k, v] : kv) m[EncodableValue(k)] = v;
  return EncodableValue(std::move(m));
}

std::string Text(const EncodableValue& map, const char* key) {
  const auto* m = engine::AsMap(map);
  if (!m) return "<none>";
  return engine::GetString(*m, key).value_or("<none>");
}

bool Flag(const EncodableValue& map, const char* key) {
  const auto* m = engine::AsMap(map);
  return m && engine::GetBool(*m, key).value_or(false);
}

testing_support::ManualWfdClock& TestClock() {
  // Not deleted on purpose: threads still running at program exit can go on using it.
  static auto* clock = new testing_support::ManualWfdClock();
  return *clock;
}

platform::wfd::EndpointPair Pair(const std::string& local, const std::string& remote) {
  platform::wfd::EndpointPair pair;
  pair.LocalHostName = platform::wfd::HostName{local};
  pair.RemoteHostName = platform::wfd::HostName{remote};
  return pair;
}

namespace {

// Back to the state the program starts with (the plugin has no reset of its own).
void ResetPluginState() {
  auto& s = host::State();
  platform::wfd::DeviceWatcher watcher;
  platform::wfd::WiFiDirectDevice device;
  {
    // The handles are only moved out under the locks; stopping and closing happen after, so that
    // an event raised by them cannot block on a lock held here.
    std::lock_guard lock(s.peerWatcherLock);
    watcher = std::exchange(s.peerWatcher, {});
  }
  {
    std::lock_guard lock(s.clientDeviceLock);
    device = std::exchange(s.clientDevice, {});
  }
  // Tests script closes that fail, and the rest of the reset has to go on regardless.
  try {
    if (watcher) watcher.Stop();
    if (device) device.Close();
  } catch (...) {
  }
  {
    std::lock_guard lock(s.peerLock);
    s.peerNames.clear();
    s.peerInfos.clear();
  }
  {
    std::lock_guard lock(s.clientLock);
    s.client = host::ClientLinkState{};
  }
  {
    std::lock_guard lock(s.ownerLock);
    s.owner = host::GroupOwnerState{};
  }
  s.autoRejoin = false;
  s.joinBusy = false;
  s.rejoining = false;
  // The counters only grow, as in a program's run: a late event of an earlier test's link
  // carries a generation no later link has.
}

}  // namespace

void PluginTest::SetUp() {
  TempRootTest::SetUp();
  // The plugin's own records (its pairings) go beside the preferences, here in scratch space.
  dataHome_ = std::make_unique<testing_support::EnvGuard>("XDG_DATA_HOME", (dir_ / "data").c_str());
  testing_support::qtApp();
  air::Reset();
  air::ClearJournal();
  host::SetWfdClock(&TestClock());
  // Workers left over from before may be in a timed wait; a moving clock lets them end. The state
  // is reset only after that, or they could still write into it.
  TestClock().SetAutoAdvance(true);
  ASSERT_TRUE(host::Workers().WaitIdle(30000));
  ResetPluginState();
  logPath_ = (dir_ / host::kLogFileName).string();
  host::Log().OpenAt(logPath_);
  messenger_ = std::make_unique<engine::BinaryMessenger>();
  plugin_ = host::WifiDirectPlugin::Create(messenger_.get());
}

void PluginTest::TearDown() {
  // Whatever still runs is ended: rejoins by a newer request, joins by timing out their waits.
  {
    auto& s = host::State();
    std::lock_guard lock(s.clientLock);
    // With auto-rejoin off and a newer generation, running rejoins see themselves superseded.
    // Notify then wakes the waiting workers so that they look again.
    s.autoRejoin = false;
    ++s.connectGeneration;
  }
  TestClock().Notify();
  EXPECT_TRUE(Settle(true)) << "workers still running";
  // The plugin was built on a plain pointer to the messenger and has to go first.
  plugin_.reset();
  messenger_.reset();
  ResetPluginState();
  host::Log().CloseForTest();
  air::Reset();
  dataHome_.reset();
  TempRootTest::TearDown();
}

MethodReply PluginTest::Call(const std::string& method, EncodableValue args) {
  std::optional<MethodReply> reply;
  messenger_->Invoke(engine::BinaryMessenger::Side::kApp, host::kWifiDirectChannel,
                     engine::MethodCall{method, std::move(args)}, [&](MethodReply r) { reply = std::move(r); });
  // Runs the event loop until the answer is in. The callback writes to a local of this method, so
  // returning earlier must stay the exception that fails the test.
  EXPECT_TRUE(testing_support::runUntil([&] { return reply.has_value(); }));
  return reply.value_or(MethodReply::Error("no reply"));
}

EncodableValue PluginTest::Status() { return Call("client_status").value; }

bool PluginTest::Settle(bool outsideToo) {
  TestClock().SetAutoAdvance(true, outsideToo);
  const bool idle = host::Workers().WaitIdle(60000);
  // Auto-advance stays on, but only for the workers' own pauses; a test that wants to step by hand
  // again has to turn it off.
  TestClock().SetAutoAdvance(true, false);
  return idle;
}

bool PluginTest::Until(const std::function<bool()>& cond, int limitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string PluginTest::LogText() const {
  // Binary mode keeps the "\r\n" that searches for whole lines rely on.
  std::ifstream in(logPath_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> PluginTest::LogLines(const std::string& containing) const {
  std::vector<std::string> out;
  std::istringstream in(LogText());
  std::string line;
  while (std::getline(in, line)) {
    // The carriage return goes, so callers can compare the end of a line. An empty search text
    // returns every line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find(containing) != std::string::npos) out.push_back(line);
  }
  return out;
}

int PluginTest::Journaled(const std::string& prefix) {
  int n = 0;
  for (const auto& e : air::Journal()) n += e.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

void PluginTest::ScanPeer(const std::string& id, const std::string& name, bool paired) {
  air::AddPeer(air::PeerSpec{id, name, paired, true});
  ASSERT_TRUE(Call("scan_peers").ok());
  ASSERT_TRUE(Settle());
  // Settle covers workers only, and the name may be reported by the watcher after they have ended.
  ASSERT_TRUE(Until([&] {
    auto& s = host::State();
    std::lock_guard lock(s.peerLock);
    return s.peerNames.count(id) == 1;
  }));
}

void PluginTest::ConnectOk(const std::string& id) {
  ASSERT_EQ(Call("connect_peer", Args({{"id", id}})).value, EncodableValue(true));
  ASSERT_TRUE(Settle());
  const auto status = Status();
  ASSERT_TRUE(Flag(status, "connected")) << Text(status, "error");
}

}  // namespace wfd_plugin_test
