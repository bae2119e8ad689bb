// The peer scan: the tables behind peer_list, names from outside, stopping and restarting.
#include <algorithm>

#include "tests/wfd_plugin/plugin_fixture.h"

namespace wfd_plugin_test {
namespace {

namespace air = platform::wfd::air;

// PeerCount reads the plugin's table directly and is cheap to poll, while PeerList asks over the
// channel as the app would. The tests wait on the count first, then check what the call returns.
class ScanTest : public PluginTest {
 protected:
  size_t PeerCount() {
    auto& s = host::State();
    std::lock_guard lock(s.peerLock);
    return s.peerNames.size();
  }
  // Keeps the order of the reply, so comparing the result with a vector checks the order of the
  // peers as well as their contents.
  std::vector<std::pair<std::string, std::string>> PeerList() {
    std::vector<std::pair<std::string, std::string>> out;
    const auto reply = Call("peer_list");
    for (const auto& e : *reply.value.get_if<EncodableList>()) out.emplace_back(Text(e, "id"), Text(e, "name"));
    return out;
  }
};

TEST_F(ScanTest, PeersListedByIdWithTheirNamesAsReceived) {
  // Long enough to tell the two outputs apart: peer_list has to return all 10000 bytes, while the
  // log line for the same peer has to stay under 400.
  const std::string huge(10000, 'N');
  // Added in the order c, a, e, b, d, f, so a list in order of arrival cannot pass for one sorted
  // by id.
  const std::vector<std::pair<std::string, std::string>> peers = {
      {"id-c", "Máy tính bảng của Lan"}, {"id-a", ""},          {"id-e", huge},
      {"id-b", "a\r\n[p2p] forged"},     {"id-d", "tab\u202egnp"}, {"id-f", "\x01\x7f ctl"},
  };
  for (const auto& [id, name] : peers) air::AddPeer(air::PeerSpec{id, name, false, true});
  EXPECT_EQ(Call("scan_peers").value, EncodableValue(true));
  ASSERT_TRUE(Settle());
  ASSERT_TRUE(Until([&] { return PeerCount() == peers.size(); }));
  // Pairs compare by id first, and the ids are unique, so the names play no part in the expected
  // order.
  auto sorted = peers;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(PeerList(), sorted);
  const auto status = Status();
  EXPECT_TRUE(Flag(status, "scanning"));
  EXPECT_EQ(Text(status, "phase"), "đang quét WD peers…");
  EXPECT_EQ(Text(status, "error"), "");
  // One whole line per peer; names from outside cannot start a line of their own.
  const auto lines = LogLines("watcher thay peer");
  ASSERT_EQ(lines.size(), peers.size());
  for (const auto& line : lines) {
    // A search from position 0 can only match at the start of the line, which makes this a prefix
    // check.
    EXPECT_EQ(line.rfind("[p2p] watcher thay peer sau ", 0), 0u) << line;
    EXPECT_LT(line.size(), 400u);
    // The unsigned type matters: as signed chars, the UTF-8 bytes of the Vietnamese name would be
    // negative and fail. The bound rules out CR, LF, tab and 0x01, but lets 0x7f through.
    for (unsigned char c : line) EXPECT_GE(c, 0x20) << line;
  }
  // The text of id-b is still logged, but inside a line that starts with the watcher's own prefix.
  // The size is checked first, so element 0 is read only when it exists.
  EXPECT_TRUE(LogLines("[p2p] forged").size() == 1 && LogLines("[p2p] forged")[0].rfind("[p2p] watcher", 0) == 0);
  EXPECT_EQ(LogLines("(6 peer)").size(), 1u);
}

TEST_F(ScanTest, PeerLeavingAndComingBack) {
  ScanPeer("id-a", "A");
  ScanPeer("id-b", "B");  // a second scan starts afresh
  // The second scan has to find id-a again as well as id-b, since both are still in range.
  ASSERT_TRUE(Until([&] { return PeerCount() == 2; }));
  air::SetPeerInRange("id-a", false);
  ASSERT_TRUE(Until([&] { return PeerCount() == 1; }));
  EXPECT_EQ(LogLines("[p2p] watcher mat peer sau ").size(), 1u);
  // The line about a lost peer carries its name after the elapsed time, not its id.
  EXPECT_NE(LogLines("[p2p] watcher mat peer sau ")[0].find("ms: A"), std::string::npos);
  EXPECT_EQ(PeerList(), (std::vector<std::pair<std::string, std::string>>{{"id-b", "B"}}));
  {
    // The device object stays for the join.
    auto& s = host::State();
    std::lock_guard lock(s.peerLock);
    EXPECT_EQ(s.peerInfos.count("id-a"), 1u);
  }
  // A removal of a peer not listed writes nothing.
  host::WifiDirectPlugin::OnPeerRemoved({"id-unknown"});
  EXPECT_EQ(LogLines("watcher mat peer").size(), 1u);
  air::SetPeerInRange("id-a", true);
  ASSERT_TRUE(Until([&] { return PeerCount() == 2; }));
}

TEST_F(ScanTest, ReportedTwiceKeepsOneEntryWithTheLatestName) {
  air::AddPeer(air::PeerSpec{"id-a", "Old", false, true});
  Call("scan_peers");
  ASSERT_TRUE(Settle());
  ASSERT_TRUE(Until([&] { return PeerCount() == 1; }));
  platform::wfd::DeviceInformation info;
  {
    auto& s = host::State();
    std::lock_guard lock(s.peerLock);
    // Taken while the peer is still listed, so that the same object can be reported by hand after
    // the peer has left and come back.
    info = s.peerInfos.at("id-a");
  }
  // The same device reported again under a new name.
  air::RemovePeer("id-a");
  ASSERT_TRUE(Until([&] { return PeerCount() == 0; }));
  air::AddPeer(air::PeerSpec{"id-a", "New", false, true});
  ASSERT_TRUE(Until([&] { return PeerCount() == 1; }));
  EXPECT_EQ(PeerList(), (std::vector<std::pair<std::string, std::string>>{{"id-a", "New"}}));
  host::WifiDirectPlugin::OnPeerAdded(info);  // reported once more
  EXPECT_EQ(PeerCount(), 1u);
  // The expected name is read from the object just reported, so the check holds that the last
  // report decides the name.
  EXPECT_EQ(PeerList()[0].second, info.Name());
  // The count in the log does not grow.
  EXPECT_EQ(LogLines("(1 peer)").size(), 3u);
}

TEST_F(ScanTest, JoinReusesTheObjectOfALostPeer) {
  ScanPeer("id-a", "A", true);
  air::SetPeerInRange("id-a", false);
  ASSERT_TRUE(Until([&] { return PeerCount() == 0; }));
  Call("stop_scan");
  ASSERT_TRUE(Settle());
  // No scan is running now, so the return does not refill the table and the join has only the
  // object kept from the earlier scan.
  air::SetPeerInRange("id-a", true);
  // Asking the system would fail.
  air::ScriptCreateFromId("id-a", air::Outcome{air::Outcome::Kind::Null, 0, 0, {}, 0});
  ConnectOk("id-a");
}

TEST_F(ScanTest, StopAndRescan) {
  ScanPeer("id-a", "A");
  Call("scan_peers");  // restarts: the old watcher stops, the tables start empty
  ASSERT_TRUE(Settle());
  // The first scan gives one start, and the restart adds one stop and a second start. The
  // stop_scan below brings the stops to two.
  EXPECT_EQ(Journaled("watcher.stop"), 1);
  EXPECT_EQ(Journaled("watcher.start"), 2);
  ASSERT_TRUE(Until([&] { return PeerCount() == 1; }));
  EXPECT_EQ(Call("stop_scan").value, EncodableValue());
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Journaled("watcher.stop"), 2);
  const auto status = Status();
  EXPECT_FALSE(Flag(status, "scanning"));
  // Stopping clears the flag but leaves the phase text and the peers already found.
  EXPECT_EQ(Text(status, "phase"), "đang quét WD peers…");
  EXPECT_EQ(PeerList().size(), 1u);
  // Nothing to stop: only the flag.
  Call("stop_scan");
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Journaled("watcher.stop"), 2);
  EXPECT_FALSE(Flag(Status(), "scanning"));
}

TEST_F(ScanTest, StartFailureIsShownAndItsWatcherDroppedLater) {
  // The code is above the int32_t range as an unsigned literal, hence the explicit cast. It is set
  // before the call because the start runs within the scan.
  air::FailWatcherStart(static_cast<int32_t>(0x8007001Fu), "radio off");
  Call("scan_peers");
  ASSERT_TRUE(Settle());
  auto status = Status();
  EXPECT_FALSE(Flag(status, "scanning"));
  EXPECT_EQ(Text(status, "error"), "scan lỗi: radio off");
  EXPECT_EQ(Text(status, "phase"), "scan lỗi: radio off");
  auto& s = host::State();
  {
    std::lock_guard lock(s.peerWatcherLock);
    EXPECT_TRUE(s.peerWatcher);  // made, not started
  }
  // Zero takes the scripted failure away, so the next scan can start and has to clear the old
  // error text.
  air::FailWatcherStart(0);
  ScanPeer("id-a", "A");
  status = Status();
  EXPECT_TRUE(Flag(status, "scanning"));
  EXPECT_EQ(Text(status, "error"), "");
}

TEST_F(ScanTest, StopThatFailsKeepsTheWatcher) {
  ScanPeer("id-a", "A");
  air::FailWatcherStop(static_cast<int32_t>(0x80004005u));
  Call("stop_scan");
  ASSERT_TRUE(Settle());
  // The flag drops even though the watcher refused to stop, so it tells what was asked for and not
  // whether a watcher is still held.
  EXPECT_FALSE(Flag(Status(), "scanning"));
  auto& s = host::State();
  {
    std::lock_guard lock(s.peerWatcherLock);
    EXPECT_TRUE(s.peerWatcher);
  }
  // A new scan drops it whatever its stop answers.
  Call("scan_peers");
  ASSERT_TRUE(Settle());
  EXPECT_TRUE(Flag(Status(), "scanning"));
  // Cleared only here, so that the rescan above also meets the failing stop.
  air::FailWatcherStop(0);
}

// Scans and stops racing each other: scanning is shown only with a watcher held.
TEST_F(ScanTest, ScansAndStopsAtOnce) {
  air::AddPeer(air::PeerSpec{"id-a", "A", false, true});
  // Stops fall on i = 2, 5, 8, 11, 14 and 17, which gives six stops among fourteen scans, and the
  // last two calls are scans. Nothing settles in between, so their work can overlap.
  for (int i = 0; i < 20; ++i) Call(i % 3 == 2 ? "stop_scan" : "scan_peers");
  ASSERT_TRUE(Settle());
  auto& s = host::State();
  bool held;
  {
    std::lock_guard lock(s.peerWatcherLock);
    held = static_cast<bool>(s.peerWatcher);
  }
  // Checked one way only: a watcher may be held without scanning, as after a failed start or a
  // failed stop.
  if (Flag(Status(), "scanning")) {
    EXPECT_TRUE(held);
  }
  Call("stop_scan");
  ASSERT_TRUE(Settle());
  EXPECT_FALSE(Flag(Status(), "scanning"));
  std::lock_guard lock(s.peerWatcherLock);
  // A stop that succeeds lets go of the watcher, unlike the failing one in the test before.
  EXPECT_FALSE(s.peerWatcher);
}

}  // namespace
}  // namespace wfd_plugin_test
