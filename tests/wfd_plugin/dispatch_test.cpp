// The channel's dispatch, its replies and refusals, and the shared routines.
#include <algorithm>
#include <regex>

#include "host/plugins.h"

#include "platform/net/network_information.h"
#include "tests/wfd_plugin/plugin_fixture.h"

namespace wfd_plugin_test {
namespace {

using host::WifiDirectPlugin;
namespace air = platform::wfd::air;

class DispatchTest : public PluginTest {};

TEST_F(DispatchTest, ClientMethodsAnswerAsTheirTableSays) {
  // `value` is compared only for kSuccess. An empty `{}` there means a null reply, which is not
  // the same as false: stop_scan answers null, hotspot_on answers false.
  struct Row {
    const char* method;
    EncodableValue args;
    MethodReply::Kind kind;
    EncodableValue value;
  };
  const std::vector<Row> rows = {
      {"scan_peers", {}, MethodReply::Kind::kSuccess, true},
      {"stop_scan", {}, MethodReply::Kind::kSuccess, {}},
      {"peer_list", {}, MethodReply::Kind::kSuccess, EncodableList{}},
      {"hotspot_on", {}, MethodReply::Kind::kSuccess, false},
      {"rejoin_peer", {}, MethodReply::Kind::kSuccess, false},
      {"disconnect_peer", {}, MethodReply::Kind::kSuccess, {}},
      {"leave_link", {}, MethodReply::Kind::kSuccess, {}},
      // Names are matched exactly.
      {"Status", {}, MethodReply::Kind::kNotImplemented, {}},
      {"client_status ", {}, MethodReply::Kind::kNotImplemented, {}},
      {"CLIENT_STATUS", {}, MethodReply::Kind::kNotImplemented, {}},
      {"", {}, MethodReply::Kind::kNotImplemented, {}},
      {"connect", {}, MethodReply::Kind::kNotImplemented, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    const MethodReply reply = Call(row.method, row.args);
    EXPECT_EQ(reply.kind, row.kind);
    if (row.kind == MethodReply::Kind::kSuccess) {
      EXPECT_EQ(reply.value, row.value);
    }
    // Lets work started by one row, such as the scan, come to rest before the next row calls.
    ASSERT_TRUE(Settle());
  }
}

TEST_F(DispatchTest, ClientStatusAtStartAndInternetProbe) {
  EncodableValue status = Status();
  for (const char* key : {"scanning", "connected", "rejoining", "internetAlive"}) EXPECT_FALSE(Flag(status, key)) << key;
  for (const char* key : {"phase", "remoteIp", "localIp", "error", "peerId", "internetName"})
    EXPECT_EQ(Text(status, key), "") << key;
  // The 4 flags and 6 texts checked above make 10. A field added to the status must be added here
  // too.
  EXPECT_EQ(engine::AsMap(status)->size(), 10u);

  platform::SetInternetConnectionProfile(
      platform::ConnectionProfile{"Nhà", platform::NetworkConnectivityLevel::InternetAccess});
  status = Status();
  EXPECT_TRUE(Flag(status, "internetAlive"));
  EXPECT_EQ(Text(status, "internetName"), "Nhà");

  // A network without internet access still gives its name; only the flag turns false.
  platform::SetInternetConnectionProfile(
      platform::ConnectionProfile{"Quán", platform::NetworkConnectivityLevel::LocalAccess});
  status = Status();
  EXPECT_FALSE(Flag(status, "internetAlive"));
  EXPECT_EQ(Text(status, "internetName"), "Quán");

  // A query that fails reads as no internet and no name, and the status itself still answers.
  platform::FailInternetConnectionProfile(-2147467259, "profile");
  status = Status();
  EXPECT_FALSE(Flag(status, "internetAlive"));
  EXPECT_EQ(Text(status, "internetName"), "");
  // Code 0 takes the failure away again.
  platform::FailInternetConnectionProfile(0);
}

// Every field of the link state reaches the very next status, one change at a time.
TEST_F(DispatchTest, ClientStatusFollowsEachChangeOfTheLinkState) {
  auto& s = host::State();
  struct Row {
    const char* key;
    std::function<void()> change;
    EncodableValue value;
  };
  // The changes add up, since no row undoes the one before. The last row empties the phase set by
  // the third, so a field going back to empty is covered too.
  const std::vector<Row> rows = {
      {"scanning", [&] { s.client.scanning = true; }, true},
      {"connected", [&] { s.client.connected = true; }, true},
      {"phase", [&] { s.client.phase = "đang nối…"; }, "đang nối…"},
      {"remoteIp", [&] { s.client.remoteIp = "192.168.49.1"; }, "192.168.49.1"},
      {"localIp", [&] { s.client.localIp = "192.168.49.2"; }, "192.168.49.2"},
      {"error", [&] { s.client.error = "lỗi"; }, "lỗi"},
      {"peerId", [&] { s.client.peerId = "Wi-Fi Direct#aa"; }, "Wi-Fi Direct#aa"},
      {"rejoining", [&] { s.rejoining = true; }, true},
      {"phase", [&] { s.client.phase.clear(); }, ""},
  };
  // Asked once before the first change, so that an answer kept from then would show up as stale.
  Status();
  for (const Row& row : rows) {
    {
      // The change is made under clientLock, and the block gives the lock back before Status()
      // asks for the fields.
      std::lock_guard lock(s.clientLock);
      row.change();
    }
    const EncodableValue status = Status();
    const EncodableValue* value = engine::Find(*engine::AsMap(status), row.key);
    ASSERT_TRUE(value) << row.key;
    EXPECT_EQ(*value, row.value) << row.key;
  }
}

TEST_F(DispatchTest, HotspotOnlyWhenTetheringIsOn) {
  using platform::TetheringOperationalState;
  // No profile has been set yet, which counts as off and not as an error.
  EXPECT_EQ(Call("hotspot_on").value, EncodableValue(false));  // no profile
  const std::vector<std::pair<TetheringOperationalState, bool>> rows = {
      {TetheringOperationalState::On, true},
      {TetheringOperationalState::Off, false},
      {TetheringOperationalState::InTransition, false},
      {TetheringOperationalState::Unknown, false},
  };
  for (const auto& [state, on] : rows) {
    // Internet access is the same in each row, so only the tethering state can make the
    // difference. InTransition doesn't count as on.
    platform::SetInternetConnectionProfile(
        platform::ConnectionProfile{"x", platform::NetworkConnectivityLevel::InternetAccess, state});
    EXPECT_EQ(Call("hotspot_on").value, EncodableValue(on)) << static_cast<int>(state);
  }
  // A failing query answers false as well, even though the call has a reply kind for errors.
  platform::FailInternetConnectionProfile(-2147467259, "profile");
  EXPECT_EQ(Call("hotspot_on").value, EncodableValue(false));
  platform::FailInternetConnectionProfile(0);
}

TEST_F(DispatchTest, ConnectWithoutIdIsRefusedAndChangesNothing) {
  {
    auto& s = host::State();
    std::lock_guard lock(s.clientLock);
    // Filled with values that a starting join could overwrite, so a refusal that touched the state
    // would be seen.
    s.client.phase = "đã nối";
    s.client.error = "trước";
    s.client.localIp = "192.168.49.2";
  }
  // Must not move: a higher generation would supersede a join already under way, although the
  // request was refused.
  const int32_t generation = host::State().connectGeneration.load();
  // In order: no arguments, a list instead of a map, an empty map, an empty id, a number, a
  // boolean, and a key in the wrong case. All get the same "noid" error.
  const std::vector<EncodableValue> bad = {
      EncodableValue(),
      EncodableValue(EncodableList{EncodableValue("id")}),
      Args({}),
      Args({{"id", ""}}),
      Args({{"id", int32_t{7}}}),
      Args({{"id", true}}),
      Args({{"ID", "peer-1"}}),
  };
  for (const auto& args : bad) {
    const MethodReply reply = Call("connect_peer", args);
    EXPECT_EQ(reply.kind, MethodReply::Kind::kError);
    EXPECT_EQ(reply.code, "noid");
    EXPECT_EQ(reply.message, "thiếu id peer");
    // Checked right after the reply: the refusal comes before a worker is started.
    EXPECT_EQ(host::Workers().Running(), 0);
  }
  const auto status = Status();
  EXPECT_EQ(Text(status, "phase"), "đã nối");
  EXPECT_EQ(Text(status, "error"), "trước");
  EXPECT_EQ(Text(status, "localIp"), "192.168.49.2");
  EXPECT_EQ(host::State().connectGeneration.load(), generation);
}

TEST_F(DispatchTest, ConnectAndRejoinRefusedWhilePcRunsItsGroup) {
  {
    auto& s = host::State();
    std::lock_guard lock(s.ownerLock);
    // As if the PC were group owner. The id below is valid, so this flag is the one reason for the
    // refusal.
    s.owner.running = true;
  }
  // The reply is a plain false, unlike the "noid" error for a missing id.
  EXPECT_EQ(Call("connect_peer", Args({{"id", "peer-1"}})).value, EncodableValue(false));
  EXPECT_EQ(Call("rejoin_peer", Args({{"id", "peer-1"}})).value, EncodableValue(false));
  EXPECT_EQ(host::Workers().Running(), 0);
  EXPECT_EQ(Text(Status(), "phase"), "");
  // A refused rejoin must not leave the automatic one switched on.
  EXPECT_FALSE(host::State().autoRejoin.load());
  EXPECT_EQ(LogLines("] connect_peer bi tu choi: PC dang lam GO (vai wgo)").size(), 1u);
  EXPECT_EQ(LogLines("] rejoin_peer bi tu choi: PC dang lam GO (vai wgo)").size(), 1u);
}

TEST_F(DispatchTest, RejoinRefusedWithoutIdOrWhileAJoinOwnsTheLink) {
  EXPECT_EQ(Call("rejoin_peer", Args({{"id", ""}})).value, EncodableValue(false));
  EXPECT_EQ(Call("rejoin_peer", Args({{"id", int64_t{5}}})).value, EncodableValue(false));
  // Stands for a join that holds the link. The id is valid now, so the busy flag alone causes the
  // refusal.
  host::State().joinBusy = true;
  EXPECT_EQ(Call("rejoin_peer", Args({{"id", "peer-1"}})).value, EncodableValue(false));
  EXPECT_EQ(host::Workers().Running(), 0);
  EXPECT_FALSE(host::State().autoRejoin.load());
  // These refusals are silent, unlike those given while the PC runs its group.
  EXPECT_TRUE(LogLines("tu vao lai").empty());
  EXPECT_EQ(Text(Status(), "phase"), "");
}

TEST_F(DispatchTest, DisconnectClearsAutoRejoinAndLeaveKeepsIt) {
  const int32_t connect = host::State().connectGeneration.load();
  const int32_t link = host::State().linkGeneration.load();
  host::State().autoRejoin = true;
  // Comes first because it must leave the flag as it is; after disconnect_peer the flag would be
  // false whatever leave_link did.
  Call("leave_link");
  ASSERT_TRUE(Settle());
  EXPECT_TRUE(host::State().autoRejoin.load());
  Call("disconnect_peer");
  ASSERT_TRUE(Settle());
  EXPECT_FALSE(host::State().autoRejoin.load());
  // Each request supersedes what ran before it.
  EXPECT_EQ(host::State().connectGeneration.load(), connect + 2);
  EXPECT_EQ(host::State().linkGeneration.load(), link + 2);
}

TEST_F(DispatchTest, GroupOwnerLogLineAndLastEvent) {
  WifiDirectPlugin::LogGroupOwner("cho 'tab'");
  const auto lines = LogLines("] cho 'tab'");
  ASSERT_EQ(lines.size(), 1u);
  // regex_match covers the whole line, so nothing may stand before the prefix or after the text.
  // The time has the form 12:34:56.789.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[p2p wgo \d\d:\d\d:\d\d\.\d\d\d\] cho 'tab')")));
  auto& s = host::State();
  {
    std::lock_guard lock(s.ownerLock);
    // The last event keeps the bare text, without prefix or time.
    EXPECT_EQ(s.owner.lastEvent, "cho 'tab'");
    s.owner.inProgress = {"tab", "other"};
  }
  // Called after the block above has given ownerLock back; the lock is taken again below to read
  // the set. Only the named entry leaves it.
  WifiDirectPlugin::ForgetInProgress("tab");
  std::lock_guard lock(s.ownerLock);
  EXPECT_EQ(s.owner.inProgress, (std::set<std::string>{"other"}));
}

TEST(WifiDirectRoutines, FoldNameLowersAsciiOnly) {
  EXPECT_EQ(WifiDirectPlugin::FoldName("Galaxy TAB-S9"), "galaxy tab-s9");
  EXPECT_EQ(WifiDirectPlugin::FoldName(""), "");
  EXPECT_EQ(WifiDirectPlugin::FoldName("ÄÖÜ Máy"), "ÄÖÜ máy");  // non-ASCII bytes unchanged
  // Built with its length, as the literal alone would end at the zero byte. What follows that byte
  // is folded too.
  EXPECT_EQ(WifiDirectPlugin::FoldName(std::string("A\0B", 3)), std::string("a\0b", 3));
  // The four characters just outside A to Z and a to z; a range that is one too wide would change
  // one of them.
  EXPECT_EQ(WifiDirectPlugin::FoldName("@[`{"), "@[`{");
}

TEST(WifiDirectRoutines, ShortPeerIdKeepsTheLastEightBytes) {
  EXPECT_EQ(WifiDirectPlugin::ShortPeerId(""), "");
  // Exactly eight bytes come back whole. Of a long id the tail is kept: for an address at the end,
  // its last three pairs with their colons, 8 bytes.
  EXPECT_EQ(WifiDirectPlugin::ShortPeerId("12345678"), "12345678");
  EXPECT_EQ(WifiDirectPlugin::ShortPeerId("Wi-Fi Direct#aa:bb:cc:dd:ee:ff"), "dd:ee:ff");
  EXPECT_EQ(WifiDirectPlugin::ShortPeerId(std::string(10000, 'x') + "ABCDEFGH"), "ABCDEFGH");
}

TEST(WifiDirectRoutines, LocalTimeTextFormat) {
  EXPECT_TRUE(std::regex_match(WifiDirectPlugin::LocalTimeText(), std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d)")));
}

TEST(WifiDirectRoutines, LogTextDropsWhatCouldForgeOrHideALine) {
  struct Row {
    std::string in;
    std::string out;
  };
  // Unwanted characters are dropped, not replaced. Without its escape byte, "[31m" is harmless
  // text and stays. The other rows hold direction and zero-width marks, a byte order mark and a
  // line separator. A broken UTF-8 sequence loses just its bad bytes: in \xc3( the bracket stays.
  // An encoded surrogate goes as a whole.
  const std::vector<Row> rows = {
      {"Máy tính bảng", "Máy tính bảng"},
      {"", ""},
      {"a\r\n[p2p] forged", "a[p2p] forged"},
      {"tab\x1b[31m", "tab[31m"},
      {"evil\u202egnp.exe", "evilgnp.exe"},
      {"x\u200by\u2066z\u2069\ufeff", "xyz"},
      {"bad\xc3(\xff\xfe", "bad("},
      {"\xed\xa0\x80surrogate", "surrogate"},
      {"line\u2028sep", "linesep"},
  };
  for (const auto& row : rows) EXPECT_EQ(host::WfdLogText(row.in), row.out) << row.in;
  const std::string cut = host::WfdLogText(std::string(10000, 'n'));
  EXPECT_EQ(cut, std::string(256, 'n') + "…");
  // replace(0, 0, ...) inserts in front, which gives 301 characters. The limit of 256 counts
  // characters, not bytes: the 3-byte letter and 255 x's stay, and the ellipsis follows. A limit
  // in bytes would have left 253 x's.
  const std::string wide = host::WfdLogText(std::string(300, 'x').replace(0, 0, "ắ"));
  EXPECT_EQ(wide.substr(0, 3), "ắ");
  EXPECT_EQ(wide.size(), 3 + 255 + std::string("…").size());
}

TEST(WifiDirectRoutines, TextArgumentReadsTextOnly) {
  EXPECT_EQ(WifiDirectPlugin::TextArgument({"m", Args({{"name", "tab"}})}, "name"), "tab");
  // A wrong type, arguments that aren't a map and a missing key all read as "", so a caller that
  // refuses an empty text refuses these as well.
  EXPECT_EQ(WifiDirectPlugin::TextArgument({"m", Args({{"name", int32_t{1}}})}, "name"), "");
  EXPECT_EQ(WifiDirectPlugin::TextArgument({"m", EncodableValue("name")}, "name"), "");
  EXPECT_EQ(WifiDirectPlugin::TextArgument({"m", Args({})}, "name"), "");
}

TEST(WifiDirectRegistration, AfterTheInputInjectorBeforeUsbHost) {
  std::vector<std::string> names;
  for (const auto& p : host::InProcessPlugins()) names.push_back(p.name);
  const auto at = std::find(names.begin(), names.end(), "WifiDirectPlugin");
  ASSERT_NE(at, names.end());
  // This and the check against end() below make sure that both neighbours exist before they are
  // read.
  ASSERT_NE(at, names.begin());
  EXPECT_EQ(*(at - 1), "InputInjectorPlugin");
  ASSERT_NE(at + 1, names.end());
  // Either neighbour is accepted, so BlePlugin may stand between this plugin and UsbHostPlugin.
  EXPECT_TRUE(*(at + 1) == "BlePlugin" || *(at + 1) == "UsbHostPlugin") << *(at + 1);
}

}  // namespace
}  // namespace wfd_plugin_test
